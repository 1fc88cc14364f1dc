// Worker threads that the event loop never joins: a worker that may be
// stuck in a system call (a hung mount, a slow disk) is interrupted and left
// to end on its own. Each such thread counts itself here for its whole run,
// so that the process entry can wait for them before it exits, for a
// bounded time only.
//
// Any thread.
#pragma once

#include <chrono>
#include <cstddef>

// Counts the calling thread from construction to destruction.
class nb_thread_census_t
{
public:
    nb_thread_census_t();
    ~nb_thread_census_t();

    nb_thread_census_t(nb_thread_census_t const&) = delete;
    nb_thread_census_t& operator=(nb_thread_census_t const&) = delete;

    // Threads counted now.
    static std::size_t count();
    // Waits until no thread is counted, at most `limit`; true when none is.
    static bool wait_all(std::chrono::milliseconds limit);
};
