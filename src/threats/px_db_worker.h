// The worker a database's store stands on: one task queue, batches of tasks
// that share one transaction (begin before the first task, COMMIT after the
// last, their completions on the event loop only after the COMMIT), and one
// rule for failures: a broken database (px_db_error_t::broken) is given up,
// its tasks get EC_DATA_CORRUPTED and the owner is told; any other database
// failure, or a boost::system::system_error, fails the one task with its code
// and the file stays in use. Each task, and a batch's begin and its end, is
// one operation for the bound of the waits for another's lock
// (px_sqlite_operation_t).
//
// `Database` has begin(), commit() and rollback(). What differs between
// stores stays with the owner: where the database is held and how one is
// obtained, how one given up is dropped and the owner told (`give_up`, called
// on the worker after the Error line), how completions reach the event loop,
// and how the worker ends at shutdown (the owner stops or abandons `queue`).
//
// While a wal-index of the process is held (a write through its mapping
// found no block, px_sqlite_vfs.h), other processes cannot read that
// database: after each task and batch the worker plans a write-back, which
// the event loop times and the worker runs, every second until none is held
// (the next writer's lock tries it too).
//
// Threads: constructed and assigned on the event-loop thread, and
// stop_write_backs() there; every other member runs on the worker, from a
// task or from a batch's begin or end. Nothing here locks. `log_prefix` is a
// literal.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_batch_queue.h"
#include "core/px_task_queue.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_vfs.h"

template <class Database>
class px_db_worker_t
{
public:
    // `without_database`: what every task of a batch reports when the
    // database is missing at the batch's begin or gone by its end; none
    // leaves each task to answer for itself.
    px_db_worker_t(boost::asio::io_context& io, char const* log_prefix, boost::system::error_code without_database)
        : queue(px_task_queue_t::create(io))
        , batch(queue)
        , log_prefix_(log_prefix)
        , without_database_(without_database)
        , write_back_(std::make_shared<write_back_t>(io))
    {
    }

    static boost::system::error_code data_corrupted() { return qm::make_error_code(qm::EC_DATA_CORRUPTED); }

    // "<prefix><e>" at `level`.
    void log(int level, std::exception const& e) const
    {
        if (nb_log_threshold <= level)
            nb_log(level, std::string(log_prefix_) + nb_exception_text(e));
    }

    // Runs `function()`: success, or what it threw as a code (a system_error
    // with a Debug line, a database failure as fail() says).
    template <class Function, class GiveUp>
    boost::system::error_code run(Function const& function, GiveUp const& give_up) const
    {
        plan_write_back_on_exit const planned{this};
        try {
            px_sqlite_operation_t const operation;
            function();
            return {};
        } catch (boost::system::system_error const& e) {
            log(NB_LOG_DEBUG, e);
            return e.code();
        } catch (px_db_error_t const& e) {
            return fail(e, give_up);
        }
    }

    // A database failure: its Error line, then give_up() when the database is
    // broken; the code a task reports. A database held by another's lock past
    // the wait limit is one Warning line until a batch commits again, Debug
    // lines meanwhile.
    template <class GiveUp>
    boost::system::error_code fail(px_db_error_t const& e, GiveUp const& give_up) const
    {
        if (px_sqlite_held(e.code())) {
            log(held_said_ ? NB_LOG_DEBUG : NB_LOG_WARNING, e);
            held_said_ = true;
            return e.code();
        }
        log(NB_LOG_ERROR, e);
        if (!e.broken())
            return e.code();
        give_up();
        return data_corrupted();
    }

    // A batch's begin and end, around its tasks; `database` may be null.
    template <class GiveUp>
    void begin_batch(Database* database, GiveUp const& give_up)
    {
        batch_error_ = std::make_shared<boost::system::error_code>();
        if (!database) {
            *batch_error_ = without_database_;
            return;
        }
        try {
            px_sqlite_operation_t const operation;
            database->begin();
        } catch (px_db_error_t const& e) {
            *batch_error_ = fail(e, give_up);
        }
    }

    template <class GiveUp>
    void end_batch(Database* database, GiveUp const& give_up)
    {
        plan_write_back_on_exit const planned{this};
        if (*batch_error_)
            return;  // no transaction to end
        if (!database) {
            *batch_error_ = without_database_;  // dropped: its work went with the connection
            return;
        }
        try {
            px_sqlite_operation_t const operation;
            database->commit();
            held_said_ = false;
        } catch (px_db_error_t const& e) {
            *batch_error_ = fail(e, give_up);
            if (e.broken())
                return;
            try {
                database->rollback();
            } catch (px_db_error_t const& again) {
                log(NB_LOG_ERROR, again);
            }
        }
    }

