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
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/future.hpp>

#include "core/px_batch_queue.h"
#include "core/px_task_queue.h"
#include "quarantine/px_quarantine_cache.h"

class px_db_error_t;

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

    // Worker: whether `held` counts in the cache in use; mark it so.
    bool holds(held_t const& held) const { return held.held && held.generation == generation_; }
    void set_held(held_t& held, bool on) const;

    // Worker, from a task: runs `function` on the event loop and waits for it.
    void post_to_loop(std::function<void()> const& function) { queue_->post(function); }

    // Joins the worker; queued work is dropped and no completion runs after.
    void stop();

private:
    // Worker.
    boost::system::error_code run(function_t const& function);
    void handle_db_error(px_db_error_t const& e);
    void begin_batch();
    void end_batch();

    delegate_t& delegate_;
    std::shared_ptr<px_task_queue_t> queue_;
    px_batch_queue_t batch_;
    // Worker only.
    std::unique_ptr<px_quarantine_cache_t> cache_;
    std::uint64_t generation_ = 0;
    // Set by the running batch's begin and end; read by its completions
    // after the end. Worker only until then.
    std::shared_ptr<boost::system::error_code> batch_error_;
    // Event loop only; shared with the completions on their way.
    std::shared_ptr<bool> stopped_;
};
