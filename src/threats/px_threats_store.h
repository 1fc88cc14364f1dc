// The threats database's work off the event loop: every operation becomes a
// task for the store's own worker; stores run in batches inside one
// transaction (one savepoint each); results come back on the event loop. A
// broken database is dropped and reported to the owner, which opens a new
// one and hands it over with use_database(); tasks wait meanwhile.
//
// Threads: every public member is called on the event-loop thread, and every
// completion and delegate call runs there. The database is called only on
// the store's worker, which alone owns its connection while it is in use.
// A completion reports success only after the COMMIT of its batch.
// References: `io` and the delegate outlive the store. Nothing here throws
// except what std::function copies and thread starts throw.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "core/px_lifetime.h"
#include "threats/px_db_worker.h"
#include "threats/px_threats_data_base.h"

class px_threats_store_t
{
public:
    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;
        // The database broke and was dropped (EC_DATA_CORRUPTED).
        virtual void on_database_error(boost::system::error_code const& ec) = 0;
        // A store answered with a lock held by another (px_sqlite_held) has
        // been written since, as history id `history_id`.
        virtual void on_stored_late(std::int64_t /*history_id*/) {}
    };

    px_threats_store_t(boost::asio::io_context& io, delegate_t* delegate);
    // Stops first.
    ~px_threats_store_t();
    px_threats_store_t(px_threats_store_t const&) = delete;
    px_threats_store_t& operator=(px_threats_store_t const&) = delete;

    // A newly opened database: tasks run against it from now on, the waiting
    // ones first.
    void use_database(std::shared_ptr<px_threats_data_base_t> const& database);

    void set_trace(bool on);
    // Called only when a database answered: with the id, or with the error
    // of a query that failed without giving the file up. A failure that gives
    // the file up is told to the delegate (on_database_error) instead.
    void async_get_max_history_id(std::function<void(boost::system::error_code const&, std::int64_t)> callback);
    // An error, or the threat (empty when it is not stored).
    void async_select_threat(std::int64_t threat_id,
                             std::function<void(boost::system::error_code const&,
                                                std::shared_ptr<px_threat_t> const&)> callback);
    // An error and 0, or the history id of the last event written once the
    // batch has been committed. A store that waited for another's lock as
    // long as an operation may (px_sqlite_held) is answered with that error
    // and kept: it is tried again every second (behind the stores that come
    // meanwhile) until it is written, which the delegate is told
    // (on_stored_late), or fails otherwise (an Error line), or the store
    // stops. At most held_bound such records are kept at a time: one Warning
    // when the bound is reached, and a later one is answered with the same
    // error saying that it is not kept. Those still kept at stop() are one
    // Warning line.
    void async_store(std::shared_ptr<px_threat_t> const& threat,
                     std::function<void(boost::system::error_code const&, std::int64_t)> callback);

    // No database is to be had for now: the tasks waiting for one complete
    // at once with `ec` (a store with 0, a read with no threat; a largest-id
    // query and a trace switch are dropped). Later tasks wait as before.
    void fail_waiting(boost::system::error_code const& ec);

    // Interrupts a running task and drops the others; no completion runs
    // after it and later operations are dropped.
    void stop();

    // Records held by another's lock kept at most at a time.
    static constexpr std::size_t held_bound = 4096;

private:
    using completion_t = std::function<void(boost::system::error_code const&)>;
    // Worker: runs the database call (null: no database) and returns what is
    // to run on the event loop, or nothing.
    using function_t = std::function<completion_t(px_threats_data_base_t*)>;
    using guard_t = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    using weak_db_t = std::weak_ptr<px_threats_data_base_t>;
    using worker_t = px_db_worker_t<px_threats_data_base_t>;

    struct task_t
    {
        function_t function;
        bool batched;
        std::shared_ptr<guard_t> guard;  // keeps the loop running until the completion
    };

    void queue_task(function_t function, bool batched);
    // `retried`: a held record's next try (counted in retrying_).
    function_t store_function(std::shared_ptr<px_threat_t> const& threat,
                              std::function<void(boost::system::error_code const&, std::int64_t)> const& callback,
                              bool retried = false);
    // Event loop: keeps `threat` for the next try; false when the bound
    // leaves no room for it.
    bool hold(std::shared_ptr<px_threat_t> const& threat);
    void add_task(task_t const& task);
    // Worker.
    void run_job(task_t const& task, weak_db_t const& database);
    void call_function(task_t const& task, px_threats_data_base_t* database, boost::system::error_code ec);
    // After the Error line of a broken database: the event loop drops it
    // and tells the delegate, unless it did so already.
    void give_up(weak_db_t const& database);

    boost::asio::io_context& io_;
    delegate_t* delegate_;
    // Its batch queue: event loop only, apart from the batch functions it
    // runs on the worker.
    worker_t worker_;
    // Tasks waiting for a database, oldest first. Event loop only.
    std::deque<task_t> pending_;
    // Event loop only.
    std::shared_ptr<px_threats_data_base_t> database_;
    // Stores held by another's lock, waiting for their next try. Event loop
    // only.
    std::vector<std::shared_ptr<px_threat_t>> held_;
    // Of the held records, those queued for their next try. Event loop only.
    std::size_t retrying_ = 0;
    // Whether the bound was said since the held records were last below it.
    bool bound_said_ = false;
    std::unique_ptr<boost::asio::steady_timer> retry_;
    // Ends at stop(); the completions on their way hold a guard.
    px_lifetime_t alive_;
};
