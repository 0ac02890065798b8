/*
 * Builds replies as a status, JSON text and extra headers, and turns them into the bytes of an
 * HTTP/1.1 response. Error replies pass through the same JSON step as ordinary ones, so they share
 * the shape {"error": message}. Nothing is kept between calls; whether the connection stays open
 * and whether the body is sent are decided only when the text is made.
 */
#include "service/http_reply.hpp"

namespace vmr::service {

HttpReply HttpReply::json(int status, const nlohmann::json& body) {
    // The dump is compact and escapes everything outside ASCII; nlohmann throws on a string that
    // is not valid UTF-8, so text put in `body` must be valid.
    return HttpReply{status, body.dump(-1, ' ', true), {}};
}

HttpReply HttpReply::error(int status, const std::string& message) {
    return json(status, nlohmann::json{{"error", message}});
}

namespace {

const char* status_text(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

}  // namespace

HttpReply transport_error(int status) {
    switch (status) {
        case 400: return HttpReply::error(status, "bad request");
        case 413: return HttpReply::error(status, "request body too large");
        case 414: return HttpReply::error(status, "request target too long");
        case 417: return HttpReply::error(status, "expectation failed");
        case 431: return HttpReply::error(status, "request header fields too large");
        default: return HttpReply::error(status, "request failed");
    }
}

std::string wire_text(const HttpReply& reply, bool keep_alive, bool head_only) {
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + status_text(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    text += "Content-Type: application/json\r\n";
    // size() counts bytes, which is what Content-Length means; the blank line that ends the
    // headers comes with the Connection line.
    text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    text += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head_only) text += reply.body;
    return text;
}

}  // namespace vmr::service
