// One run of the stand-in client: its event loop, the links its command
// opens, what it has seen so far and the exit status that follows from it.
// Event-loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "client_link.h"
#include "verdict_lines.h"

// Exit statuses, as --help lists them.
enum exit_status_t : int
{
    EXIT_NOTHING_FOUND = 0,
    EXIT_THREATS_FOUND = 1,  // also a flow event denied; wins over errors
    EXIT_ERRORS = 2,
};

// A bad command line; its text is printed with a hint to --help.
struct usage_error_t
{
    std::string text;
};

class session_t
{
public:
    explicit session_t(std::string socket_path) : socket_path_(std::move(socket_path)) {}

    boost::asio::io_context& io() { return io_; }

    // A new link to the daemon's socket; losing it before the command has
    // finished is an error that ends the run. Throws when the socket cannot
    // be reached.
    std::shared_ptr<client_link_t> connect(client_link_t::on_answer_t on_answer);

    // Prints the line on standard output; a threat or an error counts
    // towards the exit status.
    void print(verdict_line_t const& line);
    // Prints "pellax-client: TEXT" on standard error and counts as an error;
    // the run goes on.
    void error(std::string const& text);
    // An error already shown in an answer's line.
    void found_error() { errors_ = true; }

    // Ends the run: closes every link and stops the loop.
    void finish();
    // error(text), then finish().
    void fail(std::string const& text);
    bool finished() const { return finished_; }

    int status() const;

    // send: how long the daemon must stay quiet before the run ends.
    std::uint32_t quiet_ms = 500;

private:
    boost::asio::io_context io_;
    std::string socket_path_;
    std::vector<std::shared_ptr<client_link_t>> links_;
    bool threats_ = false;
    bool errors_ = false;
    bool finished_ = false;
};

// The argument as an absolute path against the current directory, with "."
// and ".." elements and a trailing slash taken out as a shell's cd does.
std::string absolute_path(std::string const& arg);

// A whole decimal number from `low` to `high`; usage_error_t naming `what`
// otherwise.
std::uint32_t number_argument(std::string const& text, char const* what, std::uint32_t low, std::uint32_t high);
