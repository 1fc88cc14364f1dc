/*
 * Connects to a local socket, decodes each incoming frame for one callback and reports an
 * unplanned loss to another. Unparsable frames and link errors both go through lose(), which
 * closes the link with end() before it reports. Both share ended_: once it is set, late messages
 * and errors are dropped, so a loss is reported at most once and never after a planned end().
 */
#include "client_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_local_socket.h"

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// The process at the other end of the connected socket `fd` as a pidfd:
// the one the kernel keeps with the connection where it offers it, else one
// opened by the pid it names.
px_fd_t peer_process_of(int fd)
{
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        return px_fd_t(pidfd);
    }
    struct ucred peer {};
    // getsockopt overwrites size, so it is set anew; a leftover 4 would cut the ucred off after
    // its pid.
    size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
        return px_fd_t();
    // A process already gone makes the call return -1, which is passed on as the descriptor.
    return px_fd_t(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
}

}  // namespace

px_fd_t client_link_t::peer_process() const
{
    return peer_process_of(socket->native_handle());
}

std::shared_ptr<client_link_t> client_link_t::connect(boost::asio::io_context& io, std::string const& path,
                                                      on_answer_t on_answer, on_lost_t on_lost)
{
    // The private constructor rules out make_shared. A shared_ptr must own the link before reading
    // starts, because shared_link() relies on shared_from_this().
    std::shared_ptr<client_link_t> link(new client_link_t(std::move(on_answer), std::move(on_lost)));
    link->socket = nb_connect_local_socket(io, path);
    link->async_read_message();
    return link;
}

client_link_t::client_link_t(on_answer_t on_answer, on_lost_t on_lost)
    : nb_ipc_link_t(nb_ipc_max_message_size), on_answer_(std::move(on_answer)), on_lost_(std::move(on_lost))
{
}

void client_link_t::end()
{
    if (ended_)
        return;
    // Set before close(), so that an error arising from the closing is not reported as a loss.
    ended_ = true;
    try {
        close();
    } catch (std::exception const&) {
        // Nothing more is read or written either way.
    }
}

void client_link_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    if (ended_)
        return;
    px::ServerMessage message;
    if (!message.ParseFromZeroCopyStream(&input)) {
        lose("protocol error: " + qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT).message());
        return;
    }
    on_answer_(message);
}

void client_link_t::on_error(boost::system::error_code const& ec)
{
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset
        || ec == boost::asio::error::broken_pipe)
        lose("the daemon closed the connection");
    else
        lose("protocol error: " + ec.message());
}

void client_link_t::lose(std::string const& text)
{
    if (ended_)
        return;
    // Ended first, so a callback that itself calls end() returns at once.
    end();
    on_lost_(text);
}
