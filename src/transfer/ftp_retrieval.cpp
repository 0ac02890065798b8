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
    // pure-ftpd closes the transfer with a 150 that reports its speed before it answers ABOR.
    std::string first = session.read_reply();
    for (int preliminary = 0; reply_class(first) == '1' && preliminary < 2; ++preliminary) first = session.read_reply();
    // A transfer still running ends in 426 (vsftpd) or 451, then ABOR has its own class 2 answer.
    if (reply_class(first) == '4') {
        if (const std::string aborted = session.read_reply(); reply_class(aborted) != '2') throw FtpError(aborted);
        return;
    }
    if (reply_class(first) != '2') throw FtpError(first);
    // A 2xx first is either ABOR's answer (pure-ftpd's 226), or the end of a transfer that was all
    // sent already, with ABOR's 225 or 226 still to come: NOOP's reply tells the two apart.
    session.send_without_reply("NOOP");
    std::string next = session.read_reply();
    if (next.starts_with("225") || next.starts_with("226")) next = session.read_reply();
    if (reply_class(next) != '2') throw FtpError(next);
}

}  // namespace vmr
