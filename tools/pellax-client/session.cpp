/*
 * Keeps one client run on a single event loop: the first link opened also carries a probe whose
 * missing answer ends the run, while other messages go to the command's callback. Printing feeds
 * flags and counters, and status() turns the flags into the exit status. Failures pass through
 * finish(), which marks the run finished before anything else, so a link lost afterwards is not
 * reported. The path and number helpers at the end use no session state.
 */
#include "session.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "framework/nb_printable.h"
#include "stop_signals.h"

std::shared_ptr<client_link_t> session_t::connect(client_link_t::on_answer_t on_answer, on_lost_t on_lost)
{
    // Taken before the link joins links_ and captured by value, so only the first link's handler
    // filters out the probe's answer.
    bool const first = links_.empty();
    auto take = [this, first, on_answer = std::move(on_answer)](px::ServerMessage const& m) {
        if (first && !answered_ && m.tag() == px::ServerMessage::LIST_DIR_RESPONSE
            && m.serial() == px_probe_serial) {
            answered_ = true;
            probe_timer_.cancel();
            return;
        }
        on_answer(m);
    };
    auto link = client_link_t::connect(io_, socket_path_, std::move(take),
                                       [this, on_lost = std::move(on_lost)](std::string const& text) {
                                           // on_lost may itself finish the run, so finished_ is
                                           // tested again before the loss counts as an error.
                                           if (!finished_ && on_lost)
                                               on_lost();
                                           if (!finished_)
                                               fail(text);
                                       });
    links_.push_back(link);
    if (first) {
        daemon_ = link->peer_process();
        px::ClientMessage probe;
        probe.set_tag(px::ClientMessage::LIST_DIR_REQUEST);
        probe.set_serial(px_probe_serial);
        probe.set_path("/");
        link->send(probe);
        probe_timer_.expires_after(std::chrono::seconds(first_answer_s));
        probe_timer_.async_wait([this](boost::system::error_code const& ec) {
            // A handler already queued when cancel() is called still gets no error code, hence the
            // test of answered_ as well.
            if (!ec && !answered_ && !finished_)
                fail("no answer from " + socket_path_ + " within " + std::to_string(first_answer_s)
                     + " s: is it a client socket of the daemon?");
        });
    }
    return link;
}

namespace {

// Waits up to `limit` for `fd` (none: -1) to become readable, or a stop
// signal: true for the former.
bool readable_within(int fd, std::chrono::milliseconds limit)
{
    // The deadline is fixed once, so a poll() interrupted and started again does not lengthen the
    // wait.
    auto const until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (stop_signals_t::pending() != 0 || left.count() < 0)
            return false;
        pollfd p[2] = {{stop_signals_t::wake_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        // Without a descriptor only the first entry is passed, which leaves a plain wait for the
        // time or a signal.
        int const n = ::poll(p, fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0 && fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            return true;
    }
}

}  // namespace

bool session_t::await_daemon_end(std::chrono::milliseconds limit)
{
    return daemon_.valid() && readable_within(daemon_, limit);
}

bool session_t::daemon_ended() const
{
    pollfd p{daemon_, POLLIN, 0};
    return daemon_.valid() && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool session_t::pause(std::chrono::milliseconds pause)
{
    // The result says nothing here: with no descriptor it is false for a signal and for the
    // time-out alike.
    readable_within(-1, pause);
    return stop_signals_t::pending() == 0;
}

void session_t::print(verdict_line_t const& line)
{
    threats_ = threats_ || line.kind == verdict_line_t::threat;
    errors_ = errors_ || line.kind == verdict_line_t::error;
    // Counted before the filter below, so clean_count() includes the lines that infected_only
    // keeps back.
    clean_ += line.kind == verdict_line_t::clean;
    threat_count_ += line.kind == verdict_line_t::threat;
    error_count_ += line.kind == verdict_line_t::error;
    passed_over_count_ += line.kind == verdict_line_t::passed_over;
    if (line.kind != verdict_line_t::clean || !infected_only)
        std::cout << nb_printable(line.text) << std::endl;
}

void session_t::line(std::string const& text)
{
    std::cout << nb_printable(text) << std::endl;
}

void session_t::note(std::string const& text)
{
    // Flushed first so that the two streams keep their order when both go to the same terminal.
    std::cout.flush();
    std::cerr << nb_printable(text) << std::endl;
}

void session_t::error(std::string const& text)
{
    errors_ = true;
    ++error_count_;
    std::cout.flush();
    std::cerr << "pellax-client: " << nb_printable(text) << std::endl;
}

void session_t::finish()
{
    if (finished_)
        return;
    // Set before closing() runs: if that calls fail() or finish(), the nested call returns at once
    // instead of running it again.
    finished_ = true;
    if (closing)
        closing();
    std::cout.flush();
    for (auto const& link : links_)
        link->end();
    // Makes the loop return without waiting for handlers still pending, such as the probe's timer.
    io_.stop();
}

void session_t::fail(std::string const& text)
{
    error(text);
    finish();
}

int session_t::status() const
{
    // One threat and three errors give EXIT_THREATS_FOUND.
    if (threats_)
        return EXIT_THREATS_FOUND;
    return errors_ ? EXIT_ERRORS : EXIT_NOTHING_FOUND;
}

std::string absolute_path(std::string const& arg)
{
    // Works on the text alone: "/a/x/../b" becomes "/a/b" even if x is a symbolic link.
    std::string path = boost::filesystem::absolute(arg).lexically_normal().string();
    // "/a/b/" comes out of the normalisation as "/a/b/.".
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0)
        path.erase(path.size() - 2);
    return path.empty() ? "/" : path;
}

std::string canonical_path(std::string const& arg)
{
    // ".." is removed before links are resolved, so "/a/link/.." means "/a", not the parent of the
    // link's target.
    std::string const absolute = absolute_path(arg);
    char resolved[PATH_MAX];
    if (::realpath(absolute.c_str(), resolved) == nullptr)
        return {};
    return resolved;
}

std::uint32_t number_argument(std::string const& text, char const* what, std::uint32_t low, std::uint32_t high)
{
    std::uint64_t value = 0;
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit value, so the range test
    // sees the exact number. Longer text may wrap in the loop, but ok is already false. Leading
    // zeros pass: "007" gives 7.
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text) {
        ok = ok && c >= '0' && c <= '9';
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok || value < low || value > high)
        throw usage_error_t{std::string(what) + " takes a whole number from " + std::to_string(low) + " to "
                            + std::to_string(high) + ", not \"" + text + "\""};
    return static_cast<std::uint32_t>(value);
}
