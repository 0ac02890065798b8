/*
 * Finds a template by its bare name and opens it only if the resolved path lies below the
 * templates directory. open_template checks the name, resolves links, compares the directory
 * prefix and then calls open_regular_file, whose fstat result also supplies the identity, so the
 * identity describes the opened descriptor.
 */
#include "service/template_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

namespace vmr::service {

FileIdentity identity_of(const struct stat& st) {
    // The time is one count of nanoseconds: 2 s and 5 ns become 2'000'000'005.
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return false;
    // As unsigned char, UTF-8 bytes from 0x80 up do not compare as negative and so below 0x20.
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

FileDescriptor open_regular_file(const std::string& path, struct stat& st) {
    // O_NONBLOCK keeps a FIFO from hanging the open; it means nothing for a regular file.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileDescriptor();
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::variant<OpenTemplate, TemplateProblem> open_template(const std::string& real_templates_dir,
                                                          std::string_view name) {
    if (!is_plain_file_name(name)) return TemplateProblem::bad_name;
    const std::string candidate = real_templates_dir + "/" + std::string(name);
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(candidate.c_str(), nullptr), &::free);
    if (!resolved) return TemplateProblem::not_found;
    std::string real_path(resolved.get());
    // The closing slash keeps siblings out: for /srv/t, the path /srv/t2/x does not begin with
    // /srv/t/. The root already ends in one.
    const std::string inside = real_templates_dir == "/" ? "/" : real_templates_dir + "/";
    if (real_path.size() <= inside.size() || real_path.compare(0, inside.size(), inside) != 0)
        return TemplateProblem::not_found;

    struct stat st {};
    FileDescriptor fd = open_regular_file(real_path, st);
    if (!fd) return TemplateProblem::not_found;
    return OpenTemplate{std::move(fd), std::move(real_path), identity_of(st)};
}

}  // namespace vmr::service
