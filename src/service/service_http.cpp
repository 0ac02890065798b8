#include "service/service_http.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "service/service_log.hpp"
#include "service/template_file.hpp"

namespace vmr::service {
namespace {

using nlohmann::json;

// Bodies are one short JSON object; anything much larger is not a request of ours.
constexpr size_t kMaxBody = 8 * 1024;

// Set when a request reaches routing, read by the request log on the same thread.
thread_local std::chrono::steady_clock::time_point request_started;
thread_local bool request_timed = false;

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', true), "application/json");
}

void error_reply(httplib::Response& res, int status, const std::string& message) {
    reply(res, status, json{{"error", message}});
}

std::string openssl_error() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    return text.empty() ? "unknown TLS error" : text;
}

std::string reason_phrase(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request body too large";
        case 414: return "request target too long";
        case 417: return "expectation failed";
        default: return "request failed";
    }
}

bool is_endpoint(const std::string& path) {
    return path == "/submit_md5" || path == "/check_md5" || path == "/create_symlink";
}

// The template name from a request body, or an error reply already set.
std::optional<std::string> file_name_of(const httplib::Request& req, httplib::Response& res) {
    json body;
    try {
        body = json::parse(req.body);
    } catch (const json::exception&) {
        error_reply(res, 400, "the body is not valid JSON");
        return std::nullopt;
    }
    if (!body.is_object() || !body.contains("file_name") || !body["file_name"].is_string()) {
        error_reply(res, 400, "the body must be a JSON object with a text member \"file_name\"");
        return std::nullopt;
    }
    return body["file_name"].get<std::string>();
}

}  // namespace

ServiceServer::ServiceServer(const ServiceSettings& settings, std::string real_templates_dir, DigestPool& pool,
                             const LinkMaker& links)
    : settings_(settings),
      real_templates_dir_(std::move(real_templates_dir)),
      pool_(pool),
      links_(links),
      credentials_(settings.user, settings.password_hash) {
    server_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
        if (SSL_CTX_use_certificate_chain_file(&ctx, settings_.cert_file.c_str()) != 1) {
            tls_error_ = "key 'cert_file': cannot load certificate " + settings_.cert_file + ": " + openssl_error();
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(&ctx, settings_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            tls_error_ = "key 'key_file': cannot load private key " + settings_.key_file + ": " + openssl_error();
            return false;
        }
        if (SSL_CTX_check_private_key(&ctx) != 1) {
            tls_error_ = "key 'key_file': " + settings_.key_file + " does not belong to certificate " + settings_.cert_file;
            return false;
        }
        return true;
    });
    install_routes();
}

