/*
 * Turns SIGINT and SIGTERM into a flag and a byte in a pipe. The handler stores the first signal
 * and writes the byte; the event loop waits on a duplicate of the read end, then runs the
 * callback, while code outside the loop can test the flag or poll the original. The byte is not
 * read here, so the pipe stays readable.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/error.hpp>

namespace {

volatile sig_atomic_t caught = 0;
// The self-pipe: written by the handler, read by the loop; both ends
// non-blocking, so the handler never waits.
int wake_read = -1;
int wake_write = -1;

void on_stop_signal(int signo)
{
    // The interrupted code may be about to read errno, which write() can change.
    int const saved = errno;
    if (caught == 0)
        caught = signo;
    char const byte = 1;
    // A full pipe makes this fail, which does no harm: it is readable already.
    ssize_t const n = ::write(wake_write, &byte, 1);
    (void)n;
    errno = saved;
}

void set_action(int signo, void (*handler)(int))
{
    struct sigaction action {};
    // Blocks the other signal while the handler runs, so the test and store of caught cannot
    // interleave.
    action.sa_handler = handler;
    ::sigfillset(&action.sa_mask);
    // No SA_RESTART: a write blocked on a full pipe returns.
    action.sa_flags = 0;
    if (::sigaction(signo, &action, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "sigaction");
}

int make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    wake_read = fds[0];
    wake_write = fds[1];
    // wake_ owns and closes this duplicate, leaving wake_read open for wake_fd().
    return ::fcntl(wake_read, F_DUPFD_CLOEXEC, 0);
}

} // namespace

// The pipe is made in the initialiser, before a handler that writes to it is installed.
stop_signals_t::stop_signals_t(boost::asio::io_context& io) : wake_(io, make_pipe())
{
    set_action(SIGINT, on_stop_signal);
    set_action(SIGTERM, on_stop_signal);
}

stop_signals_t::~stop_signals_t()
{
    set_action(SIGINT, SIG_DFL);
    set_action(SIGTERM, SIG_DFL);
}

void stop_signals_t::async_wait(std::function<void(int)> on_signal)
{
    on_signal_ = std::move(on_signal);
    wait();
}

void stop_signals_t::wait()
{
    wake_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        // Woken with no signal noted: wait again, keeping the callback.
        if (pending() == 0) {
            wait();
            return;
        }
        if (auto run = std::move(on_signal_)) {
            on_signal_ = nullptr;
            run(pending());
        }
    });
}

int stop_signals_t::pending() { return caught; }

int stop_signals_t::wake_fd() { return wake_read; }
