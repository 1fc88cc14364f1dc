#include "quarantine/px_quarantine_thread.h"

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
        nb_log(level, std::string("Quarantine: ") + nb_exception_text(e));
}

}  // namespace

px_quarantine_thread_t::px_quarantine_thread_t(boost::asio::io_context& io, delegate_t& delegate)
    : delegate_(delegate), queue_(px_task_queue_t::create(io)), batch_(queue_), stopped_(std::make_shared<bool>())
{
    batch_.on_begin = [this] { begin_batch(); };
    batch_.on_end = [this] { end_batch(); };
}

void px_quarantine_thread_t::post(function_t const& function, completion_t const& completion)
{
    if (*stopped_)
        return;
    auto stopped = stopped_;
    batch_.add([this, function, completion, stopped] {
        boost::system::error_code const ec = batch_error_ && *batch_error_ ? *batch_error_ : run(function);
        auto batch = batch_error_;
        px_batch_queue_t::defer([completion, ec, stopped, batch] {
            if (!*stopped)
                completion(ec || !batch ? ec : *batch);  // success only after the COMMIT
        });
    });
}

void px_quarantine_thread_t::post_single(function_t const& function, completion_t const& completion)
{
    if (*stopped_)
        return;
    auto stopped = stopped_;
    queue_->enqueue([this, function, completion, stopped] {
        boost::system::error_code const ec = run(function);
        queue_->post([&] {
            if (!*stopped)
                completion(ec);
        });
    });
}

void px_quarantine_thread_t::request_data_base(function_t const& function)
{
    if (*stopped_)
        return;
    queue_->enqueue([this, function] {
        auto promise = std::make_shared<database_promise_t>();
        auto future = promise->get_future();
        auto stopped = stopped_;
        queue_->post([&] {
            if (!*stopped)
                delegate_.on_quarantine_db_request(promise);
        });
        auto const database = future.get();  // interrupted by stop()
        cache_ = std::make_unique<px_quarantine_cache_t>(database);
        ++generation_;
        try {
            function(*cache_);
        } catch (px_db_error_t const& e) {
            // As in run(): only a broken file is given up; a full disk, an
            // I/O error or a lock held elsewhere leaves it in use.
            if (e.broken())
                handle_db_error(e);
            else
                log_line(NB_LOG_ERROR, e);
        } catch (boost::system::system_error const& e) {
            log_line(NB_LOG_WARNING, e);
        }
    });
}

void px_quarantine_thread_t::set_held(held_t& held, bool on) const
{
    held.held = on;
    held.generation = generation_;
}

void px_quarantine_thread_t::stop()
{
    *stopped_ = true;
    batch_.pending.clear();
    queue_->stop();
}

boost::system::error_code px_quarantine_thread_t::run(function_t const& function)
{
    if (!cache_)
        return data_corrupted();
    try {
        function(*cache_);
        return {};
    } catch (boost::system::system_error const& e) {
        log_line(NB_LOG_DEBUG, e);
        return e.code();
    } catch (px_db_error_t const& e) {
        if (!e.broken()) {
            log_line(NB_LOG_ERROR, e);
            return e.code();
        }
        handle_db_error(e);
        return data_corrupted();
    }
}

void px_quarantine_thread_t::handle_db_error(px_db_error_t const& e)
{
    log_line(NB_LOG_ERROR, e);
    cache_.reset();
    auto stopped = stopped_;
    queue_->post([this, stopped] {
        if (!*stopped)
            delegate_.on_database_error(data_corrupted());
    });
}

void px_quarantine_thread_t::begin_batch()
{
    batch_error_ = std::make_shared<boost::system::error_code>();
    if (!cache_)
        return;  // every task answers EC_DATA_CORRUPTED
    try {
        cache_->begin();
    } catch (px_db_error_t const& e) {
        *batch_error_ = e.broken() ? data_corrupted() : e.code();
        if (e.broken())
            handle_db_error(e);
        else
            log_line(NB_LOG_ERROR, e);
    }
}

void px_quarantine_thread_t::end_batch()
{
    if (*batch_error_ || !cache_)
        return;  // no transaction to end (a broken database took its work along)
    try {
        cache_->commit();
    } catch (px_db_error_t const& e) {
        *batch_error_ = e.broken() ? data_corrupted() : e.code();
        if (e.broken())
            return handle_db_error(e);
        log_line(NB_LOG_ERROR, e);
        try {
            cache_->rollback();
        } catch (px_db_error_t const& again) {
            log_line(NB_LOG_ERROR, again);
        }
    }
}
