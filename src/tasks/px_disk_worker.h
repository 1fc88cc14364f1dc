// Disk work of boot-record scans, off the event loop.
//
// Flushing a disk, listing the machine's disks (every device is opened),
// sync and re-reading a partition table can each take long on a slow or hung
// device. They run here, on one worker thread of the scan registry, one job at
// a time in arrival order; each result comes back on the event loop, where a
// job whose owner has gone meanwhile finds its callback a no-op (owners bind
// weak references). Closing a boot link never waits for a job.
//
// Event-loop thread, except the jobs themselves.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "scan/px_kp_connector.h"
#include "tasks/px_disk.h"

class px_task_queue_t;

class px_disk_worker_t
{
public:
    using job_t = std::function<void()>;
    // Called on the event loop with what the job threw (null when nothing).
    using done_t = std::function<void(std::exception_ptr)>;

    explicit px_disk_worker_t(boost::asio::io_context& io);
    // Stops the worker.
    ~px_disk_worker_t();

    px_disk_worker_t(px_disk_worker_t const&) = delete;
    px_disk_worker_t& operator=(px_disk_worker_t const&) = delete;

    // Runs `job` on the worker, then posts `done` to the event loop. A
    // std::exception of the job goes to `done`. Throws
    // boost::thread_resource_error when no thread can be started; neither the
    // job nor `done` runs then.
    void run(job_t job, done_t done);

    // The engine connector's disk steps, done on this worker: the flush and
    // the device-only disk list before a boot request, the sync and
    // partition-table re-read after a cured boot record. The worker must
    // outlive every connector that uses them.
    px_kp_connector_t::disk_ops_t connector_ops();

    // Where the disk steps of this worker, the boot scans that use it and
    // the client links' disk lists find the system's tables: the real ones
    // unless set. Set before the first job and the first client link; a job
    // takes the roots it was given at its start.
    px_disk_roots_t const& roots() const { return roots_; }
    void set_roots(px_disk_roots_t roots) { roots_ = std::move(roots); }

    // Interrupts and joins the worker (waiting for a job that is running) and
    // drops the queued jobs; their `done` never runs.
    void stop();

private:
    boost::asio::io_context& io_;
    std::shared_ptr<px_task_queue_t> queue_;
    px_disk_roots_t roots_;
};
