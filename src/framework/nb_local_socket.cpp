/*
 * Creates close-on-exec Unix stream sockets and connects them by path, checking the path length
 * first, then opening, then connecting, and turning failures into exceptions that carry the system
 * error.
 */
#include "framework/nb_local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"

using boost::asio::local::stream_protocol;

int nb_new_local_socket_descriptor(boost::system::error_code& ec)
{
    // Setting the flag in the call itself leaves no moment when another thread's fork and exec
    // could inherit the descriptor.
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ec = nb_errno_code(errno);
    return fd;
}

void nb_close_descriptor(int fd) noexcept
{
    ::close(fd);
}

bool nb_set_close_on_exec(int fd) noexcept
{
    // F_SETFD replaces the whole flag set, so the current flags are read first and kept.
    int const flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

stream_protocol::endpoint nb_local_endpoint(boost::filesystem::path const& path)
{
    // Counted in bytes, not characters: 107 passes, 108 throws.
    if (path.native().size() > nb_max_local_socket_path)
        throw boost::system::system_error(nb_errno_code(ENAMETOOLONG));
    return stream_protocol::endpoint(path.native());
}

std::shared_ptr<stream_protocol::socket> nb_connect_local_socket(boost::asio::io_context& io,
                                                                 boost::filesystem::path const& path)
{
    stream_protocol::endpoint const endpoint = nb_local_endpoint(path);

    auto socket = std::make_shared<stream_protocol::socket>(io);
    boost::system::error_code ec;
    nb_open_local_socket(*socket, ec);
    // Asio's connect would itself open a closed socket, without close-on-exec, so it must not run
    // after a failed open.
    if (!ec)
        socket->connect(endpoint, ec);
    if (ec) {
        // A separate code keeps close from overwriting the error to be thrown.
        boost::system::error_code ignored;
        socket->close(ignored);
        throw boost::filesystem::filesystem_error("connect", path, ec);
    }
    return socket;
}
