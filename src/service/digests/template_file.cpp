#include "service/digests/template_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/read_link.hpp"

namespace vmr::service {

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

namespace {

// Opens `relative` under `dir` the way the kernel guarantees stays inside it: links are followed
// only while they lead nowhere outside, whatever is renamed or swapped while the path is walked.
FileDescriptor open_beneath(int dir, const std::string& relative) {
    open_how how{};
    // O_NONBLOCK keeps a FIFO from hanging the open; it means nothing for a regular file.
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return FileDescriptor(static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how)));
}

// The problem an open that failed with `error` reports: only a name that leads nowhere (or out of
// the directory, which the caller must not learn about) is a missing template.
TemplateProblem problem_of(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EXDEV:
        case ENAMETOOLONG:
        case ENXIO:
        case ENODEV:
            return {TemplateProblem::not_found};
        default:
            return {TemplateProblem::unavailable, error};
    }
}

// Where an open descriptor's file is, as the kernel names it.
std::string path_of_descriptor(int fd) {
    return read_link(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd)).value_or("");
}

}  // namespace

std::expected<OpenTemplate, TemplateProblem> open_template(const std::string& real_templates_dir,
                                                          std::string_view name) {
    if (!is_plain_file_name(name)) return std::unexpected(TemplateProblem{TemplateProblem::bad_name});
    const FileDescriptor dir(::open(real_templates_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(problem_of(errno));
    const std::string inside = real_templates_dir == "/" ? "/" : real_templates_dir + "/";

    std::string relative(name);
    FileDescriptor fd = open_beneath(dir.get(), relative);
    // The kernel refuses every absolute link; one written as the full path of another template is
    // still a link inside the directory, so it is followed by hand, each step again from the directory.
    for (int hop = 0; !fd && errno == EXDEV && hop < 8; ++hop) {
        const std::string target = read_link(dir.get(), relative).value_or("");
        if (target.size() <= inside.size() || target.compare(0, inside.size(), inside) != 0)
            return std::unexpected(TemplateProblem{TemplateProblem::not_found});
        relative = target.substr(inside.size());
        fd = open_beneath(dir.get(), relative);
    }
    if (!fd) return std::unexpected(problem_of(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(TemplateProblem{TemplateProblem::unavailable, errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(TemplateProblem{TemplateProblem::not_found});
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);

    std::string real_path = path_of_descriptor(fd.get());
    if (real_path.size() <= inside.size() || real_path.compare(0, inside.size(), inside) != 0)
        return std::unexpected(TemplateProblem{TemplateProblem::not_found});
    return OpenTemplate{std::move(fd), std::move(real_path), identity_of(st)};
}

}  // namespace vmr::service
