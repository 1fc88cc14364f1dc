#include "threats/px_threats_store.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "threats/px_sqlite.h"

namespace {

boost::system::error_code data_corrupted() { return qm::make_error_code(qm::EC_DATA_CORRUPTED); }

void log_line(int level, std::exception const& e)
{
    if (nb_log_threshold <= level)
        nb_log(level, std::string("Threats database: ") + nb_exception_text(e));
}

}  // namespace

px_threats_store_t::px_threats_store_t(boost::asio::io_context& io, delegate_t* delegate)
    : io_(io)
    , delegate_(delegate)
    , queue_(px_task_queue_t::create(io))
    , batch_(queue_)
{
}

px_threats_store_t::~px_threats_store_t() { stop(); }

void px_threats_store_t::use_database(std::shared_ptr<px_threats_data_base_t> const& database)
{
    if (alive_.ended())
        return;
    database_ = database;
    weak_db_t const weak = database;
    batch_.on_begin = [this, weak] { begin_batch(weak); };
    batch_.on_end = [this, weak] { end_batch(weak); };
    // A batch still running for an earlier database takes no more tasks.
    batch_.cut = true;
    std::deque<task_t> waiting;
    waiting.swap(pending_);
    for (auto const& task : waiting)
        add_task(task);
}

void px_threats_store_t::set_trace(bool on)
{
    queue_task(
        [on](px_threats_data_base_t* db) -> completion_t {
            if (db)
                db->set_trace(on);
            return {};
        },
        false);
}

void px_threats_store_t::async_get_max_history_id(
    std::function<void(boost::system::error_code const&, std::int64_t)> callback)
{
    queue_task(
        [callback](px_threats_data_base_t* db) -> completion_t {
            if (!db)
                return {};
            // A failure that keeps the file is answered; one that gives the
            // file up is reported to the owner instead.
            std::int64_t id = 0;
            boost::system::error_code failed;
            try {
                id = db->max_history_id();
            } catch (px_db_error_t const& e) {
                if (e.broken())
                    throw;
                log_line(NB_LOG_ERROR, e);
                failed = e.code();
            } catch (boost::system::system_error const& e) {
                log_line(NB_LOG_DEBUG, e);
                failed = e.code();
            }
            return [callback, id, failed](boost::system::error_code const&) { callback(failed, id); };
        },
        false);
}

void px_threats_store_t::async_select_threat(
    std::int64_t threat_id,
    std::function<void(boost::system::error_code const&, std::shared_ptr<px_threat_t> const&)> callback)
{
    queue_task(
        [threat_id, callback](px_threats_data_base_t* db) -> completion_t {
            std::shared_ptr<px_threat_t> threat;
            if (db)
                threat = db->select_threat(threat_id);
            return [callback, threat](boost::system::error_code const& ec) {
                callback(ec, ec ? nullptr : threat);
            };
        },
        false);
}

void px_threats_store_t::async_store(std::shared_ptr<px_threat_t> const& threat,
                                     std::function<void(boost::system::error_code const&, std::int64_t)> callback)
{
    queue_task(
        [threat, callback](px_threats_data_base_t* db) -> completion_t {
            std::int64_t const id = db ? db->store(threat) : 0;
            return [callback, id](boost::system::error_code const& ec) { callback(ec, ec ? 0 : id); };
        },
        true);
}

void px_threats_store_t::stop()
{
    alive_.end();
    batch_.pending.clear();
    queue_->stop();
    pending_.clear();
}

void px_threats_store_t::queue_task(function_t function, bool batched)
{
    if (alive_.ended())
        return;
    task_t task{std::move(function), batched, std::make_shared<guard_t>(io_.get_executor())};
    if (database_)
        add_task(task);
    else
        pending_.push_back(std::move(task));
}

void px_threats_store_t::add_task(task_t const& task)
{
    weak_db_t const weak = database_;
    auto job = [this, task, weak] { run_job(task, weak); };
    if (task.batched)
        batch_.add(job);
    else
        queue_->enqueue(job);
}

// ---------------------------------------------------------------------------
// Worker

void px_threats_store_t::run_job(task_t const& task, weak_db_t const& weak)
{
    auto const database = weak.lock();
    if (task.batched && batch_error_ && *batch_error_)
        return call_function(task, nullptr, *batch_error_);  // the batch has no transaction
    try {
        call_function(task, database.get(), database ? boost::system::error_code() : data_corrupted());
    } catch (boost::system::system_error const& e) {
        log_line(NB_LOG_DEBUG, e);
        call_function(task, nullptr, e.code());
    } catch (px_db_error_t const& e) {
        if (e.broken()) {
            handle_db_error(weak, e);
            call_function(task, nullptr, data_corrupted());
        } else {
            log_line(NB_LOG_ERROR, e);
            call_function(task, nullptr, e.code());
        }
    }
}

void px_threats_store_t::call_function(task_t const& task, px_threats_data_base_t* database,
                                       boost::system::error_code ec)
{
    completion_t completion = task.function(database);
    if (!completion)
        return;
    auto const alive = alive_.guard();
    auto guard = task.guard;
    if (task.batched) {
        // The batch's COMMIT decides: a store that succeeded reports the
        // transaction's failure when there is one.
        auto batch = batch_error_;
        px_batch_queue_t::defer([alive, completion, ec, guard, batch] {
            if (alive)
                completion(ec || !batch ? ec : *batch);
        });
    } else {
        boost::asio::post(io_, [alive, completion, ec, guard] {
            if (alive)
                completion(ec);
        });
    }
}

void px_threats_store_t::handle_db_error(weak_db_t const& weak, px_db_error_t const& e)
{
    log_line(NB_LOG_ERROR, e);
    queue_->post([this, weak] {
        auto const database = weak.lock();
        if (alive_.ended() || !database || database != database_)
            return;  // handled already, or a newer database is in use
        database_.reset();
        delegate_->on_database_error(data_corrupted());
    });
}

void px_threats_store_t::begin_batch(weak_db_t const& weak)
{
    batch_error_ = std::make_shared<boost::system::error_code>();
    auto const database = weak.lock();
    if (!database) {
        *batch_error_ = data_corrupted();
        return;
    }
    try {
        database->begin();
    } catch (px_db_error_t const& e) {
        *batch_error_ = e.broken() ? data_corrupted() : e.code();
        if (e.broken())
            handle_db_error(weak, e);
        else
            log_line(NB_LOG_ERROR, e);
    }
}

void px_threats_store_t::end_batch(weak_db_t const& weak)
{
    auto const database = weak.lock();
    if (*batch_error_)
        return;  // no transaction to end
    if (!database) {
        *batch_error_ = data_corrupted();  // dropped: its work goes with the connection
        return;
    }
    try {
        database->commit();
    } catch (px_db_error_t const& e) {
        *batch_error_ = e.broken() ? data_corrupted() : e.code();
        if (e.broken()) {
            handle_db_error(weak, e);
            return;
        }
        log_line(NB_LOG_ERROR, e);
        try {
            database->rollback();
        } catch (px_db_error_t const& again) {
            log_line(NB_LOG_ERROR, again);
        }
    }
}
