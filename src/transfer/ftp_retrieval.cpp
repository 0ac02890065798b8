#include "transfer/ftp_retrieval.hpp"

#include "transfer/ftp_replies.hpp"
#include "transfer/socket.hpp"

namespace vmr {
namespace {

DataConnection open_data_connection(FtpsSession& session) {
    const int port = session.address_family() == AF_INET6 ? parse_epsv_port(session.SendCommand("EPSV"))
                                                          : parse_pasv_port(session.SendCommand("PASV"));
    return DataConnection(Socket::connect_peer(session.peer_address(), port, session.timeout_seconds()));
}

}  // namespace

std::uint64_t request_size(FtpsSession& session, const std::string& name) {
    return parse_size_reply(session.SendCommand("SIZE " + name));
}

DataConnection start_retrieval(FtpsSession& session, const std::string& name, std::uint64_t offset,
                               bool protect_data) {
    session.SendCompletionCommand("TYPE I");
    DataConnection data = open_data_connection(session);
    session.SendCommand("REST " + std::to_string(offset));
    std::string reply = session.SendCommand("RETR " + name);
    // A 2xx to RETR is followed by the reply that says whether the transfer begins.
    if (reply.starts_with('2')) reply = session.read_reply();
    if (!reply.starts_with('1')) throw reply_refused(reply);
    if (protect_data) data.protect(session.SecureDataConnection(data.fd()));
    return data;
}

void end_retrieval(FtpsSession& session, DataConnection& data, bool protect_data) {
    // Over TLS the close_notify goes first: a server may wait for it before it confirms the
    // transfer, and would never answer the NOOP otherwise. A plain connection is closed once the
    // transfer has been confirmed, as the command order has it.
    if (protect_data) data.close();

    // The NOOP's one reply is the end-of-transfer reply to RETR; the reply to NOOP comes after it.
    session.SendCompletionCommand("NOOP");
    session.ReadCompletionReply();
    data.close();
}

}  // namespace vmr
