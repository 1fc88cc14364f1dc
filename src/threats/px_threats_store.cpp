#include "threats/px_threats_store.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "threats/px_sqlite.h"

px_threats_store_t::px_threats_store_t(boost::asio::io_context& io, delegate_t* delegate)
    : io_(io)
    , delegate_(delegate)
    , worker_(io, "Threats database: ", worker_t::data_corrupted())
{
}

px_threats_store_t::~px_threats_store_t() { stop(); }

void px_threats_store_t::use_database(std::shared_ptr<px_threats_data_base_t> const& database)
{
    if (alive_.ended())
        return;
    database_ = database;
    weak_db_t const weak = database;
    worker_.batch.on_begin = [this, weak] { worker_.begin_batch(weak.lock().get(), [&] { give_up(weak); }); };
    worker_.batch.on_end = [this, weak] { worker_.end_batch(weak.lock().get(), [&] { give_up(weak); }); };
    // A batch still running for an earlier database takes no more tasks.
    worker_.batch.cut = true;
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
        [this, callback](px_threats_data_base_t* db) -> completion_t {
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
                worker_.log(NB_LOG_ERROR, e);
                failed = e.code();
            } catch (boost::system::system_error const& e) {
                worker_.log(NB_LOG_DEBUG, e);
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
    queue_task(store_function(threat, callback), true);
}

px_threats_store_t::function_t px_threats_store_t::store_function(
    std::shared_ptr<px_threat_t> const& threat,
    std::function<void(boost::system::error_code const&, std::int64_t)> const& callback, bool retried)
{
    return [this, threat, callback, retried](px_threats_data_base_t* db) -> completion_t {
        if (!db) {
            // Nothing written (the batch could not begin, or the store
            // failed): one held by another's lock is kept for a later try.
            // A COMMIT in WAL mode takes no lock of its own, so a store that
            // ran is never held.
            return [this, threat, callback, retried](boost::system::error_code const& ec) {
                if (retried)
                    --retrying_;
                if (px_sqlite_held(ec) && !hold(threat))
                    return callback(nb_text_code(qm::EC_DB_COMMON_ERROR,
                                                 ec.message() + " (not kept: too many records wait for it)"),
                                    0);
                callback(ec, 0);
            };
        }
        std::int64_t const id = db->store(threat);
        // Without the threat: a completion that kept it alive on the event
        // loop, while the worker goes on, cost a tenth of the throughput.
        return [this, callback, id, retried](boost::system::error_code const& ec) {
            if (retried)
                --retrying_;
            callback(ec, ec ? 0 : id);
        };
    };
}

bool px_threats_store_t::hold(std::shared_ptr<px_threat_t> const& threat)
{
    if (held_.size() + retrying_ >= held_bound) {
        if (!bound_said_)
            NB_LOG(NB_LOG_WARNING, "Threats database: " + std::to_string(held_bound) +
                                       " records wait for the database's lock: later ones are not kept");
        bound_said_ = true;
        return false;
    }
    if (held_.empty() && retrying_ == 0)
        bound_said_ = false;
    // As it was to be stored: the owner may reuse the threat once answered
    // (a pending one goes back to its client without its events).
    held_.push_back(std::make_shared<px_threat_t>(*threat));
    if (held_.size() > 1)
        return true;  // the next try is set already
    // Made at the first hold: an event loop without a timer of the store's
    // own runs as before.
    if (!retry_)
        retry_ = std::make_unique<boost::asio::steady_timer>(io_);
    retry_->expires_after(std::chrono::seconds(1));
    retry_->async_wait([this, alive = alive_.guard()](boost::system::error_code const& ec) {
        if (ec || !alive)
            return;
        std::vector<std::shared_ptr<px_threat_t>> again;
        again.swap(held_);
        retrying_ += again.size();
        for (auto const& t : again)
            queue_task(store_function(t,
                                      [this, t](boost::system::error_code const& ec, std::int64_t history_id) {
                                          if (!ec)
                                              delegate_->on_stored_late(history_id);
                                          else if (!px_sqlite_held(ec))
                                              NB_LOG(NB_LOG_ERROR, "Threats database: A record kept while the "
                                                                   "database was locked is not written: " +
                                                                       ec.message() + ": " +
                                                                       nb_log_quoted(t->current_path()));
                                      },
                                      true),
                       true);
    });
    return true;
}

void px_threats_store_t::fail_waiting(boost::system::error_code const& ec)
{
    std::deque<task_t> waiting;
    waiting.swap(pending_);
    auto const alive = alive_.guard();
    for (auto const& task : waiting) {
        // Without a database a task function only makes its completion.
        completion_t const completion = task.function(nullptr);
        if (completion)
            boost::asio::post(io_, [alive, completion, ec, guard = task.guard] {
                if (alive)
                    completion(ec);
            });
    }
}

void px_threats_store_t::stop()
{
    if (!alive_.ended() && held_.size() + retrying_ > 0)
        NB_LOG(NB_LOG_WARNING, "Threats database: " + std::to_string(held_.size() + retrying_) +
                                   " records kept while the database was locked are not written: the store stops");
    retrying_ = 0;
    alive_.end();
    worker_.stop_write_backs();
    if (retry_)
        retry_->cancel();
    held_.clear();
    worker_.batch.pending.clear();
    worker_.queue->stop();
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
        worker_.batch.add(job);
    else
        worker_.queue->enqueue(job);
}

// ---------------------------------------------------------------------------
// Worker

void px_threats_store_t::run_job(task_t const& task, weak_db_t const& weak)
{
    auto const database = weak.lock();
    if (task.batched && worker_.batch_failure())
        return call_function(task, nullptr, worker_.batch_failure());  // the batch has no transaction
    boost::system::error_code const missing = database ? boost::system::error_code() : worker_t::data_corrupted();
    boost::system::error_code const ec =
        worker_.run([&] { call_function(task, database.get(), missing); }, [&] { give_up(weak); });
    if (ec)
        call_function(task, nullptr, ec);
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
        worker_.defer(ec, [alive, completion, guard](boost::system::error_code const& result) {
            if (alive)
                completion(result);
        });
    } else {
        boost::asio::post(io_, [alive, completion, ec, guard] {
            if (alive)
                completion(ec);
        });
    }
}

void px_threats_store_t::give_up(weak_db_t const& weak)
{
    worker_.queue->post([this, weak] {
        auto const database = weak.lock();
        if (alive_.ended() || !database || database != database_)
            return;  // handled already, or a newer database is in use
        database_.reset();
        delegate_->on_database_error(worker_t::data_corrupted());
    });
}
