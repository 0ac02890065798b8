#pragma once

#include <memory>
#include <string>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "base/locale_text.hpp"

namespace vmr {

struct CloseConnection {
    void operator()(virConnectPtr connection) const { virConnectClose(connection); }
};
struct FreeDomain {
    void operator()(virDomainPtr domain) const { virDomainFree(domain); }
};

// One hypervisor connection, closed when the owner goes.
using LibvirtConnection = std::unique_ptr<virConnect, CloseConnection>;
// One domain handle, freed when the owner goes. Declare it after the connection it came from, so
// that it is released first.
using LibvirtDomain = std::unique_ptr<virDomain, FreeDomain>;

// Read-write connection; empty when the library gave none.
inline LibvirtConnection open_connection(const std::string& uri) { return LibvirtConnection(virConnectOpen(uri.c_str())); }

inline LibvirtDomain lookup_domain(const LibvirtConnection& connection, const std::string& name) {
    return LibvirtDomain(virDomainLookupByName(connection.get(), name.c_str()));
}

// The message of the calling thread's last libvirt error (translated into the locale's encoding
// by the library, held here in UTF-8), or `fallback` when none is recorded.
inline std::string last_libvirt_error(const std::string& fallback) {
    const virError* error = virGetLastError();
    return error && error->message ? from_locale_encoding(error->message) : fallback;
}

// True when the last failure was the library saying that no domain has that name.
inline bool last_error_is_missing_domain() {
    const virError* error = virGetLastError();
    return error && error->code == VIR_ERR_NO_DOMAIN;
}

}  // namespace vmr
