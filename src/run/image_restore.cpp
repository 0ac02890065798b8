#include "run/image_restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.hpp"
#include "base/error_text.hpp"
#include "base/rename_no_replace.hpp"
#include "host/set_aside.hpp"
#include "transfer/partial_mark.hpp"

namespace vmr {
namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

Result<> move(const std::string& from, const std::string& to, LineOutput& console) {
    if (rename_no_replace(from, to) != 0) return fail(errno_text("无法将 " + from + " 重命名为 " + to));
    console.plain("文件已重命名为：" + to);
    return {};
}

}  // namespace

Result<> put_back_set_aside_image(const std::string& disk_path, LineOutput& console) {
    const std::string old_path = set_aside_path(disk_path);
    const std::string failed_path = disk_path + ".failed";
    const PartialMark mark(disk_path);

    struct stat old_info {};
    if (::stat(old_path.c_str(), &old_info) != 0 || !S_ISREG(old_info.st_mode))
        return fail(old_path + " 不存在或不是普通文件，没有可恢复的原始磁盘文件");
    const bool something_there = exists(disk_path);
    const bool ours = something_there && mark.read().has_value();
    if (something_there && !ours && exists(failed_path))
        return fail(failed_path + " 已存在，无法保留 " + disk_path + " 处的文件");

    if (ours) {
        if (::unlink(disk_path.c_str()) != 0) return fail(errno_text("无法删除 " + disk_path));
        console.plain("已删除未完成的下载文件：" + disk_path);
    } else if (something_there) {
        if (auto kept = move(disk_path, failed_path, console); !kept) return kept;
    }
    // A mark without its file (a download that never wrote a byte) is dropped as well.
    if (auto dropped = mark.remove(); !dropped) return dropped;
    if (auto back = move(old_path, disk_path, console); !back) return back;
    return sync_parent_directory(disk_path);
}

}  // namespace vmr
