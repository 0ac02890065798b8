#pragma once

#include <string>

#include "base/file_descriptor.hpp"
#include "base/result.hpp"

namespace vmr::service {

// Creates the download links in one directory (the FTP account's own).
class LinkMaker {
public:
    // Opens the link directory; check ok() before use. `real_templates_dir`: the templates
    // directory with every link resolved, where every link this maker makes points.
    LinkMaker(const std::string& link_dir, std::string real_templates_dir);
    bool ok() const { return static_cast<bool>(dir_); }

    enum class Outcome { created, already_there, occupied };

    // Makes `link_name` point at `target`, a file inside the templates directory. The link appears
    // whole or not at all (made under a temporary name, then moved in). Only a link such as this
    // maker makes (one that points into the templates directory) is ever replaced, even when
    // another writer changes the name meanwhile: anything else under that name stays and is
    // reported as occupied. Should what came out of the name not go back, it stays under the
    // temporary name and the failure names it: a file this maker did not make is never removed,
    // but for the one case where two were put at the name at once and only one can have it.
    Result<Outcome> make(const std::string& link_name, const std::string& target) const;

    // Removes the links of ours a crash left under the temporary names; anything else there was
    // someone else's and stays. Only for a directory no other instance is working in: call it once
    // the service holds its port.
    void remove_leftovers() const;

private:
    // What a name in the link directory holds: a link such as this maker makes, or anything else.
    enum class AtName { nothing, ours, other };
    AtName what_is_at(const std::string& name) const;

    FileDescriptor dir_;
    std::string inside_;  // the templates directory with a trailing '/'
};

}  // namespace vmr::service
