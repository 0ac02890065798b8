#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <string>

namespace vmr::service {

// What the service needs of a request; every other header is counted and dropped unread.
struct HttpRequest {
    std::string method;
    std::string target;
    int version = 11;
    std::string authorization;  // the first Authorization header, empty when there is none
    std::string expect;
    bool keep_alive = true;
    std::string body;
};

// A request parser that keeps nothing it was not asked for and stops at the first limit crossed:
// header bytes and lines, body bytes whatever the framing. Nothing is buffered beyond those limits,
// so a hostile header or body costs the service a few kilobytes at most. Framing that two HTTP
// implementations may read two ways is refused rather than guessed at: an HTTP/1.1 request
// without exactly one Host, and any transfer coding but `chunked` alone. A proxy in front of the
// service could otherwise see one request where the service sees two.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    const HttpRequest& request() const { return request_; }
    HttpRequest& request() { return request_; }
    // Whether the request line was taken when parsing stopped, telling a long target from long headers.
    // Best effort: the base parser takes the line early only when it came in one read with more.
    bool request_line_seen() const { return request_line_seen_; }
    // The declared body length, when the request stated one.
    std::uint64_t declared_length() const { return declared_length_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    using verb = boost::beast::http::verb;
    using field = boost::beast::http::field;

    void on_request_impl(verb method, string_view method_text, string_view target, int version,
                         error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(field name, string_view name_text, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    HttpRequest request_;
    bool request_line_seen_ = false;
    bool authorization_seen_ = false;
    int host_fields_ = 0;
    int header_lines_ = 0;
    std::uint64_t declared_length_ = 0;
};

}  // namespace vmr::service
