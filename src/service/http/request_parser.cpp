#include "service/http/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "service/http/http_limits.hpp"

namespace vmr::service {

namespace http = boost::beast::http;

RequestParser::RequestParser() {
    header_limit(static_cast<std::uint32_t>(limits::kHeaderBytes));
    body_limit(limits::kBodyBytes);
}

void RequestParser::on_request_impl(verb, string_view method_text, string_view target, int version, error_code&) {
    request_.method.assign(method_text.data(), method_text.size());
    request_.target.assign(target.data(), target.size());
    request_.version = version;
    request_line_seen_ = true;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(field name, string_view, string_view value, error_code& ec) {
    if (++header_lines_ > limits::kHeaderLines) {
        ec = http::error::header_limit;
        return;
    }
    if (name == field::host && ++host_fields_ > 1) {
        ec = http::error::bad_value;
        return;
    }
    // The base parser has refused a second Transfer-Encoding after `chunked`, and one beside a
    // Content-Length; any other coding, or a list, would leave the body's end to interpretation.
    if (name == field::transfer_encoding && !boost::beast::iequals(value, "chunked")) {
        ec = http::error::bad_transfer_encoding;
        return;
    }
    if (name == field::authorization && !authorization_seen_) {
        authorization_seen_ = true;
        request_.authorization.assign(value.data(), value.size());
    } else if (name == field::expect) {
        request_.expect.assign(value.data(), value.size());
    }
}

void RequestParser::on_header_impl(error_code& ec) {
    // HTTP/1.0 predates Host; from 1.1 on it is required.
    if (request_.version >= 11 && host_fields_ == 0) {
        ec = http::error::bad_value;
        return;
    }
    request_.keep_alive = keep_alive();
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
    // The base parser has refused a declared length over the body limit already.
    if (content_length) {
        declared_length_ = *content_length;
        request_.body.reserve(static_cast<std::size_t>(*content_length));
    }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    // The base parser counts only declared lengths against the limit; this holds for every framing.
    if (request_.body.size() + body.size() > limits::kBodyBytes) {
        ec = http::error::body_limit;
        return 0;
    }
    request_.body.append(body.data(), body.size());
    return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
    if (size > limits::kBodyBytes - request_.body.size()) ec = http::error::body_limit;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace vmr::service
