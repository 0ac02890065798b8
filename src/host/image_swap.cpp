#include "host/image_swap.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "base/rename_no_replace.hpp"
#include "host/set_aside.hpp"

namespace vmr {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string staged_image_path(std::string_view disk_path) { return std::string(disk_path) + ".vm-reimage-download"; }

Result<> check_swap_possible(const std::string& disk_path) {
    struct stat info {};
    // A link would be what is moved aside, not the image it names.
    if (::lstat(disk_path.c_str(), &info) != 0) return fail(errno_text(disk_path));
    if (S_ISLNK(info.st_mode)) return fail(disk_path + " 是符号链接，不是磁盘映像本身");
    if (!S_ISREG(info.st_mode)) return fail(disk_path + " 不是普通文件");
    const std::string old_path = set_aside_path(disk_path);
    // A dangling link there counts too: the set-aside would not replace it either.
    if (::lstat(old_path.c_str(), &info) == 0)
        return fail(old_path + " 已存在（上次运行留下的原始磁盘文件），无法将 " + disk_path +
                    " 重命名为 .old；请确认后删除它，或用 vm-reimage --restore 放回它");
    if (errno != ENOENT) return fail(errno_text(old_path));
    return {};
}

Result<> check_staging_possible(const std::string& staged_path) {
    struct stat info {};
    if (::lstat(staged_path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return fail(errno_text(staged_path));
    }
    // The download continues only a regular file; whatever else lies there is not this tool's.
    if (S_ISREG(info.st_mode)) return {};
    return fail(staged_path + (S_ISLNK(info.st_mode) ? " 是符号链接" : " 不是普通文件") +
                "，不是本工具的下载文件；请确认后移走它");
}

Result<std::string> swap_in_staged_image(const std::string& disk_path, const std::string& staged_path,
                                         const FileDescriptor& verified, LineOutput& console) {
    // Everything that can be seen beforehand is looked at before the first rename: above all that
    // the staged path still names the very file whose checksum was compared.
    struct stat kept {};
    if (!verified || ::fstat(verified.get(), &kept) != 0) return fail("校验过的文件 " + staged_path + " 未保持打开");
    struct stat staged {};
    if (::lstat(staged_path.c_str(), &staged) != 0) return fail(errno_text(staged_path));
    if (!S_ISREG(staged.st_mode) || !same_file(staged, kept))
        return fail(staged_path + " 已不是校验过的文件（校验后被替换或移走），未替换任何文件");
    if (auto possible = check_swap_possible(disk_path); !possible) return std::unexpected(possible.error());

    const SetAside set_aside = rename_file_with_old_suffix(disk_path, console);
    if (!set_aside) return fail("无法将 " + disk_path + " 重命名为 .old：" + set_aside.error().message);
    if (!*set_aside) return fail("未能将 " + disk_path + " 重命名为 .old");
    const std::string& old_path = **set_aside;
    const std::string restore_hint = "；原始磁盘文件在 " + old_path + "，可用 vm-reimage --restore 放回";

    if (rename_no_replace(staged_path, disk_path) != 0)
        return fail(errno_text("无法将 " + staged_path + " 重命名为 " + disk_path) + restore_hint);
    // A file slipped in between the look and the rename must not stay where the domain boots.
    struct stat placed {};
    if (::lstat(disk_path.c_str(), &placed) != 0 || !same_file(placed, kept)) {
        const bool moved_back = rename_no_replace(disk_path, staged_path) == 0;
        return fail(staged_path + " 在重命名前被替换，移到 " + disk_path + " 的不是校验过的文件" +
                    (moved_back ? "，已将它移回 " + staged_path : "，且无法将它移走") + restore_hint);
    }
    console.plain("文件已重命名为：" + disk_path);
    if (auto synced = sync_parent_directory(disk_path); !synced)
        return fail(synced.error().message + "；原始磁盘文件在 " + old_path);
    return old_path;
}

}  // namespace vmr
