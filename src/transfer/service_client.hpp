#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/line_output.hpp"
#include "base/result.hpp"
#include "transfer/service_reply.hpp"

namespace vmr {

// Where the checksum-and-link service is and who the tool is to it.
struct ServiceClientSettings {
    std::string service_base_url;  // https only, without credentials
    std::string service_user;
    std::string service_password;
    std::string service_ca_file;  // empty: the system's trust store
    int service_timeout = 120;    // seconds, for each request as a whole
};

// The request body naming a template: {"file_name": "..."} in pure ASCII. Printable ASCII stands
// as itself (the solidus too), quote and backslash are escaped, \b \f \n \r \t take their short
// forms, everything else a lowercase \u escape (a surrogate pair beyond U+FFFF). A name that is
// not valid UTF-8 has each offending byte sent as U+FFFD.
std::string request_body(std::string_view name);

// Client of the HTTPS checksum-and-link service. Every operation reports in plain lines and
// returns the parsed reply, or a failure that has been reported already. Each request stands alone.
class ServiceClient {
public:
    ServiceClient(const ServiceClientSettings& settings, LineOutput& console, Clock& clock)
        : settings_(settings), console_(console), clock_(clock) {}

    // Asks the service to start working out the template's checksum.
    Result<Json> caculate_template_md5(const std::string& template_filename);
    // Polls until the service reports the checksum (200 or 201) or the attempts run out.
    Result<Json> get_template_md5(const std::string& template_filename, int max_retries = 20,
                                  int retry_interval = 30);
    // Asks the service to put the template's link file in place on the FTP server. Succeeds on
    // 200 or 201 whatever the body: the link is there. A body that is no JSON is reported and
    // handed back as null.
    Result<Json> create_symlink(const std::string& file_name);

private:
    const ServiceClientSettings& settings_;
    LineOutput& console_;
    Clock& clock_;
};

}  // namespace vmr
