/*
 * Turns a domain's libvirt XML into the path of the image behind its "vda" disk. Both lookups
 * fetch a description, pass it to find_vda_file, which works on the text alone, and word its
 * outcome as a Result. They differ in which definition they read, and in that only the one for the
 * current description prints failures and returns the declared format.
 */
#include "host/disk_locator.hpp"

#include <pugixml.hpp>

#include "base/shown_failure.hpp"
#include "host/domain_description.hpp"

namespace vmr {

VdaLookup find_vda_file(std::string_view description) {
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_buffer(description.data(), description.size());
    if (!parsed) {
        return {VdaLookup::Outcome::unparsable,
                std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset)};
    }
    const pugi::xml_node root = document.document_element();
    for (const pugi::xml_node devices : root.children("devices")) {
        for (const pugi::xml_node disk : devices.children("disk")) {
            const pugi::xml_attribute dev = disk.child("target").attribute("dev");
            // The whole name must match: "vda1" or "sda" is passed over, as is a disk without a
            // target.
            if (!dev || std::string_view(dev.value()) != "vda") continue;
            const pugi::xml_attribute file = disk.child("source").attribute("file");
            // The first vda disk settles the answer. A disk with no source element ends here too,
            // because pugixml gives a null attribute for a null node.
            if (!file) return {VdaLookup::Outcome::not_a_file, {}};
            // A missing driver or type needs no check: value() of a null attribute is "".
            return {VdaLookup::Outcome::file, file.value(), disk.child("driver").attribute("type").value()};
        }
    }
    return {VdaLookup::Outcome::no_vda_disk, {}};
}

Result<VdaDisk> get_vda_disk_path(const std::string& vm_name, const std::string& hypervisor_uri,
                                  LineOutput& console) {
    const auto description = read_domain_description(vm_name, hypervisor_uri);
    if (!description) return fail_shown(console, description.error().message);

    VdaLookup lookup = find_vda_file(*description);
    switch (lookup.outcome) {
        case VdaLookup::Outcome::file:
            return VdaDisk{std::move(lookup.text), std::move(lookup.declared_format)};
        case VdaLookup::Outcome::not_a_file:
            // No line: the run shows the missing path in its own.
            return fail("虚拟机 " + vm_name + " 的vda磁盘不是文件");
        case VdaLookup::Outcome::no_vda_disk:
            return fail_shown(console, "未找到vda磁盘");
        case VdaLookup::Outcome::unparsable:
            return fail_shown(console, "无法解析虚拟机 " + vm_name + " 的描述：" + lookup.text);
    }
    // Reached only if outcome holds none of the enumerators. With no default above, a compiler can
    // warn when a new one is left unhandled.
    return fail("无法解析虚拟机 " + vm_name + " 的描述");
}

Result<std::string> get_next_boot_vda_disk_path(const std::string& vm_name, const std::string& hypervisor_uri) {
    const auto description = read_next_boot_description(vm_name, hypervisor_uri);
    if (!description) return std::unexpected(description.error());
    VdaLookup lookup = find_vda_file(*description);
    switch (lookup.outcome) {
        case VdaLookup::Outcome::file: return std::move(lookup.text);
        case VdaLookup::Outcome::not_a_file: return fail("vda 磁盘不是文件");
        case VdaLookup::Outcome::no_vda_disk: return fail("未找到vda磁盘");
        case VdaLookup::Outcome::unparsable: return fail("无法解析虚拟机 " + vm_name + " 的描述：" + lookup.text);
    }
    return fail("无法解析虚拟机 " + vm_name + " 的描述");
}

}  // namespace vmr
