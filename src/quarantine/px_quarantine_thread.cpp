#include "quarantine/px_quarantine_thread.h"

#include <boost/system/system_error.hpp>

#include "threats/px_sqlite.h"

px_quarantine_thread_t::px_quarantine_thread_t(boost::asio::io_context& io, delegate_t& delegate)
    : worker_(std::make_shared<worker_t>(io, delegate))
{
    // The batches hold the worker's state, so that one cut short at
    // shutdown still has it.
    std::shared_ptr<worker_t> const worker = worker_;
    worker_->batch.on_begin = [worker] { worker->begin_batch(worker->cache.get(), [&] { worker->give_up(); }); };
    worker_->batch.on_end = [worker] { worker->end_batch(worker->cache.get(), [&] { worker->give_up(); }); };
}

px_quarantine_thread_t::~px_quarantine_thread_t()
{
    // Neither is held by the worker state any more: a batch on its way
    // keeps its own copies.
    worker_->batch.on_begin = nullptr;
    worker_->batch.on_end = nullptr;
}

px_quarantine_thread_t::worker_t::worker_t(boost::asio::io_context& io, delegate_t& delegate_)
    // A batch whose cache is missing or gone reports nothing of its own:
    // each of its tasks answers for itself.
    : px_db_worker_t(io, "Quarantine: ", boost::system::error_code()), delegate(delegate_)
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
        boost::system::error_code const failed = worker->batch_failure();
        boost::system::error_code const ec = failed ? failed : worker->run(function);
        worker->defer(ec, [worker, id](boost::system::error_code const& result) {
            worker->complete(id, result);  // success only after the COMMIT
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
            worker->fail(e, [&] { worker->give_up(); });
        } catch (boost::system::system_error const& e) {
            worker->log(NB_LOG_WARNING, e);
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
    worker_->stop_write_backs();
    worker_->batch.pending.clear();
    worker_->queue->abandon();
    worker_->completions.clear();
}

boost::system::error_code px_quarantine_thread_t::worker_t::run(function_t const& function)
{
    if (!cache)
        return data_corrupted();
    return px_db_worker_t::run([&] { function(*cache); }, [this] { give_up(); });
}

void px_quarantine_thread_t::worker_t::give_up()
{
    cache.reset();
    queue->post([this] {
        if (!stopped)
            delegate.on_database_error(data_corrupted());
    });
}
