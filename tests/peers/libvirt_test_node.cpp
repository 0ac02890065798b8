/*
 * Builds domain XML for libvirt's test driver and drives that driver through the C API. One path
 * writes a node file and hands back a URI for the caller to open. The other works on a connection
 * the object opens in its constructor: each method looks the domain up by name, makes its libvirt
 * call and turns failure into an exception through require. The two queries report false instead
 * of throwing.
 */
#include "peers/libvirt_test_node.hpp"

#include <stdexcept>
#include <string>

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

namespace {

std::string domain_xml(const std::string& name, const std::string& disk, const std::string& uuid = "") {
    return "<domain type='test'><name>" + name + "</name>" + (uuid.empty() ? "" : "<uuid>" + uuid + "</uuid>") +
           "<memory>65536</memory><os><type>hvm</type></os><devices>"
           "<disk type='file' device='disk'><source file='" + disk + "'/><target dev='vda'/></disk></devices></domain>";
}

void require(bool done, const std::string& what) {
    // The libvirt error is read here, after the checked call, so no other libvirt call should come
    // between that call and require: it could replace the error.
    if (!done) throw std::runtime_error(what + ": " + last_libvirt_error("failed"));
}

}  // namespace

SharedTestDriver::SharedTestDriver() : connection_(open_connection(kUri)) {
    require(static_cast<bool>(connection_), std::string("cannot open ") + kUri);
}

void SharedTestDriver::define(const std::string& name, const std::string& disk) {
    // A new definition of a known domain must keep its identity.
    std::string uuid;
    // For an unknown name uuid stays empty, domain_xml leaves the element out and libvirt picks
    // one. For a known name, the same name with another uuid would be refused as a clash.
    if (const LibvirtDomain known = lookup_domain(connection_, name)) {
        char text[VIR_UUID_STRING_BUFLEN] = {};
        require(virDomainGetUUIDString(known.get(), text) == 0, "cannot read the uuid of " + name);
        uuid = text;
    }
    const LibvirtDomain domain(virDomainDefineXML(connection_.get(), domain_xml(name, disk, uuid).c_str()));
    require(static_cast<bool>(domain), "cannot define " + name);
}

void SharedTestDriver::create_transient(const std::string& name, const std::string& disk) {
    const LibvirtDomain domain(virDomainCreateXML(connection_.get(), domain_xml(name, disk).c_str(), 0));
    require(static_cast<bool>(domain), "cannot create " + name);
}

void SharedTestDriver::start(const std::string& name) {
    const LibvirtDomain domain = lookup_domain(connection_, name);
    // The handle is tested first, so an unknown domain fails here without a null pointer reaching
    // virDomainCreate.
    require(domain && virDomainCreate(domain.get()) == 0, "cannot start " + name);
}

bool SharedTestDriver::exists(const std::string& name) const { return static_cast<bool>(lookup_domain(connection_, name)); }

bool SharedTestDriver::running(const std::string& name) const {
    const LibvirtDomain domain = lookup_domain(connection_, name);
    // virDomainIsActive gives 1, 0 or -1; comparing with 1 makes an error count as not running.
    return domain && virDomainIsActive(domain.get()) == 1;
}

}  // namespace vmr::test
