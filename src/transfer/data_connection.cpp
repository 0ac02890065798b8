#include "transfer/data_connection.hpp"

namespace vmr {

size_t DataConnection::receive(void* buffer, size_t size, int timeout_seconds) {
    if (!tls_) return socket_.receive(buffer, size, timeout_seconds);
    if (ended_) return 0;
    char* bytes = static_cast<char*>(buffer);
    size_t got = tls_->read(bytes, size, timeout_seconds);
    // One TLS read gives one record of at most 16 KiB. What has arrived beyond it is taken in
    // too, as a plain receive takes all the kernel holds: the caller writes, hashes and shows
    // progress once per receive, not once per record.
    while (got > 0 && got < size) {
        const auto more = tls_->read_ready(bytes + got, size - got);
        if (!more) break;
        if (*more == 0) {
            ended_ = true;
            break;
        }
        got += *more;
    }
    return got;
}

void DataConnection::close() {
    if (tls_) tls_->notify_close();
    tls_.reset();
    socket_.close();
}

}  // namespace vmr
