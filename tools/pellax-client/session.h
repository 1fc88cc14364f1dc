// One run of the stand-in client: its event loop, the links its command
// opens, what it has seen so far and the exit status that follows from it.
// Event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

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
    explicit session_t(std::string socket_path) : socket_path_(std::move(socket_path)), probe_timer_(io_) {}

    boost::asio::io_context& io() { return io_; }

    // What a command does when its link is lost, before the run ends: what
    // it still owes from what the daemon told it.
    using on_lost_t = std::function<void()>;

    // A new link to the daemon's socket; losing it before the command has
    // finished is an error that ends the run, once `on_lost` (when given)
    // has run. Throws when the socket cannot be reached. The first link
    // first sends a listing of "/", which the daemon answers at once
    // whatever else it waits for; a socket that does not answer it within
    // first_answer_s ends the run as an error. That answer is not handed on.
    std::shared_ptr<client_link_t> connect(client_link_t::on_answer_t on_answer, on_lost_t on_lost = {});

    // What these print is made one line of printable text first
    // (nb_printable): paths, names, database rows and the daemon's texts
    // in it may hold any bytes.
    //
    // Prints the line on standard output (but a clean one with
    // infected_only) and flushes it; a threat or an error counts towards the
    // exit status and the counts.
    void print(verdict_line_t const& line);
    // Prints one line of the command's own on standard output and flushes it,
    // so that a pipe sees each line as it comes.
    void line(std::string const& text);
    // Prints one line of the command's own on standard error, after what
    // standard output holds (progress).
    void note(std::string const& text);
    // Prints "pellax-client: TEXT" on standard error and counts as an error;
    // the run goes on.
    void error(std::string const& text);
    // An error already shown in an answer's line: it counts like error().
    void found_error()
    {
        errors_ = true;
        ++error_count_;
    }

    // Waits, up to `limit`, for the daemon's process to end (the peer of the
    // first link, known since it connected): true once it has, false when
    // the limit passed, a stop signal came, or its process could not be
    // known. For what a command reads after its link was lost.
    bool await_daemon_end(std::chrono::milliseconds limit);
    // Whether the daemon's process is known to have ended, now.
    bool daemon_ended() const;
    // Waits for `pause`: false when a stop signal cut it short.
    static bool pause(std::chrono::milliseconds pause);

    // Ends the run: runs `closing` (once, whatever ended the run: the
    // command's own end, a lost link, the time-out or a signal), closes every
    // link and stops the loop.
    void finish();
    // error(text), then finish().
    void fail(std::string const& text);
    bool finished() const { return finished_; }

    int status() const;

    // Verdict lines printed so far, by kind; errors also counts error() and
    // found_error().
    std::uint64_t clean_count() const { return clean_; }
    std::uint64_t threat_count() const { return threat_count_; }
    std::uint64_t error_count() const { return error_count_; }
    std::uint64_t passed_over_count() const { return passed_over_count_; }

    // send: how long the daemon must stay quiet before the run ends.
    std::uint32_t quiet_ms = 500;
    // --infected: print only threats and errors.
    bool infected_only = false;
    // How long the first link waits for the daemon's first answer.
    static constexpr unsigned first_answer_s = 10;
    // What a command prints last, such as the closing line of a scan.
    std::function<void()> closing;

private:
    boost::asio::io_context io_;
    std::string socket_path_;
    std::vector<std::shared_ptr<client_link_t>> links_;
    px_fd_t daemon_;
    boost::asio::steady_timer probe_timer_;
    bool answered_ = false;
    bool threats_ = false;
    bool errors_ = false;
    bool finished_ = false;
    std::uint64_t clean_ = 0;
    std::uint64_t threat_count_ = 0;
    std::uint64_t error_count_ = 0;
    std::uint64_t passed_over_count_ = 0;
};

// The serial of the first link's listing of "/".
constexpr std::uint32_t px_probe_serial = 0x7fffffff;

// The argument as an absolute path against the current directory, with "."
// and ".." elements and a trailing slash taken out as a shell's cd does.
std::string absolute_path(std::string const& arg);

// The argument as find -H takes a path named on its command line: absolute,
// every symbolic link in it resolved, the last one included. Empty, with
// errno set, when it cannot be resolved.
std::string canonical_path(std::string const& arg);

// A whole decimal number from `low` to `high`; usage_error_t naming `what`
// otherwise.
std::uint32_t number_argument(std::string const& text, char const* what, std::uint32_t low, std::uint32_t high);
