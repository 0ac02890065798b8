#pragma once

#include <cstdint>
#include <string>

#include "transfer/data_connection.hpp"
#include "transfer/ftps_session.hpp"

namespace vmr {

// The FTP commands of a download on a logged-in session, in the order the server is spoken to.
// Each throws FtpError (or the error of the connection) when the server does not answer as the
// download needs.

// SIZE of the bare name, sent before TYPE I so that the server answers under its default type;
// refused there (550, 501, 504), asked again after TYPE I.
std::uint64_t request_size(FtpsSession& session, const std::string& name);

// TYPE I, the passive data connection (PASV, or EPSV over IPv6, always to the control peer),
// REST `offset` and RETR, answered with class 1; then the data connection's TLS when
// `protect_data`, which the server starts once it has said that the transfer begins.
DataConnection start_retrieval(FtpsSession& session, const std::string& name, std::uint64_t offset,
                               bool protect_data);

// Closes the data connection and takes the end-of-transfer reply and the reply to NOOP, in the
// order the server needs.
void end_retrieval(FtpsSession& session, DataConnection& data);

// Ends a retrieval that is still sending, with the data connection closed and ABOR, taking every
// reply the server gives for the transfer and for ABOR.
void abort_retrieval(FtpsSession& session, DataConnection& data);

}  // namespace vmr
