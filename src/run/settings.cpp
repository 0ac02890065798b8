/*
 * Turns the TOML settings file into a checked RunSettings, or into a message that says what is
 * wrong. load_settings reads the text and hands it to parse_settings, which fills the fields
 * through one table of keys and then tests the service address and the CA files. The table ties a
 * key to its member and to the values it accepts, so a new key needs an entry there. A warning
 * about the file's permissions is added only to a result that parsed.
 */
#include "run/settings.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/toml_fields.hpp"
#include "transfer/https_post.hpp"

namespace vmr {
namespace {

// A text such as "1G" or "2%"; a plain number of bytes is taken too.
TomlField<RunSettings> room_margin_field() {
    return {false, "a text such as \"1G\", \"512M\" or \"2%\", or a whole number of bytes",
            [](const toml::node& node, RunSettings& s) {
                // value_exact does not convert, so 1.0 is not taken as a number of bytes: it falls
                // through to the text branch and is refused there.
                if (const auto bytes = node.value_exact<int64_t>()) {
                    // Tested before the cast to unsigned, which would turn -1 into
                    // 18446744073709551615 bytes.
                    if (*bytes < 0) return false;
                    s.room_margin = RoomMargin{static_cast<std::uint64_t>(*bytes), 0};
                    return true;
                }
                const auto text = node.value_exact<std::string>();
                if (!text) return false;
                auto margin = parse_room_margin(*text);
                if (!margin) return false;
                s.room_margin = *margin;
                return true;
            }};
}

// The table is built on the first call and shared by later ones.
const TomlFields<RunSettings>& fields() {
    static const TomlFields<RunSettings> table = {
        {"ftp_server", toml_line<RunSettings>(&RunSettings::ftp_server, true)},
        {"ftp_port", toml_number<RunSettings>(&RunSettings::ftp_port, 1, 65535, "a whole number from 1 to 65535")},
        {"ftp_timeout", toml_number<RunSettings>(&RunSettings::ftp_timeout, 1, 86400, "a whole number of seconds from 1 to 86400")},
        {"ftp_ca_file", toml_line<RunSettings>(&RunSettings::ftp_ca_file, false)},
        {"ftp_protect_data", toml_bool<RunSettings>(&RunSettings::ftp_protect_data)},
        {"download_retries",
         toml_number<RunSettings>(&RunSettings::download_retries, 0, 1000, "a whole number from 0 to 1000")},
        {"remote_dir", toml_line<RunSettings>(&RunSettings::remote_dir, false)},
        {"link_prefix", toml_line<RunSettings>(&RunSettings::link_prefix, false)},
        {"service_base_url", toml_text<RunSettings>(&RunSettings::service_base_url, true)},
        {"service_user", toml_text<RunSettings>(&RunSettings::service_user, true, false)},
        {"service_password", toml_text<RunSettings>(&RunSettings::service_password, true)},
        {"hypervisor_uri", toml_line<RunSettings>(&RunSettings::hypervisor_uri, false)},
        {"download_first", toml_bool<RunSettings>(&RunSettings::download_first)},
        {"room_margin", room_margin_field()},
        {"download_rate_limit", toml_byte_rate<RunSettings>(&RunSettings::download_rate_limit)},
        {"sparse_download", toml_bool<RunSettings>(&RunSettings::sparse_download)},
        {"service_ca_file", toml_line<RunSettings>(&RunSettings::service_ca_file, false)},
        {"service_timeout",
         toml_number<RunSettings>(&RunSettings::service_timeout, 1, 86400, "a whole number of seconds from 1 to 86400")},
        {"program_timeout",
         toml_number<RunSettings>(&RunSettings::program_timeout, 1, 86400, "a whole number of seconds from 1 to 86400")},
    };
    return table;
}

// The service is reached only over verified TLS, and its credentials go in the Authorization
// header alone: an address that is not https://, carries a user name or password of its own, or
// holds a control character is a settings mistake, found before the first question.
bool is_plain_https_address(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // The length is tested first because a string_view need not end in a null byte and strncasecmp
    // may look at eight characters; the same test refuses a bare scheme. Case is ignored, so the
    // scheme may be in capitals.
    if (url.size() <= scheme.size() || ::strncasecmp(url.data(), scheme.data(), scheme.size()) != 0) return false;
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and count as
    // control characters.
    for (const unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    const std::string_view rest = url.substr(scheme.size());
    // The authority ends at the first slash, question mark or hash, so an @ in the path is
    // allowed. After the scheme, host/a@b yields host and passes, u:p@host/ yields u:p@host and is
    // refused, and /x yields an empty authority and is refused.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return !authority.empty() && authority.find('@') == std::string_view::npos;
}

}  // namespace

std::string settings_path_from_environment() { return settings_path_from(kConfigEnv, kDefaultConfigPath); }

Result<LoadedSettings> load_settings(const std::string& path) {
    const auto text = read_settings_file(path);
    if (!text) return std::unexpected(text.error());
    auto result = parse_settings(*text, path);
    if (result) {
        struct stat st {};
        // One read bit for group or others is enough: mode 0640 warns, 0600 does not. If stat
        // fails there is no warning, and the settings are still returned.
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
            result->warning = "warning: settings file " + path +
                              " holds service_password and can be read by other users; run: chmod 600 " + path;
    }
    return result;
}

// Even with the text in hand this touches the file system, because the CA files it names are
// opened.
Result<LoadedSettings> parse_settings(std::string_view text, const std::string& path) {
    LoadedSettings loaded;
    if (auto read = read_toml_fields(text, path, fields(), loaded.settings); !read) return std::unexpected(read.error());
    const std::string where = "settings file " + path;
    if (!is_plain_https_address(loaded.settings.service_base_url))
        return fail(where +
                    ": key 'service_base_url' must be an https:// address without user name, password or control "
                    "characters");
    // Found now rather than at each of the run's twenty polls.
    if (auto usable = check_service_address(loaded.settings.service_base_url); !usable)
        return fail(where + ": key 'service_base_url': " + usable.error().message);
    // std::pair turns both literals into const char*, which gives the two entries the single type
    // a braced list needs. The pointers refer into loaded, so the paths are not copied.
    for (const auto& [key, file] : {std::pair{"ftp_ca_file", &loaded.settings.ftp_ca_file},
                                    std::pair{"service_ca_file", &loaded.settings.service_ca_file}}) {
        // An empty path is skipped, so a CA file left unset is no error.
        if (file->empty()) continue;
        if (auto readable = open_regular_file(*file); !readable)
            return fail(where + ": key '" + key + "': " + *file + " " + readable.error().message);
    }
    return loaded;
}

}  // namespace vmr
