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
// Threads: constructed and assigned on the event-loop thread; every other
// member runs on the worker, from a task or from a batch's begin or end.
// Nothing here locks. `log_prefix` is a literal.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_batch_queue.h"
#include "core/px_task_queue.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "threats/px_sqlite.h"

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

    std::shared_ptr<px_task_queue_t> const queue;
    px_batch_queue_t batch;

private:
    char const* log_prefix_;
    boost::system::error_code without_database_;
    // The outcome of the running batch's transaction: set by its begin and
    // end, read by its completions after the end. Worker only until then.
    std::shared_ptr<boost::system::error_code> batch_error_;
    // Whether the lock that holds the database was said since the last
    // commit. Worker only.
    mutable bool held_said_ = false;
};