    // From a batched task: the failure of its batch's begin, if any; the
    // task then runs nothing.
    boost::system::error_code batch_failure() const
    {
        return batch_error_ && *batch_error_ ? *batch_error_ : boost::system::error_code();
    }

    // From a batched task: complete(code) on the event loop after the
    // batch's end, where a task that succeeded reports its batch's COMMIT.
    template <class Complete>
    void defer(boost::system::error_code const& ec, Complete const& complete) const
    {
        auto const batch_error = batch_error_;
        px_batch_queue_t::defer([complete, ec, batch_error] {
            complete(ec || !batch_error ? ec : *batch_error);
        });
    }

    // Event loop, before the queue stops: no write-back is planned or run
    // from here on.
    void stop_write_backs()
    {
        write_back_->stopped = true;
        if (auto const timer = write_back_->timer.lock())
            timer->cancel();
    }

    std::shared_ptr<px_task_queue_t> const queue;
    px_batch_queue_t batch;

private:
    // The timer of a planned write-back is held by its wait alone, never by
    // this state: the tasks hold the state, and a task abandoned at shutdown
    // may let go of it after the event loop's context is gone.
    struct write_back_t
    {
        explicit write_back_t(boost::asio::io_context& io_) : io(io_) {}
        boost::asio::io_context& io;                      // event loop only
        std::weak_ptr<boost::asio::steady_timer> timer;   // event loop only
        bool stopped = false;                             // event loop only
        // A write-back is planned and has not run yet.
        std::atomic<bool> planned{false};
    };
    using weak_queue_t = std::weak_ptr<px_task_queue_t>;

    // Worker: plan_write_back() when the scope ends.
    struct plan_write_back_on_exit
    {
        px_db_worker_t const* worker;
        ~plan_write_back_on_exit() { plan_write_back(worker->write_back_, worker->queue); }
    };

    // Worker, from a task: while a wal-index is held and no write-back is
    // planned, the event loop is handed the timing of one in a second; it
    // then queues it here.
    static void plan_write_back(std::weak_ptr<write_back_t> const& weak, std::shared_ptr<px_task_queue_t> const& queue)
    {
        auto const state = weak.lock();
        if (!state || !px_sqlite_index_held() || state->planned.exchange(true))
            return;
        try {
            queue->hand_over([weak, queue = weak_queue_t(queue)] {
                auto const state = weak.lock();
                if (!state || state->stopped)
                    return;
                auto const timer = std::make_shared<boost::asio::steady_timer>(state->io, std::chrono::seconds(1));
                state->timer = timer;
                timer->async_wait([weak, queue, timer](boost::system::error_code const& ec) {
                    auto const state = weak.lock();
                    auto const tasks = queue.lock();
                    if (ec || !state || state->stopped || !tasks || tasks->is_abandoned())
                        return;
                    try {
                        tasks->enqueue([weak, queue] { write_back(weak, queue); });
                    } catch (std::exception const&) {
                        state->planned = false;  // no thread now: the next task plans it again
                    }
                });
            });
        } catch (qm::ErrorCode) {
            state->planned = false;
        }
    }

    // Worker: the planned write-back; planned again while still held.
    static void write_back(std::weak_ptr<write_back_t> const& weak, weak_queue_t const& queue)
    {
        if (auto const state = weak.lock())
            state->planned = false;
        px_sqlite_operation_t const operation;
        bool const held = px_sqlite_index_held();
        if (held && px_sqlite_write_back_held() && nb_log_threshold <= NB_LOG_DEBUG)
            nb_log(NB_LOG_DEBUG, "Database index written back: other processes read the databases again");
        if (auto const tasks = queue.lock())
            plan_write_back(weak, tasks);
    }

    char const* log_prefix_;
    boost::system::error_code without_database_;
    // The outcome of the running batch's transaction: set by its begin and
    // end, read by its completions after the end. Worker only until then.
    std::shared_ptr<boost::system::error_code> batch_error_;
    // Whether the lock that holds the database was said since the last
    // commit. Worker only.
    mutable bool held_said_ = false;
    std::shared_ptr<write_back_t> const write_back_;
};
