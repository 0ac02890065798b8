#include "transfer/service_client.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <stdexcept>

#include "base/utf8.hpp"
#include "base/visible_text.hpp"
#include "protocol/service_protocol.hpp"
#include "transfer/https_post.hpp"

namespace vmr {

std::string request_body(std::string_view name) {
    std::string out = "{\"" + std::string(protocol::kFileName) + "\": \"";
    const auto escape = [&out](unsigned unit) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u%04x", unit);
        out += hex;
    };
    for (char32_t c : decode_utf8(name)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x20 && c <= 0x7E) {
                    out += static_cast<char>(c);
                } else if (c < 0x10000) {
                    escape(c);
                } else {
                    const char32_t v = c - 0x10000;
                    escape(0xD800 + (v >> 10));
                    escape(0xDC00 + (v & 0x3FF));
                }
        }
    }
    return out + "\"}";
}

namespace {

// Showing a reply walks it recursively; a reply nested deeper than any real one would be must not
// be able to exhaust the stack.
constexpr int kMaxReplyDepth = 1000;

// The service's answer to one request, its body decoded as text.
struct DecodedReply {
    long status;
    std::string body_text;

    bool status_in(std::initializer_list<long> accepted) const {
        for (long s : accepted)
            if (status == s) return true;
        return false;
    }
};

Result<DecodedReply> send(const ServiceClientSettings& settings, std::string_view path, std::string_view name) {
    const JsonPost post{settings.service_base_url + std::string(path),
                        request_body(name),
                        settings.service_user,
                        settings.service_password,
                        settings.service_ca_file,
                        settings.service_timeout};
    auto reply = post_json(post);
    if (!reply) return std::unexpected(reply.error());
    // The service declares no character set; its replies are read as UTF-8.
    return DecodedReply{reply->status, valid_utf8(reply->body)};
}

// The body as JSON; the failure when it is no JSON text, or nests too deeply to be shown.
Result<Json> parsed(const DecodedReply& reply) {
    try {
        return Json::parse(reply.body_text, [](int depth, Json::parse_event_t event, const Json&) {
            // depth counts the containers around the one that opens here
            const bool opens = event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start;
            if (opens && depth >= kMaxReplyDepth)
                throw std::runtime_error("reply nested more than " + std::to_string(kMaxReplyDepth) + " levels deep");
            return true;
        });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

void report_error(LineOutput& console, const Failure& failure, const std::string& attempt) {
    console.plain("请求时发生错误: " + visible_controls(failure.message) + attempt);
}

// One request as every operation reports it: a failed request, or a status outside `accepted`
// with the body. `attempt` is empty, or the ", 尝试 n/m" that the poll adds to its lines.
Result<DecodedReply> ask(const ServiceClientSettings& settings, LineOutput& console, std::string_view path,
                         const std::string& name, std::initializer_list<long> accepted, const std::string& attempt) {
    auto answer = send(settings, path, name);
    if (!answer) {
        report_error(console, answer.error(), attempt);
        return answer;
    }
    if (!answer->status_in(accepted)) {
        console.plain("请求失败，状态码: " + std::to_string(answer->status) + attempt);
        console.plain("响应内容: " + visible_controls(answer->body_text));
        return fail("the service answered with status " + std::to_string(answer->status));
    }
    return answer;
}

}  // namespace

Result<Json> ServiceClient::caculate_template_md5(const std::string& template_filename) {
    const auto answer = ask(settings_, console_, protocol::kSubmitMd5Path, template_filename, {200, 201, 202}, "");
    if (!answer) return std::unexpected(answer.error());
    auto reply = parsed(*answer);
    if (!reply) report_error(console_, reply.error(), "");
    return reply;
}

Result<Json> ServiceClient::get_template_md5(const std::string& template_filename, int max_retries,
                                             int retry_interval) {
    for (int attempt = 1; attempt <= max_retries; ++attempt) {
        const std::string counter = ", 尝试 " + std::to_string(attempt) + "/" + std::to_string(max_retries);
        if (const auto answer = ask(settings_, console_, protocol::kCheckMd5Path, template_filename, {200, 201}, counter)) {
            auto reply = parsed(*answer);
            if (reply) {
                console_.plain("成功获取 MD5 值: " + brace_notation(*reply));
                return reply;
            }
            report_error(console_, reply.error(), counter);
        }
        if (attempt < max_retries) {
            console_.plain("等待 " + std::to_string(retry_interval) + " 秒后重试...");
            clock_.sleep(retry_interval);
        }
    }
    console_.plain("重试次数已用尽，获取 MD5 值失败。");
    return fail("the service reported no checksum in " + std::to_string(std::max(max_retries, 0)) + " attempts");
}

Result<Json> ServiceClient::create_symlink(const std::string& file_name) {
    const auto answer = ask(settings_, console_, protocol::kCreateSymlinkPath, file_name, {200, 201}, "");
    if (!answer) return std::unexpected(answer.error());
    console_.plain("软链接创建成功！");
    // The status is the service's word that the link is there; a body that is no JSON is only
    // reported, and stands as null.
    auto reply = parsed(*answer);
    if (!reply) {
        report_error(console_, reply.error(), "");
        return Json(nullptr);
    }
    return reply;
}

}  // namespace vmr
