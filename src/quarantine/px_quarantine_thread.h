// The quarantine engine's worker: every piece of cache, database and
// directory work runs here, one task at a time, on one px_task_queue_t
// worker. Cache work that may share a transaction runs in batches (begin
// before the first task, commit after the last, completions on the event
// loop only after the COMMIT); subscriptions and discoveries run as tasks of
// their own. The first task obtains the database, and every later one waits
// behind it.
//
// Threads: the public members are called on the event-loop thread unless
// said otherwise; completions run there. The cache exists only on the
// worker. A broken database (px_db_error_t::broken) is given up: the cache
// goes, the owner is told on the event loop and asks for a new one; any other
// database failure fails the one task with its code.
// References: `io` and the owner outlive the object; the owner calls stop()
// before it destroys it.
//
// Shutdown: stop() abandons the worker, never joins it: a task inside a
// system call on a hung mount is left to end on its own. What the tasks use
// (the cache with its database, the batch queue, the task queue) they hold
// themselves (worker_t); the completions stay on the event loop's side and
// go at stop(). From then on the worker reaches the event loop no more: no
// completion runs and post_to_loop() runs nothing. A batch cut short either
// commits the tasks it ran as one transaction, unreported, or, left by the
// process's end, is rolled back by the database as after a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/future.hpp>

#include "core/px_batch_queue.h"
#include "core/px_task_queue.h"
#include "quarantine/px_quarantine_cache.h"
#include "threats/px_db_worker.h"

class px_quarantine_thread_t
{
public:
    using function_t = std::function<void(px_quarantine_cache_t&)>;
    using completion_t = std::function<void(boost::system::error_code const&)>;
    using database_promise_t = boost::promise<std::shared_ptr<px_quarantine_data_base_t>>;

    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;
        // The cache was dropped with its broken database.
        virtual void on_database_error(boost::system::error_code const& ec) = 0;
        // A database is wanted: fulfil the promise once one is open.
        virtual void on_quarantine_db_request(std::shared_ptr<database_promise_t> const& promise) = 0;
    };

    // The subscription of one client in the cache. Worker only: it counts
    // only in the cache it was taken in.
    struct held_t
    {
        std::uint64_t generation = 0;
        bool held = false;
    };

    px_quarantine_thread_t(boost::asio::io_context& io, delegate_t& delegate);

    // Batched: shares the transaction of the batch it joins. The completion
    // gets EC_DATA_CORRUPTED when there is no database.
    void post(function_t const& function, completion_t const& completion);
    // A task of its own, outside any transaction.
    void post_single(function_t const& function, completion_t const& completion);
    // Obtains a database (later tasks wait behind it), makes the cache on it
    // and runs `function`.
    void request_data_base(function_t const& function);

    // What the tasks hold; a task's function may keep it to reach the
    // members below.
    class worker_t;
    std::shared_ptr<worker_t> const& worker() const { return worker_; }
    // The worker's task queue: a function of a task reaches the event loop
    // only through its post().
    std::shared_ptr<px_task_queue_t> const& queue() const;

    // Abandons the worker (see above); queued work is dropped and no
    // completion runs after.
    void stop();
    ~px_quarantine_thread_t();

    px_quarantine_thread_t(px_quarantine_thread_t const&) = delete;
    px_quarantine_thread_t& operator=(px_quarantine_thread_t const&) = delete;

private:
    std::shared_ptr<worker_t> worker_;
};

// Its task queue, batch queue and batch outcome are the px_db_worker_t's;
// the batch queue's begin and end functions hold this object, and the
// thread's destructor lets go of them.
class px_quarantine_thread_t::worker_t : public std::enable_shared_from_this<worker_t>,
                                         private px_db_worker_t<px_quarantine_cache_t>
{
public:
    worker_t(boost::asio::io_context& io, delegate_t& delegate);

    // Worker: whether `held` counts in the cache in use; mark it so.
    bool holds(held_t const& held) const { return held.held && held.generation == generation; }
    void set_held(held_t& held, bool on) const;

    // Worker, from a task: runs `function` on the event loop and waits for
    // it; EC_CANCELED, and nothing run, once the worker is abandoned.
    boost::system::error_code post_to_loop(std::function<void()> const& function) { return queue->post(function); }

private:
    friend class px_quarantine_thread_t;

    // Event loop: keeps `completion` until complete() or stop().
    std::uint64_t keep(completion_t const& completion);
    // Event loop: runs and drops the completion kept as `id`.
    void complete(std::uint64_t id, boost::system::error_code const& ec);

    // Worker.
    boost::system::error_code run(function_t const& function);
    // After the Error line of a broken database: drops the cache and tells
    // the owner on the event loop.
    void give_up();

    // Read only in functions posted to the event loop, which run nothing
    // once the worker is abandoned.
    delegate_t& delegate;
    // Worker only.
    std::unique_ptr<px_quarantine_cache_t> cache;
    std::uint64_t generation = 0;
    // Event loop only.
    bool stopped = false;
    std::map<std::uint64_t, completion_t> completions;
    std::uint64_t last_completion = 0;
};
