/*
 * Posts one JSON body over HTTPS through libcurl and returns the status with the reply's body, or
 * checks an address without any network traffic. Both entry points go through the same URL parser,
 * so an address it refuses is refused by either. Cleanup types own the libcurl objects, so an
 * early return frees whatever was made up to then. During a transfer libcurl holds pointers into
 * the sending function's locals and the caller's request, which therefore have to outlive it.
 */
#include "transfer/https_post.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace vmr {
namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// The static runs curl_global_init on the first call only, and the language makes concurrent first
// callers wait for it. A failure is remembered as well: later calls return false without trying
// again.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// The callback's state. A short return reaches post_json only as a general write error, so the
// flag is what tells an oversized reply from other failures.
struct BoundedBody {
    std::string* body;
    bool too_large = false;
};

// Returning less than was handed in makes libcurl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
    auto& bounded = *static_cast<BoundedBody*>(target);
    // Tested before appending, so the body never exceeds the limit: with 1,048,000 bytes held, a
    // chunk of 576 lands exactly on 1,048,576 and is kept, while one of 577 aborts.
    if (bounded.body->size() + size * count > kMaxReplyBody) {
        bounded.too_large = true;
        return 0;
    }
    bounded.body->append(data, size * count);
    return size * count;
}

HeaderList header_list(std::initializer_list<const char*> lines) {
    HeaderList list;
    for (const char* line : lines) {
        curl_slist* longer = curl_slist_append(list.get(), line);
        // A failed append leaves the existing list as it was, still owned by `list`, which frees
        // it on this return.
        if (!longer) return nullptr;
        // Appending to a non-empty list returns the same head pointer. Without the release, reset
        // would free the very list it is about to own.
        list.release();
        list.reset(longer);
    }
    return list;
}

// The address parsed once, so that a malformed one fails before anything is sent and one that
// carries a user or password of its own is refused: credentials in an address end up in messages.
Result<UrlHandle> parse_url(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url) return fail("out of memory");
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string("invalid service address: ") + curl_url_strerror(rc));
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        char* value = nullptr;
        // A part the address lacks yields an error code and leaves `value` null, which curl_free
        // accepts, so freeing ahead of the test covers both outcomes.
        const CURLUcode rc = curl_url_get(url.get(), part, &value, 0);
        curl_free(value);
        if (rc == CURLUE_OK)
            return fail("the service address must not carry credentials; they belong in the settings");
    }
    return url;
}

// Copies the part out of libcurl's allocation, so callers have nothing to free. Nothing is
// returned when the part is absent.
std::optional<std::string> url_part(const UrlHandle& url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

Result<> check_service_address(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    // Flags of 0 report only what the address spells out: without a written port no default is
    // filled in, and the port test below is passed over.
    const auto host = url_part(*parsed, CURLUPART_HOST);
    if (!host || host->empty()) return fail("invalid service address: no host");
    // libcurl takes any decimal up to 65535 here; port 0 reaches nothing.
    if (const auto port = url_part(*parsed, CURLUPART_PORT); port && (*port == "0" || port->empty()))
        return fail("invalid service address: port " + *port);
    return {};
}

Result<HttpReply> post_json(const JsonPost& request) {
    if (!curl_ready()) return fail("libcurl could not be initialised");
    auto parsed = parse_url(request.url);
    if (!parsed) return std::unexpected(parsed.error());
    // Declared ahead of `easy` so that it is destroyed after it: the easy handle refers to this
    // URL handle rather than to a copy.
    const UrlHandle url = *std::move(parsed);

    const EasyHandle easy(curl_easy_init());
    // "Expect:" keeps libcurl from waiting for a 100 Continue; no other header changes the body.
    const HeaderList headers = header_list({"Content-Type: application/json", "Expect:"});
    if (!easy || !headers) return fail("out of memory");

    // Starts empty, so an empty buffer after a failure means libcurl gave no detail and the
    // generic text for the code is used instead.
    char error_text[CURL_ERROR_SIZE] = "";
    HttpReply reply;
    CURLcode rc = CURLE_OK;
    // The first option that fails leaves its code in `rc` and the later ones are skipped, so one
    // test before the transfer covers them all. curl_easy_setopt is variadic and converts nothing,
    // hence the long literals and casts at the calls.
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_text);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CURLU, url.get());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) set(CURLOPT_CAINFO, request.ca_file.c_str());
    // Basic alone, so the credentials go with the first request instead of after a challenge.
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, request.user.c_str());
    set(CURLOPT_PASSWORD, request.password.c_str());
    set(CURLOPT_TIMEOUT, static_cast<long>(request.timeout_seconds));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.c_str());
    set(CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    set(CURLOPT_WRITEFUNCTION, &append_body);
    BoundedBody body{&reply.body};
    set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    // Blocks until the exchange ends. libcurl does not copy the POST body, so `request.body` must
    // stay unchanged until this returns; its explicit size keeps a zero byte from ending it early.
    if (rc == CURLE_OK) rc = curl_easy_perform(easy.get());
    // Comes before the test of `rc`, because the abort sets that too and its text would not
    // mention the limit.
    if (body.too_large) return fail("the reply is larger than " + std::to_string(kMaxReplyBody) + " bytes");
    if (rc != CURLE_OK) return fail(error_text[0] ? error_text : curl_easy_strerror(rc));

    // The status is passed on unjudged. As redirects are not followed, a 302 arrives here as 302.
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace vmr
