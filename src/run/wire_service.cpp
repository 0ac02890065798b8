/*
 * Sends each question to the service through a ServiceClient built for that one call from the held
 * settings, console and clock; no client object is kept between calls, and the optional answer
 * goes back unchanged.
 */
#include "run/real_operations.hpp"
#include "transfer/service_client.hpp"

namespace vmr {

std::optional<Json> RealOperations::caculate_template_md5(const std::string& template_filename) {
    return ServiceClient(settings_, console_, clock_).caculate_template_md5(template_filename);
}

std::optional<Json> RealOperations::get_template_md5(const std::string& template_filename) {
    return ServiceClient(settings_, console_, clock_).get_template_md5(template_filename);
}

std::optional<Json> RealOperations::create_symlink(const std::string& file_name) {
    return ServiceClient(settings_, console_, clock_).create_symlink(file_name);
}

}  // namespace vmr
