/*
 * Wraps a framed connection so that a test can exchange protobuf messages with the daemon's client
 * socket. Both constructors end by giving a descriptor to frames_, which then carries all traffic:
 * send() frames a message, receive() takes one frame body and parses it. The free functions build
 * requests and make a round trip that shows the link is served.
 */
#include "common/client_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

client_peer_t::client_peer_t(std::string const& path)
{
    frames_.skip_stats = false;
    frames_.link_name = "client connection";
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is never written, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    // Reached after a failed connect as well, since ADD_FAILURE does not return: the test goes on
    // with an unconnected descriptor.
    frames_.reset(fd);
}

client_peer_t::client_peer_t(int fd)
{
    frames_.skip_stats = false;
    frames_.link_name = "client connection";
    frames_.reset(fd);
}

void client_peer_t::send(px::ClientMessage const& message)
{
    send_raw(px_frame_of(message));
}

testing::AssertionResult client_peer_t::receive(px::ServerMessage& message, int timeout_ms)
{
    std::string body;
    auto r = frames_.receive_raw(body, timeout_ms);
    if (!r)
        return r;
    if (!message.ParseFromString(body))
        return testing::AssertionFailure() << "the daemon sent a client message that does not parse";
    return testing::AssertionSuccess();
}

px::ClientMessage px_client_message(px::ClientMessage::ClientMessageTag tag)
{
    px::ClientMessage m;
    m.set_tag(tag);
    return m;
}

px::ClientMessage px_quarantine_op_message(std::uint32_t serial, qm::QEntryAction action, std::int64_t file_id,
                                           std::string const& to)
{
    px::ClientMessage m = px_client_message(px::ClientMessage::QUARANTINE_OP_REQUEST);
    m.set_serial(serial);
    m.set_q_op(action);
    m.set_file_id(file_id);
    // An empty `to` leaves the field unset, which the receiver can tell from a path set to "".
    if (!to.empty())
        m.set_restore_path(to);
    return m;
}

testing::AssertionResult px_served(client_peer_t& client)
{
    client.send(px_client_message(px::ClientMessage::UNSUBSCRIBE_FROM_THREATS));
    px::ServerMessage answer;
    auto r = client.receive(answer);
    // The tag is looked at only when a message arrived; otherwise the receive failure is returned
    // as it is.
    if (r && answer.tag() != px::ServerMessage::THREATS_ALARM)
        return testing::AssertionFailure() << "unexpected answer " << answer.ShortDebugString();
    return r;
}
