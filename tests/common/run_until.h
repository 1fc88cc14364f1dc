// Waiting in tests: turning an event loop until a condition holds, and a
// gate that holds threads until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>

// Runs the loop's handlers one at a time until `done` holds; false when the
// time ran out first.
template <class Pred>
bool px_run_until(boost::asio::io_context& io, Pred done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30),
                  std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        io.restart();
        io.run_one_for(step);
    }
    return true;
}

// Threads calling pass() wait until open() was called.
class gate_t
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool open_ = false;
};
