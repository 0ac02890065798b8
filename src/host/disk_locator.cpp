#include "host/disk_locator.hpp"

#include <cstdlib>
#include <memory>

#include <pugixml.hpp>

#include "host/libvirt_handles.hpp"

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
            if (!dev || std::string_view(dev.value()) != "vda") continue;
            const pugi::xml_attribute file = disk.child("source").attribute("file");
            if (!file) return {VdaLookup::Outcome::not_a_file, {}};
            return {VdaLookup::Outcome::file, file.value()};
        }
    }
    return {VdaLookup::Outcome::no_vda_disk, {}};
}

std::optional<std::string> get_vda_disk_path(const std::string& vm_name, const std::string& hypervisor_uri,
                                             LineOutput& console) {
    const auto connection = open_connection(hypervisor_uri);
    if (!connection) {
        console.plain("无法连接到libvirt守护进程");
        return std::nullopt;
    }
    const auto domain = lookup_domain(connection, vm_name);
    if (!domain) {
        console.plain("无法找到虚拟机 " + vm_name);
        return std::nullopt;
    }

    const std::unique_ptr<char, decltype(&std::free)> description(virDomainGetXMLDesc(domain.get(), 0), &std::free);
    if (!description) {
        console.plain("无法读取虚拟机 " + vm_name + " 的描述：" + last_libvirt_error("virDomainGetXMLDesc() failed"));
        return std::nullopt;
    }

    VdaLookup lookup = find_vda_file(description.get());
    switch (lookup.outcome) {
        case VdaLookup::Outcome::file:
            return std::move(lookup.text);
        case VdaLookup::Outcome::not_a_file:
            return std::nullopt;
        case VdaLookup::Outcome::no_vda_disk:
            console.plain("未找到vda磁盘");
            return std::nullopt;
        case VdaLookup::Outcome::unparsable:
            console.plain("无法解析虚拟机 " + vm_name + " 的描述：" + lookup.text);
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vmr
