#pragma once

#include <string_view>

// What the tool and the checksum-and-link service say to each other. Both sides include this
// header, so neither can drift from the other.
namespace vmr::protocol {

// Each is a POST whose JSON body is an object with the one text member kFileName.
inline constexpr std::string_view kSubmitMd5Path = "/submit_md5";          // start the digest
inline constexpr std::string_view kCheckMd5Path = "/check_md5";            // the digest, once known
inline constexpr std::string_view kCreateSymlinkPath = "/create_symlink";  // the link file to download

inline constexpr std::string_view kFileName = "file_name";
// The member of the reply to kCheckMd5Path that holds the digest.
inline constexpr std::string_view kMd5 = "md5";
// The member of the reply to kCheckMd5Path that holds the template's size in bytes, beside kMd5.
inline constexpr std::string_view kSize = "size";

// The link file's name is this prefix and the template's name, unless a deployment sets another.
inline constexpr std::string_view kDefaultLinkPrefix = "ln-vps-tmpl-";

}  // namespace vmr::protocol
