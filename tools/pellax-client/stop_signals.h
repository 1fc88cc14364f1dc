// SIGINT and SIGTERM for the stand-in client: a signal is noted at once (so
// that anything that could wait, a write to a full pipe or a database read,
// sees it and stops waiting) and handed to the event loop, which ends the
// run. The handler does not restart the system calls it interrupts.
//
// One object per process, made before the loop runs and kept until the run
// has ended; event-loop thread only but for pending() and wake_fd(), which
// anything may ask.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

class stop_signals_t
{
public:
    // Installs the handler of both signals; throws when that fails.
    explicit stop_signals_t(boost::asio::io_context& io);
    // Gives both signals their default action back.
    ~stop_signals_t();
    stop_signals_t(stop_signals_t const&) = delete;
    stop_signals_t& operator=(stop_signals_t const&) = delete;

    // `on_signal` runs on the loop once, for the first signal caught.
    void async_wait(std::function<void(int signo)> on_signal);

    // The first signal caught, 0 for none yet.
    static int pending();
    // Readable once a signal has been caught, and from then on: a poll()
    // that waits for something else as well is woken by it.
    static int wake_fd();

private:
    void wait();

    boost::asio::posix::stream_descriptor wake_;
    std::function<void(int)> on_signal_;
};
