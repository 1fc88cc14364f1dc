// What the stand-in servers in tools/ share: the command line, the journal of
// received messages and the listening loop. Header-only: every tool is built
// on its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/program_options.hpp>
#include <google/protobuf/message.h>

#include "common/one_line.h"

// Parses the command line into the variables of `options` and calls `then`
// with the variables map, for what the values decide (it throws
// std::exception on a bad one). An exit status when the server is done: 0
// after printing the options and `epilogue` for --help, 2 after a line "<name>: <reason>" on
// standard error (and the accepted options, for a bad command line); none
// when it goes on.
template <class Then>
std::optional<int> stand_in_parse_options(std::string const& name,
                                          boost::program_options::options_description const& options, int argc,
                                          char** argv, Then then, char const* epilogue = "")
{
    namespace po = boost::program_options;
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        if (vm.count("help")) {
            std::cout << options << epilogue;
            return 0;
        }
        po::notify(vm);
        then(vm);
    } catch (po::error const& e) {
        std::cerr << name << ": " << e.what() << "; accepted:\n" << options;
        return 2;
    } catch (std::exception const& e) {
        std::cerr << name << ": " << e.what() << "\n";
        return 2;
    }
    return std::nullopt;
}

// Every received message, one line each: the connection number, a tab, and
// the message in single-line protobuf text format.
class stand_in_journal_t
{
public:
    stand_in_journal_t() = default;
    ~stand_in_journal_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    stand_in_journal_t(stand_in_journal_t const&) = delete;
    stand_in_journal_t& operator=(stand_in_journal_t const&) = delete;

    // Opens the file for appending. False, after a line
    // "<name>: journal: <reason>: <path>" on standard error, when it cannot.
    bool open(std::string const& name, std::string const& path)
    {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            return true;
        std::cerr << name << ": journal: " << std::strerror(errno) << ": " << path << "\n";
        return false;
    }

    bool is_open() const { return fd_ >= 0; }

    // Nothing when no journal was opened.
    void write(unsigned connection, google::protobuf::Message const& message)
    {
        if (fd_ < 0)
            return;
        std::string line = std::to_string(connection) + "\t" + one_line(message) + "\n";
        // One write per line on an O_APPEND descriptor: a reader never sees half a line.
        char const* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_ = -1;
};

// Calls `fn` now when `delay_ms` is 0, else from a timer that long from now.
template <class Fn>
void stand_in_after(boost::asio::io_context& io, unsigned delay_ms, Fn fn)
{
    if (delay_ms == 0) {
        fn();
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(io);
    timer->expires_after(std::chrono::milliseconds(delay_ms));
    timer->async_wait([timer, fn](boost::system::error_code const&) { fn(); });
}

// Accepts connections until the acceptor is closed and hands each socket to
// `on_accept`; a failed accept is reported as "<name>: accept: <reason>".
template <class OnAccept>
void stand_in_accept(std::string const& name, boost::asio::local::stream_protocol::acceptor& acceptor,
                     OnAccept on_accept)
{
    using boost::asio::local::stream_protocol;
    auto socket = std::make_shared<stream_protocol::socket>(acceptor.get_executor());
    acceptor.async_accept(*socket, [name, &acceptor, on_accept, socket](boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            std::cerr << name << ": accept: " << ec.message() << "\n";
        else
            on_accept(socket);
        stand_in_accept(name, acceptor, on_accept);
    });
}

// Listens on the path (a file already there is replaced), hands every
// accepted socket to `on_accept`, prints "<name>: listening on <path>" on
// standard output and runs the event loop until SIGTERM or SIGINT. The socket
// is removed at the end. Returns the exit status: 0, or 1 after a line
// "<name>: <reason>" on standard error.
template <class OnAccept>
int stand_in_serve(std::string const& name, boost::asio::io_context& io, std::string const& socket_path,
                   OnAccept on_accept)
{
    using boost::asio::local::stream_protocol;
    try {
        ::unlink(socket_path.c_str());
        stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(socket_path));
        boost::asio::signal_set stop(io, SIGTERM, SIGINT);
        stop.async_wait([&](boost::system::error_code const& ec, int) {
            if (ec)
                return;
            boost::system::error_code ignored;
            acceptor.close(ignored);
            io.stop();
        });
        stand_in_accept(name, acceptor, on_accept);
        std::cout << name << ": listening on " << socket_path << std::endl;
        io.run();
    } catch (std::exception const& e) {
        std::cerr << name << ": " << e.what() << "\n";
        ::unlink(socket_path.c_str());
        return 1;
    }
    ::unlink(socket_path.c_str());
    return 0;
}
