#include "peers/libvirt_test_node.hpp"

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vmr::test {

std::string write_test_node(const std::string& path, const std::vector<TestDomain>& domains) {
    if (path.empty() || path.front() != '/') throw std::invalid_argument("the node file needs an absolute path");
    std::string xml = "<node>\n";
    for (const auto& domain : domains) {
        xml += "  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>\n"
               "    <name>" + domain.name + "</name>\n"
               "    <memory>65536</memory>\n"
               "    <os><type>hvm</type></os>\n"
               "    <devices>" + domain.devices + "</devices>\n"
               "    <test:runstate>" + std::to_string(domain.runstate) + "</test:runstate>\n"
               "  </domain>\n";
    }
    xml += "</node>\n";
    write_file(path, xml);
    return "test://" + path;
}

}  // namespace vmr::test
