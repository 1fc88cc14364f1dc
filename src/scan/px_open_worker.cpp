/*
 * A queue guarded by mutex_ joins two threads: open_file adds jobs and starts the thread with the
 * first one, and run takes the whole queue, opens the files with the lock released and posts the
 * results of the pass to io_. thread_ is assigned outside the lock, so open_file and the
 * destructor have to be called from one thread.
 */
#include "scan/px_open_worker.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "framework/nb_error.h"

px_open_worker_t::px_open_worker_t(boost::asio::io_context& io)
    : io_(io)
{
}

px_open_worker_t::~px_open_worker_t()
{
    {
        // Setting stopping_ under the lock keeps the worker from missing it between its test and
        // its wait.
        boost::lock_guard<boost::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_one();
    // The thread exists only if a job was ever queued. It has to end before the members that run
    // uses are destroyed.
    if (thread_.joinable())
        thread_.join();
}

void px_open_worker_t::open_file(nb_fs_identity_ptr who, std::string path, done_t done, kind_t kind)
{
    bool start = false;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        jobs_.push_back(job_t {std::move(who), std::move(path), std::move(done), kind});
        start = !thread_.joinable();
    }
    // A new thread finds the job already queued, so only a running one needs waking.
    if (start)
        thread_ = boost::thread(&px_open_worker_t::run, this);
    else
        wake_.notify_one();
}

std::size_t px_open_worker_t::backlog()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return jobs_.size();
}

void px_open_worker_t::open_one(job_t const& job, result_t& result)
{
    if (job.kind == kind_t::any) {
        // O_NONBLOCK lets the open of a FIFO without a writer return at once.
        result.fd.reset(::open(job.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!result.fd.valid()) {
            result.ec = nb_errno_code(errno);
            result.what = "open";
            return;
        }
    } else {
        boost::system::error_code ec;
        result.fd = px_open_file(job.path, O_RDONLY | O_NOFOLLOW | O_NOCTTY, 0, ec);
        if (ec) {
            result.ec = ec;
            result.what = "open";
            return;
        }
    }
    if (::fstat(result.fd, &result.st) != 0) {
        // errno is read before the reset, as closing a descriptor may change it.
        result.ec = nb_errno_code(errno);
        result.what = "fstat";
        result.fd.reset();
    }
}

void px_open_worker_t::run()
{
    px_lifetime_t::guard_t const alive = alive_.guard();
    std::deque<job_t> jobs;
    for (;;) {
        {
            boost::unique_lock<boost::mutex> lock(mutex_);
            while (jobs_.empty() && !stopping_)
                wake_.wait(lock);
            // Stopping wins over jobs still queued.
            if (stopping_)
                return;
            // The local deque is empty here, so the swap leaves jobs_ empty and callers can queue
            // more while files are opened.
            jobs.swap(jobs_);
        }
        auto results = std::make_shared<std::vector<std::pair<done_t, result_t>>>();
        results->reserve(jobs.size());
        // One change of identity for each run of jobs of the same identity.
        std::unique_ptr<nb_fs_identity_scope_t> scope;
        nb_fs_identity_t const* current = nullptr;
        boost::system::error_code scope_error;
        for (job_t& job : jobs) {
            result_t result;
            nb_fs_identity_t const* const who = job.who && !job.who->is_root() ? job.who.get() : nullptr;
            // Null is both the daemon's own identity and the starting value, so the scope is
            // tested too. After a failed change there is no scope, and the next job tries again.
            if (who != current || !scope) {
                // Without this, the new scope would be made before the old one's destructor ran.
                scope.reset();
                scope_error.clear();
                try {
                    scope.reset(new nb_fs_identity_scope_t(who));
                } catch (boost::system::system_error const& e) {
                    scope_error = e.code();
                }
                current = who;
            }
            if (scope_error) {
                result.ec = scope_error;
                result.what = "setfsuid";
            } else {
                open_one(job, result);
            }
            results->emplace_back(std::move(job.done), std::move(result));
        }
        // The scope was given a raw pointer to an identity that jobs keeps alive, so it ends
        // before the jobs are cleared.
        scope.reset();
        jobs.clear();
        boost::asio::post(io_, [alive, results] {
            if (!alive)
                return;
            for (auto& entry : *results)
                entry.first(entry.second);
        });
    }
}
