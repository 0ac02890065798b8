#include "run/image_judgement.hpp"

#include <span>

#include "base/visible_text.hpp"
#include "image/image_fitness.hpp"

namespace vmr {
namespace {

// The format the domain reads its disk in: libvirt reads a disk whose driver names none as raw.
std::string format_read(const std::string& declared_format) {
    return declared_format.empty() ? std::string("raw") : visible_controls(declared_format);
}

}  // namespace

Result<std::string> judge_image_head(const std::string& head, std::uint64_t file_size,
                                     const std::string& declared_format) {
    return judge_image(std::as_bytes(std::span(head)), file_size, declared_format);
}

std::string fit_image_line(const std::string& what, const std::string& found, const std::string& vm_name,
                           const std::string& declared_format) {
    return what + " 为 " + found + "，虚拟机 " + visible_controls(vm_name) + " 按 " + format_read(declared_format) +
           " 格式读取它的 vda 磁盘，可以启动";
}

std::string unfit_image_line(const std::string& what, const std::string& vm_name, const std::string& why) {
    return what + " 不能在虚拟机 " + visible_controls(vm_name) + " 中启动：" + why;
}

}  // namespace vmr
