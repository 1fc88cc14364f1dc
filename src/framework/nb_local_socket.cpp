#include "framework/nb_local_socket.h"

#include <cerrno>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

using boost::asio::local::stream_protocol;

stream_protocol::endpoint nb_local_endpoint(boost::filesystem::path const& path)
{
    if (path.native().size() > nb_max_local_socket_path)
        throw boost::system::system_error(
            boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
    return stream_protocol::endpoint(path.native());
}

std::shared_ptr<stream_protocol::socket> nb_connect_local_socket(boost::asio::io_context& io,
                                                                 boost::filesystem::path const& path)
{
    stream_protocol::endpoint const endpoint = nb_local_endpoint(path);

    auto socket = std::make_shared<stream_protocol::socket>(io);
    boost::system::error_code ec;
    socket->open(stream_protocol(), ec);
    if (!ec)
        socket->connect(endpoint, ec);
    if (ec) {
        boost::system::error_code ignored;
        socket->close(ignored);
        throw boost::filesystem::filesystem_error("connect", path, ec);
    }
    return socket;
}
