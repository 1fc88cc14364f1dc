// Local stream sockets addressed by a file-system path.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

// A new AF_UNIX stream socket descriptor with close-on-exec set; -1 with
// `ec` set on failure.
int nb_new_local_socket_descriptor(boost::system::error_code& ec);
void nb_close_descriptor(int fd) noexcept;

// sun_path holds 108 bytes: at most 107 of path and the terminating zero.
constexpr std::size_t nb_max_local_socket_path = 107;

// The endpoint of a socket path. Throws boost::system::system_error
// (ENAMETOOLONG) for a path longer than nb_max_local_socket_path bytes.
boost::asio::local::stream_protocol::endpoint nb_local_endpoint(boost::filesystem::path const& path);

// Opens `socket` (a local stream socket or acceptor) on a new descriptor that
// is closed on exec; on failure `ec` is set and nothing stays open.
template <class Socket>
void nb_open_local_socket(Socket& socket, boost::system::error_code& ec)
{
    int const fd = nb_new_local_socket_descriptor(ec);
    if (fd < 0)
        return;
    socket.assign(boost::asio::local::stream_protocol(), fd, ec);
    if (ec)
        nb_close_descriptor(fd);
}

// Sets close-on-exec on a descriptor that was made without it (an accepted
// connection); false with errno set on failure.
bool nb_set_close_on_exec(int fd) noexcept;

// Opens a stream socket and connects it synchronously to the path. Throws as
// nb_local_endpoint before anything is opened, and
// boost::filesystem::filesystem_error ("connect", the path) when the socket
// cannot be opened or connected; no socket stays open then.
std::shared_ptr<boost::asio::local::stream_protocol::socket>
nb_connect_local_socket(boost::asio::io_context& io, boost::filesystem::path const& path);
