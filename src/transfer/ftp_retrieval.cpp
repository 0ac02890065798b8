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
    try {
        return parse_size_reply(session.SendCommand("SIZE " + name));
    } catch (const FtpError& refused) {
        // Some servers give no size in ASCII mode, which is their default type: asked again in
        // binary, they answer. Any other refusal is the server's last word.
        const std::string_view reply = refused.what();
        if (!reply.starts_with("550") && !reply.starts_with("501") && !reply.starts_with("504")) throw;
    }
    session.SendCompletionCommand("TYPE I");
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

void end_retrieval(FtpsSession& session, DataConnection& data) {
    // The connection is closed first, over TLS with its close_notify: its end has been read, and a
    // server may wait for the client's close before it confirms the transfer (under TLS it would
    // never answer the NOOP; in the clear it lingers for seconds before it does).
    data.close();

    // The NOOP's one reply is the end-of-transfer reply to RETR; the reply to NOOP comes after it.
    session.SendCompletionCommand("NOOP");
    session.ReadCompletionReply();
}

void abort_retrieval(FtpsSession& session, DataConnection& data) {
    // Closed first, so that a server busy writing fails at once, rather than wait for the Telnet
    // signals that cannot pass through TLS, and then hears ABOR.
    data.close();
    session.send_without_reply("ABOR");
    // Servers end an aborted transfer in replies of their own number and order: pure-ftpd a 150
    // with its speed and a 226; vsftpd 426 and 225; ProFTPD 426 for the closed connection, and
    // 426 and 226 again when ABOR finds the transfer still running; any of them a 226 when all was
    // sent already. NOOP's 200 marks where they end, whatever came before it.
    session.send_without_reply("NOOP");
    constexpr int kMostReplies = 8;
    for (int replies = 0; replies < kMostReplies; ++replies) {
        const std::string reply = session.read_reply();
        if (reply.starts_with("200")) return;
        const char kind = reply_class(reply);
        if (kind != '1' && kind != '2' && kind != '4') throw FtpError(reply);
    }
    throw FtpError("no answer to NOOP after " + std::to_string(kMostReplies) + " replies to the aborted transfer");
}

}  // namespace vmr
