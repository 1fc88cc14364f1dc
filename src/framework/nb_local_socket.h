// Local stream sockets addressed by a file-system path.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/path.hpp>

// sun_path holds 108 bytes: at most 107 of path and the terminating zero.
constexpr std::size_t nb_max_local_socket_path = 107;

// The endpoint of a socket path. Throws boost::system::system_error
// (ENAMETOOLONG) for a path longer than nb_max_local_socket_path bytes.
boost::asio::local::stream_protocol::endpoint nb_local_endpoint(boost::filesystem::path const& path);

// Opens a stream socket and connects it synchronously to the path. Throws as
// nb_local_endpoint before anything is opened, and
// boost::filesystem::filesystem_error ("connect", the path) when the socket
// cannot be opened or connected; no socket stays open then.
std::shared_ptr<boost::asio::local::stream_protocol::socket>
nb_connect_local_socket(boost::asio::io_context& io, boost::filesystem::path const& path);
