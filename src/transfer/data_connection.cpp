#include "transfer/data_connection.hpp"

namespace vmr {

size_t DataConnection::receive(void* buffer, size_t size, int timeout_seconds) {
    return tls_ ? tls_->read(buffer, size, timeout_seconds) : socket_.receive(buffer, size, timeout_seconds);
}

void DataConnection::close() {
    if (tls_) tls_->notify_close();
    tls_.reset();
    socket_.close();
}

}  // namespace vmr
