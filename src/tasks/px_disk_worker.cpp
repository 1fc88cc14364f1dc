/*
 * Runs blocking disk jobs on a task queue and brings each outcome back to the io_context, where
 * `done` is called. connector_ops() wraps the flush, enumeration and re-read steps in this
 * pattern, passing results through shared objects that the job fills before `done` reads them.
 */
#include "tasks/px_disk_worker.h"

#include <atomic>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/px_task_queue.h"
#include "tasks/px_disk.h"

px_disk_worker_t::px_disk_worker_t(boost::asio::io_context& io)
    : io_(io)
{
}

px_disk_worker_t::~px_disk_worker_t()
{
    stop();
}

void px_disk_worker_t::stop()
{
    if (queue_)
        queue_->stop();
}

void px_disk_worker_t::run(job_t job, done_t done)
{
    if (!queue_)
        queue_ = px_task_queue_t::create(io_);
    // A job left queued by a failed thread start must not run later, when
    // the caller has already taken the failure.
    auto live = std::make_shared<std::atomic<bool>>(true);
    // The job holds this reference and not the worker itself, so the io_context must outlive
    // queued jobs.
    boost::asio::io_context& io = io_;
    try {
        queue_->enqueue([live, job, done, &io] {
            if (!*live)
                return;
            std::exception_ptr error;
            try {
                job();
            } catch (std::exception const&) {
                error = std::current_exception();
            }
            boost::asio::post(io, [live, done, error] {
                if (*live)
                    done(error);
            });
        });
    } catch (...) {
        *live = false;
        // The caller learns of the failure from the exception alone; the cleared flag keeps `done`
        // from being called as well.
        throw;
    }
}

px_kp_connector_t::disk_ops_t px_disk_worker_t::connector_ops()
{
    px_kp_connector_t::disk_ops_t ops;
    // Both operations capture the worker, so they must not be called after it is destroyed. The
    // roots are copied into each job.
    ops.prepare = [this](std::string const& device, px_kp_connector_t::prepared_t const& done) {
        auto disks = std::make_shared<px_disk_list_t>();
        run(
            [device, disks, roots = roots_] {
                px_disk_pre_scan(device, roots);
                *disks = px_enumerate_disks(true, roots);
            },
            [disks, done](std::exception_ptr error) { done(*disks, error); });
    };
    ops.reread = [this](std::string const& device, std::function<void(bool)> const& done) {
        auto ok = std::make_shared<bool>(false);
        run([device, ok, roots = roots_] { *ok = px_disk_reread(device, roots); },
            [ok, done](std::exception_ptr error) { done(!error && *ok); });
    };
    return ops;
}
