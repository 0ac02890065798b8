#pragma once

#include <string>
#include <utility>

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

namespace vmr {

// One hypervisor connection, closed when the object goes.
class LibvirtConnection {
public:
    // Read-write connection; empty (false) when the library gave none.
    static LibvirtConnection open(const std::string& uri) { return LibvirtConnection(virConnectOpen(uri.c_str())); }

    LibvirtConnection(LibvirtConnection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    LibvirtConnection& operator=(LibvirtConnection&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    LibvirtConnection(const LibvirtConnection&) = delete;
    LibvirtConnection& operator=(const LibvirtConnection&) = delete;
    ~LibvirtConnection() { reset(); }

    explicit operator bool() const { return handle_ != nullptr; }
    virConnectPtr get() const { return handle_; }

private:
    explicit LibvirtConnection(virConnectPtr handle) : handle_(handle) {}
    void reset() {
        if (handle_) virConnectClose(std::exchange(handle_, nullptr));
    }

    virConnectPtr handle_ = nullptr;
};

// One domain handle, freed when the object goes. Declare it after the connection it came
// from, so that it is released first.
class LibvirtDomain {
public:
    static LibvirtDomain lookup(const LibvirtConnection& connection, const std::string& name) {
        return LibvirtDomain(virDomainLookupByName(connection.get(), name.c_str()));
    }

    LibvirtDomain(LibvirtDomain&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    LibvirtDomain& operator=(LibvirtDomain&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    LibvirtDomain(const LibvirtDomain&) = delete;
    LibvirtDomain& operator=(const LibvirtDomain&) = delete;
    ~LibvirtDomain() { reset(); }

    explicit operator bool() const { return handle_ != nullptr; }
    virDomainPtr get() const { return handle_; }

private:
    explicit LibvirtDomain(virDomainPtr handle) : handle_(handle) {}
    void reset() {
        if (handle_) virDomainFree(std::exchange(handle_, nullptr));
    }

    virDomainPtr handle_ = nullptr;
};

// The message of the calling thread's last libvirt error, or `fallback` when none is recorded.
inline std::string last_libvirt_error(const std::string& fallback) {
    const virError* error = virGetLastError();
    return error && error->message ? std::string(error->message) : fallback;
}

// True when the last failure was the library saying that no domain has that name.
inline bool last_error_is_missing_domain() {
    const virError* error = virGetLastError();
    return error && error->code == VIR_ERR_NO_DOMAIN;
}

}  // namespace vmr
