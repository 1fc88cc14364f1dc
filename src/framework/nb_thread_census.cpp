/*
 * Keeps one process-wide count under a mutex and wakes waiters when it falls to zero. Each object
 * adds one when built and takes one away when destroyed, while wait_all sleeps until the count is
 * zero or the limit runs out.
 */
#include "framework/nb_thread_census.h"

#include <condition_variable>
#include <mutex>

namespace {

struct census_t
{
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t count = 0;
};

// Never destroyed: threads may still leave it while the process exits.
census_t& census()
{
    static census_t* const instance = new census_t;
    return *instance;
}

} // namespace

nb_thread_census_t::nb_thread_census_t()
{
    census_t& c = census();
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.count;
}

nb_thread_census_t::~nb_thread_census_t()
{
    census_t& c = census();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Decremented under the mutex, so that a waiter cannot miss the change between testing the
    // count and going to sleep.
    if (--c.count == 0)
        c.none_left.notify_all();
}

std::size_t nb_thread_census_t::count()
{
    census_t& c = census();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.count;
}

bool nb_thread_census_t::wait_all(std::chrono::milliseconds limit)
{
    census_t& c = census();
    std::unique_lock<std::mutex> lock(c.mutex);
    return c.none_left.wait_for(lock, limit, [&] { return c.count == 0; });
}
