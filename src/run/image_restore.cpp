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

// By the entry itself: a symbolic link named .old would make the disk whatever it points at,
// another domain's image, say.
bool is_regular_file_itself(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<> move(const std::string& from, const std::string& to) {
    if (rename_no_replace(from, to) != 0) return fail(errno_text("无法将 " + from + " 重命名为 " + to));
    return {};
}

// Adds to a failure what a step taken to undo it could not do.
Failure with_undo(Failure failure, const Result<>& undone) {
    if (!undone) failure.message += "；" + undone.error().message;
    return failure;
}

}  // namespace

Result<> put_back_set_aside_image(const std::string& disk_path, LineOutput& console) {
    const std::string old_path = set_aside_path(disk_path);
    const PartialMark mark(disk_path);

    if (!is_regular_file_itself(old_path)) return fail(old_path + " 不存在或不是普通文件，没有可恢复的原始磁盘文件");
    const bool something_there = exists(disk_path);
    const bool ours = something_there && mark.read().has_value();
    // Whatever lies at the disk path moves out of the way first and is dropped only once the
    // image is back, so that a put-back that cannot finish can be undone and the disk path is
    // never left empty. Our own download is dropped; anything else is kept.
    const std::string aside_path = disk_path + (ours ? ".removing" : ".failed");
    if (something_there && exists(aside_path))
        return fail(aside_path + " 已存在，无法保留 " + disk_path + " 处的文件");

    if (something_there) {
        if (auto moved = move(disk_path, aside_path); !moved) return moved;
    }
    const auto move_back_aside = [&]() -> Result<> { return something_there ? move(aside_path, disk_path) : Result<>{}; };
    if (auto back = move(old_path, disk_path); !back) return std::unexpected(with_undo(back.error(), move_back_aside()));
    // A mark left beside the old image would have the next run continue it as a download. A mark
    // without its file (a download that never wrote a byte) goes as well.
    if (auto dropped = mark.remove(); !dropped) {
        auto undone = move(disk_path, old_path);
        if (undone) undone = move_back_aside();
        return std::unexpected(with_undo(dropped.error(), undone));
    }

    if (ours) {
        if (::unlink(aside_path.c_str()) == 0) {
            console.plain("已删除未完成的下载文件：" + disk_path);
        } else {
            // The image is back all the same; what is left is only a file to delete by hand.
            console.plain(errno_text("无法删除未完成的下载文件 " + aside_path));
        }
    } else if (something_there) {
        console.plain("文件已重命名为：" + aside_path);
    }
    console.plain("文件已重命名为：" + disk_path);
    return sync_parent_directory(disk_path);
}

}  // namespace vmr
