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
    : worker_(std::make_shared<worker_t>(io, delegate))
{
    // The batches hold the worker's state, so that one cut short at
    // shutdown still has it.
    std::shared_ptr<worker_t> const worker = worker_;
    worker_->batch.on_begin = [worker] { worker->begin_batch(); };
    worker_->batch.on_end = [worker] { worker->end_batch(); };
}

px_quarantine_thread_t::~px_quarantine_thread_t()
{
    // Neither is held by the worker state any more: a batch on its way
    // keeps its own copies.
    worker_->batch.on_begin = nullptr;
    worker_->batch.on_end = nullptr;
}

px_quarantine_thread_t::worker_t::worker_t(boost::asio::io_context& io, delegate_t& delegate_)
    : delegate(delegate_), queue(px_task_queue_t::create(io)), batch(queue)
{
}

std::shared_ptr<px_task_queue_t> const& px_quarantine_thread_t::queue() const { return worker_->queue; }

std::uint64_t px_quarantine_thread_t::worker_t::keep(completion_t const& completion)
{
    completions.emplace(++last_completion, completion);
    return last_completion;
}

void px_quarantine_thread_t::worker_t::complete(std::uint64_t id, boost::system::error_code const& ec)
{
    auto const found = completions.find(id);
    if (stopped || found == completions.end())
        return;
    completion_t const completion = std::move(found->second);
    completions.erase(found);
    completion(ec);
}

void px_quarantine_thread_t::post(function_t const& function, completion_t const& completion)
{
    auto const worker = worker_;
    if (worker->stopped)
        return;
    std::uint64_t const id = worker->keep(completion);
    worker->batch.add([worker, function, id] {
        boost::system::error_code const ec =
            worker->batch_error && *worker->batch_error ? *worker->batch_error : worker->run(function);
        auto batch = worker->batch_error;
        px_batch_queue_t::defer([worker, id, ec, batch] {
            worker->complete(id, ec || !batch ? ec : *batch);  // success only after the COMMIT
        });
    });
}

void px_quarantine_thread_t::post_single(function_t const& function, completion_t const& completion)
{
    auto const worker = worker_;
    if (worker->stopped)
        return;
    std::uint64_t const id = worker->keep(completion);
    worker->queue->enqueue([worker, function, id] {
        boost::system::error_code const ec = worker->run(function);
        worker->queue->post([&] { worker->complete(id, ec); });
    });
}

void px_quarantine_thread_t::request_data_base(function_t const& function)
{
    auto const worker = worker_;
    if (worker->stopped)
        return;
    worker->queue->enqueue([worker, function] {
        auto promise = std::make_shared<database_promise_t>();
        auto future = promise->get_future();
        boost::system::error_code const asked = worker->queue->post([&] {
            if (!worker->stopped)
                worker->delegate.on_quarantine_db_request(promise);
        });
        promise.reset();
        if (asked)
            return;  // abandoned
        std::shared_ptr<px_quarantine_data_base_t> database;
        try {
            database = future.get();  // interrupted by stop()
        } catch (boost::broken_promise const&) {
            return;  // the owner stopped without one
        }
        worker->cache = std::make_unique<px_quarantine_cache_t>(database);
        ++worker->generation;
        try {
            function(*worker->cache);
        } catch (px_db_error_t const& e) {
            // As in run(): only a broken file is given up; a full disk, an
            // I/O error or a lock held elsewhere leaves it in use.
            if (e.broken())
                worker->handle_db_error(e);
            else
                log_line(NB_LOG_ERROR, e);
        } catch (boost::system::system_error const& e) {
            log_line(NB_LOG_WARNING, e);
        }
    });
}

void px_quarantine_thread_t::worker_t::set_held(held_t& held, bool on) const
{
    held.held = on;
    held.generation = generation;
}

void px_quarantine_thread_t::stop()
{
    worker_->stopped = true;
    worker_->batch.pending.clear();
    worker_->queue->abandon();
    worker_->completions.clear();
}

boost::system::error_code px_quarantine_thread_t::worker_t::run(function_t const& function)
{
    if (!cache)
        return data_corrupted();
    try {
        function(*cache);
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

void px_quarantine_thread_t::worker_t::handle_db_error(px_db_error_t const& e)
{
    log_line(NB_LOG_ERROR, e);
    cache.reset();
    queue->post([this] {
        if (!stopped)
            delegate.on_database_error(data_corrupted());
    });
}

void px_quarantine_thread_t::worker_t::begin_batch()
{
    batch_error = std::make_shared<boost::system::error_code>();
    if (!cache)
        return;  // every task answers EC_DATA_CORRUPTED
    try {
        cache->begin();
    } catch (px_db_error_t const& e) {
        *batch_error = e.broken() ? data_corrupted() : e.code();
        if (e.broken())
            handle_db_error(e);
        else
            log_line(NB_LOG_ERROR, e);
    }
}

void px_quarantine_thread_t::worker_t::end_batch()
{
    if (*batch_error || !cache)
        return;  // no transaction to end (a broken database took its work along)
    try {
        cache->commit();
    } catch (px_db_error_t const& e) {
        *batch_error = e.broken() ? data_corrupted() : e.code();
        if (e.broken())
            return handle_db_error(e);
        log_line(NB_LOG_ERROR, e);
        try {
            cache->rollback();
        } catch (px_db_error_t const& again) {
            log_line(NB_LOG_ERROR, again);
        }
    }
}
