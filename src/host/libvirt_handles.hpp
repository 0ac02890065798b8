#pragma once

#include <memory>
#include <string>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include "base/locale_text.hpp"
#include "base/result.hpp"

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

// A domain and the read-write connection it was looked up on, in the order that frees the domain
// first. A domain that could not be looked up leaves `domain` empty: each caller words that its
// own way, and one of them goes on when no domain has the name.
struct OpenDomain {
    LibvirtConnection connection;
    LibvirtDomain domain;
    bool missing = false;      // the lookup failed because no domain has that name
    std::string lookup_error;  // the library's words for why the lookup failed
};

// Fails only when no connection could be had. The lookup's error is kept in the value because the
// library forgets it at the next call, the connection's close among them.
inline Result<OpenDomain> open_domain(const std::string& uri, const std::string& name) {
    OpenDomain opened;
    opened.connection = open_connection(uri);
    if (!opened.connection) return fail("无法连接到libvirt守护进程");
    opened.domain = lookup_domain(opened.connection, name);
    if (!opened.domain) {
        const virError* error = virGetLastError();
        opened.missing = error && error->code == VIR_ERR_NO_DOMAIN;
        opened.lookup_error = last_libvirt_error("virDomainLookupByName() failed");
    }
    return opened;
}

}  // namespace vmr
