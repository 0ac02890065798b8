#pragma once

#include <string>

#include "base/file_descriptor.hpp"
#include "base/result.hpp"

namespace vmr::service {

// Creates the download links in one directory (the FTP account's own).
class LinkMaker {
public:
    // Opens the directory; check ok() before use.
    explicit LinkMaker(const std::string& link_dir);
    bool ok() const { return static_cast<bool>(dir_); }

    enum class Outcome { created, already_there, occupied };

    // Makes `link_name` point at `target`. The link appears whole or not at all (made under a
    // temporary name, then moved in). Only a symbolic link is ever replaced, even when another
    // writer changes the name meanwhile: anything else under that name stays and is reported as
    // occupied. A failure leaves nothing of its own behind.
    Result<Outcome> make(const std::string& link_name, const std::string& target) const;

private:
    FileDescriptor dir_;
};

}  // namespace vmr::service