bool ServiceServer::bind(std::string& error) {
    if (!server_->is_valid()) {
        error = tls_error_.empty() ? "cannot set up TLS: " + openssl_error() : tls_error_;
        return false;
    }
    if (!server_->bind_to_port(settings_.listen_address, settings_.listen_port)) {
        error = "keys 'listen_address' and 'listen_port': cannot listen on " + settings_.listen_address + " port " +
                std::to_string(settings_.listen_port) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void ServiceServer::run() { server_->listen_after_bind(); }

void ServiceServer::stop() { server_->stop(); }

void ServiceServer::install_routes() {
    auto& server = *server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_payload_max_length(kMaxBody);
    server.set_read_timeout(10);
    server.set_write_timeout(10);
    server.set_keep_alive_timeout(10);

    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        request_started = std::chrono::steady_clock::now();
        request_timed = true;
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::string duration = "-";
        if (request_timed) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_started).count();
            char text[32];
            std::snprintf(text, sizeof text, "%.1fms", ms);
            duration = text;
            request_timed = false;
        }
        const std::string peer = req.remote_addr.empty() ? "-" : req.remote_addr + ":" + std::to_string(req.remote_port);
        log_line(peer + " " + printable(req.method, 16) + " " + printable(req.path) + " " +
                 std::to_string(res.status) + " " + duration);
    });

    // Replies that the library makes itself (unreadable request, body too large, no route) get a JSON body too.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        error_reply(res, res.status, reason_phrase(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));

    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log_line("error while answering " + printable(req.path) + ": " + printable(what));
        error_reply(res, 500, "internal error");
    });

    // Every request is authenticated first, before anything about paths or templates is revealed.
    const auto authenticated = [this](const httplib::Request& req, httplib::Response& res) {
        if (credentials_.accepts(req.get_header_value("Authorization"))) return true;
        res.set_header("WWW-Authenticate", "Basic realm=\"vm-reimage-service\", charset=\"UTF-8\"");
        error_reply(res, 401, "authentication required");
        return false;
    };

    const auto with_template = [this, authenticated](auto&& act) {
        return [this, authenticated, act](const httplib::Request& req, httplib::Response& res) {
            if (!authenticated(req, res)) return;
            auto name = file_name_of(req, res);
            if (!name) return;
            auto opened = open_template(real_templates_dir_, *name);
            if (auto* problem = std::get_if<TemplateProblem>(&opened)) {
                if (*problem == TemplateProblem::bad_name)
                    error_reply(res, 400, "file_name must be a plain file name");
                else
                    error_reply(res, 404, "no such template");
                return;
            }
            act(*name, std::get<OpenTemplate>(std::move(opened)), res);
        };
    };

    const auto digest_reply = [](const DigestPool::Answer& answer, const char* waiting, httplib::Response& res) {
        switch (answer.state) {
            case DigestPool::State::known:
                reply(res, 200, json{{"md5", answer.text}});
                break;
            case DigestPool::State::queued:
            case DigestPool::State::in_progress:
                reply(res, 202, json{{"status", waiting}});
                break;
            case DigestPool::State::failed:
                error_reply(res, 500, "the digest could not be computed: " + answer.text);
                break;
            case DigestPool::State::busy:
                res.set_header("Retry-After", "30");
                error_reply(res, 503, "too many digests waiting");
                break;
        }
    };

    server.Post("/submit_md5", with_template([this, digest_reply](const std::string&, OpenTemplate file,
                                                                 httplib::Response& res) {
        digest_reply(pool_.request(std::move(file)), "queued", res);
    }));
    server.Post("/check_md5", with_template([this, digest_reply](const std::string&, OpenTemplate file,
                                                                httplib::Response& res) {
        digest_reply(pool_.request(std::move(file)), "pending", res);
    }));
    server.Post("/create_symlink", with_template([this](const std::string& name, OpenTemplate file,
                                                        httplib::Response& res) {
        const std::string link_name = settings_.link_prefix + name;
        if (!is_plain_file_name(link_name)) {
            error_reply(res, 400, "file_name is too long for a link name");
            return;
        }
        const auto result = links_.make(link_name, file.real_path);
        switch (result.outcome) {
            case LinkMaker::Outcome::created:
                reply(res, 201, json{{"link", link_name}});
                break;
            case LinkMaker::Outcome::already_there:
                reply(res, 200, json{{"link", link_name}});
                break;
            case LinkMaker::Outcome::occupied:
                error_reply(res, 409, "a file that is not a link already has the link's name");
                break;
            case LinkMaker::Outcome::failed:
                log_line("link " + printable(link_name) + " not created: " + result.error);
                error_reply(res, 500, "the link could not be created");
                break;
        }
    }));

    // Anything else: authenticated callers learn whether the path or only the method is wrong.
    const auto elsewhere = [authenticated](const httplib::Request& req, httplib::Response& res) {
        if (!authenticated(req, res)) return;
        if (is_endpoint(req.path)) {
            res.set_header("Allow", "POST");
            error_reply(res, 405, "method not allowed");
        } else {
            error_reply(res, 404, "not found");
        }
    };
    server.Post(".*", elsewhere);
    server.Get(".*", elsewhere);
    server.Put(".*", elsewhere);
    server.Patch(".*", elsewhere);
    server.Delete(".*", elsewhere);
    server.Options(".*", elsewhere);
}

}  // namespace vmr::service
