/*
 * Moves a disk image to a sibling path ending in ".old" and prints one console line per outcome;
 * refusals return an empty value, and only a failed rename returns an error.
 */
#include "host/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/error_text.hpp"
#include "base/rename_no_replace.hpp"

namespace vmr {

std::string set_aside_path(std::string_view file_path) {
    const auto last_slash = file_path.rfind('/');
    if (last_slash == std::string_view::npos) return std::string(file_path) + ".old";

    std::string_view directory = file_path.substr(0, last_slash + 1);
    const std::string_view base = file_path.substr(last_slash + 1);
    // Repeated slashes before the base name collapse: "/a//b.img" gives "/a/b.img.old". A
    // directory of slashes alone is kept, so "//b" gives "//b.old".
    const auto last_other = directory.find_last_not_of('/');
    if (last_other != std::string_view::npos) directory = directory.substr(0, last_other + 1);

    std::string result(directory);
    if (result.back() != '/') result += '/';
    result += base;
    result += ".old";
    return result;
}

namespace {

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info {};
    // Any stat failure, a dangling link included, reads as absent, so this check alone does not
    // prove the name free.
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

SetAside rename_file_with_old_suffix(const std::string& file_path, LineOutput& console) {
    if (!is_regular_file(file_path)) {
        console.plain("路径无效或不是文件：" + file_path);
        return std::nullopt;
    }
    const std::string new_file_path = set_aside_path(file_path);
    if (exists(new_file_path)) {
        console.plain("目标文件已重命名，无法重命名");
        return std::nullopt;
    }
    if (rename_no_replace(file_path, new_file_path) != 0) {
        // Something took the name after the check above: nothing moved, so this is the same
        // refusal, not a failure.
        if (errno == EEXIST) {
            console.plain("目标文件已重命名，无法重命名");
            return std::nullopt;
        }
        // Read before printing, which could overwrite errno.
        const std::string reason = strerror_text();
        console.plain("无法将 " + file_path + " 重命名为 " + new_file_path + "：" + reason);
        return fail(reason);
    }
    console.plain("文件已重命名为：" + new_file_path);
    return new_file_path;
}

}  // namespace vmr
