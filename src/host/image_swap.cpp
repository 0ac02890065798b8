/*
 * Exchanges a domain's disk image for a staged one by two renames. The order is fixed: the old
 * image must be set aside first, since the second rename refuses an occupied disk_path, and the
 * directory is synced once both are done. check_swap_possible also serves as the first half of
 * swap_in_staged_image, because what it found earlier may no longer hold.
 */
#include "host/image_swap.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "base/rename_no_replace.hpp"
#include "host/set_aside.hpp"

namespace vmr {

std::string staged_image_path(std::string_view disk_path) { return std::string(disk_path) + ".vm-reimage-download"; }

Result<> check_swap_possible(const std::string& disk_path) {
    struct stat info {};
    // Follows links, so a disk path that links to a regular file passes.
    if (::stat(disk_path.c_str(), &info) != 0) return fail(errno_text(disk_path));
    if (!S_ISREG(info.st_mode)) return fail(disk_path + " 不是普通文件");
    const std::string old_path = set_aside_path(disk_path);
    // A dangling link there counts too: the set-aside would not replace it either.
    if (::lstat(old_path.c_str(), &info) == 0)
        return fail(old_path + " 已存在（上次运行留下的原始磁盘文件），无法将 " + disk_path +
                    " 重命名为 .old；请确认后删除它，或用 vm-reimage --restore 放回它");
    // Here lstat has failed, and only ENOENT proves the name free; any other error, such as a
    // denied search, leaves that unknown and stops the swap.
    if (errno != ENOENT) return fail(errno_text(old_path));
    return {};
}

Result<std::string> swap_in_staged_image(const std::string& disk_path, const std::string& staged_path,
                                         LineOutput& console) {
    // Everything that can be seen beforehand is looked at before the first rename.
    struct stat staged {};
    // Does not follow links: a rename would move the link itself, not the image it points to.
    if (::lstat(staged_path.c_str(), &staged) != 0) return fail(errno_text(staged_path));
    if (!S_ISREG(staged.st_mode)) return fail(staged_path + " 不是普通文件");
    if (auto possible = check_swap_possible(disk_path); !possible) return std::unexpected(possible.error());

    const SetAside set_aside = rename_file_with_old_suffix(disk_path, console);
    if (!set_aside) return fail("无法将 " + disk_path + " 重命名为 .old：" + set_aside.error().message);
    // The result has two layers, an error or a success that may hold no path; both end here,
    // before the staged image is touched.
    if (!*set_aside) return fail("未能将 " + disk_path + " 重命名为 .old");
    const std::string& old_path = **set_aside;

    // Between the two renames nothing lies at disk_path, so a failure here has to tell the
    // operator where the old image is.
    if (rename_no_replace(staged_path, disk_path) != 0)
        return fail(errno_text("无法将 " + staged_path + " 重命名为 " + disk_path) + "；原始磁盘文件在 " + old_path +
                    "，可用 vm-reimage --restore 放回");
    console.plain("文件已重命名为：" + disk_path);
    // Both renames stand even if this fails, with the new image already at disk_path; what is
    // uncertain is whether they would survive a crash.
    if (auto synced = sync_parent_directory(disk_path); !synced)
        return fail(synced.error().message + "；原始磁盘文件在 " + old_path);
    return old_path;
}

}  // namespace vmr
