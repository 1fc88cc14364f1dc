#include "scan/px_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/evp.h>

#include "core/px_inventory.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "scan/px_file.h"

namespace {

// One EVP digest context; the OpenSSL return values are not looked at.
class evp_hash_t : public px_hash_t
{
public:
    explicit evp_hash_t(EVP_MD const* md)
        : ctx_(EVP_MD_CTX_new())
    {
        if (!ctx_)
            throw std::bad_alloc();
        EVP_DigestInit_ex(ctx_, md, nullptr);
    }
    ~evp_hash_t() override { EVP_MD_CTX_free(ctx_); }

    evp_hash_t(evp_hash_t const&) = delete;
    evp_hash_t& operator=(evp_hash_t const&) = delete;

    void update(void const* data, std::size_t size) override
    {
        EVP_DigestUpdate(ctx_, data, size);
    }

    std::string final() override
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(ctx_, md, &size);
        return std::string(reinterpret_cast<char const*>(md), size);
    }

private:
    EVP_MD_CTX* ctx_;
};

class sha1_t : public evp_hash_t
{
public:
    sha1_t()
        : evp_hash_t(EVP_sha1())
    {
    }
};

class sha256_t : public evp_hash_t
{
public:
    sha256_t()
        : evp_hash_t(EVP_sha256())
    {
    }
};

std::size_t const digest_slice_size = 16 * 1024;

[[noreturn]] void throw_errno(char const* what)
{
    throw boost::system::system_error(errno, boost::system::system_category(), what);
}

// Waits on `cond` until notified or `until` (none: until notified).
void wait_until(boost::condition_variable& cond, boost::unique_lock<boost::mutex>& lock,
    std::chrono::steady_clock::time_point until)
{
    if (until == std::chrono::steady_clock::time_point::max()) {
        cond.wait(lock);
        return;
    }
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now()).count();
    cond.wait_for(lock, boost::chrono::milliseconds(std::max<long long>(left + 1, 1)));
}

} // namespace

px_hash_t::~px_hash_t() = default;

std::unique_ptr<px_hash_t> px_make_sha1_hash()
{
    return std::unique_ptr<px_hash_t>(new sha1_t());
}

std::unique_ptr<px_hash_t> px_make_sha256_hash()
{
    return std::unique_ptr<px_hash_t>(new sha256_t());
}

// ---------------------------------------------------------------------------
// px_hash_worker_t

// One thread of the worker; guarded by the core's mutex.
struct px_hash_worker_t::thread_t
{
    std::unique_ptr<boost::thread> thread;
    // Left in a read past its job's deadline, and then ended by itself.
    bool stuck = false;
    bool ended = false;
};

// A job in hand. Guarded by the core's mutex but `abandoned`, which the
// reading thread also looks at between reads.
struct px_hash_worker_t::running_t
{
    std::uint32_t uid = 0;
    key_t key;
    std::shared_ptr<px_file_t const> file;
    std::string path;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<thread_t> thread;
    std::atomic<bool> abandoned {false};
};

struct px_hash_worker_t::core_t
{
    std::chrono::milliseconds time_limit {0};
    boost::mutex mutex;
    // The threads wait on it for a job; the worker's destructor for the
    // end of the jobs in hand.
    boost::condition_variable jobs_cond;
    boost::condition_variable watch_cond;
    px_fair_queue_t<job_t> jobs;
    std::vector<std::shared_ptr<thread_t>> threads;
    std::vector<std::shared_ptr<running_t>> running;
    // Threads neither stuck nor ended, and those of them with a job in hand.
    std::size_t live = 0;
    std::size_t busy = 0;
    // Stuck threads still in their read, per uid and in all.
    std::map<std::uint32_t, unsigned> stuck;
    unsigned stuck_total = 0;
    std::atomic<bool> stopping {false};
    // When stop() was called: a job in hand then ends at its next read, and
    // is left in its read only when it has not a little later.
    std::chrono::steady_clock::time_point stopped_at;
};

px_hash_worker_t::px_hash_worker_t(px_inventory_t& inventory)
    : px_hash_worker_t(static_cast<boost::asio::io_context&>(inventory.io))
{
    stop_connection_ = inventory.connect_stop([this] { stop(); });
}

px_hash_worker_t::px_hash_worker_t(
    boost::asio::io_context& io, std::chrono::milliseconds time_limit, std::size_t threads)
    : io_(io)
    , time_limit_(time_limit)
    , max_threads_(std::max<std::size_t>(threads, 1))
    , core_(std::make_shared<core_t>())
{
    core_->time_limit = time_limit;
}

px_hash_worker_t::~px_hash_worker_t()
{
    std::vector<std::shared_ptr<thread_t>> threads;
    watch_timer_.reset();
    {
        // A thread ends at its wait for a job, which it reaches only when no
        // job is left that it may take: the jobs queued are finished first,
        // each within its time limit.
        boost::unique_lock<boost::mutex> lock(core_->mutex);
        for (auto const& thread : core_->threads)
            if (!thread->stuck)
                thread->thread->interrupt();
        // After a stop the jobs in hand end at their next read, or are left
        // to end by themselves: none holds the end up.
        for (;;) {
            auto const next = abandon_overdue(core_->stopping);
            if (core_->jobs.size() == 0 && core_->busy == 0)
                break;
            wait_until(core_->watch_cond, lock, next);
        }
        for (auto const& thread : core_->threads) {
            if (thread->stuck && !thread->ended) {
                thread->thread->detach();
                continue;
            }
            thread->thread->interrupt();
            threads.push_back(thread);
        }
    }
    for (auto const& thread : threads)
        if (thread->thread->joinable())
            thread->thread->join();
}

void px_hash_worker_t::start_thread()
{
    // Threads that ended after being stuck are joined here, at once.
    auto& threads = core_->threads;
    for (auto i = threads.begin(); i != threads.end();) {
        if ((*i)->ended) {
            if ((*i)->thread->joinable())
                (*i)->thread->join();
            i = threads.erase(i);
        } else {
            ++i;
        }
    }
    auto thread = std::make_shared<thread_t>();
    thread->thread.reset(new boost::thread(std::bind(&px_hash_worker_t::run, core_, this, thread)));
    threads.push_back(thread);
    ++core_->live;
}

void px_hash_worker_t::start_more()
{
    // Another thread when more uids wait than threads are free.
    if (core_->live < max_threads_ && core_->jobs.ready() > core_->live - core_->busy) {
        try {
            start_thread();
        } catch (boost::thread_resource_error const&) {
            // The threads there are take the job in turn.
        }
    }
}

void px_hash_worker_t::enqueue(
    std::shared_ptr<px_file_t const> const& file, std::uint32_t uid, std::uint64_t max_size)
{
    if (core_->stopping) {
        result_t result;
        result.key = key_t(file->dev, file->ino);
        result.error = nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_CANCELED));
        post_result(std::move(result));
        return;
    }
    // Root's work on a user's file is that user's.
    std::uint32_t const charged = uid == 0 ? file->uid : uid;
    {
        boost::lock_guard<boost::mutex> lock(core_->mutex);
        if (core_->live == 0)
            start_thread();
        core_->jobs.push(charged, job_t {file->dev, file->ino, file, max_size});
        start_more();
    }
    core_->jobs_cond.notify_one();
    // No job that starts from now on is due before its time limit.
    if (!watching_)
        watch_at(std::chrono::steady_clock::now() + time_limit_ + overdue_grace());
}

std::chrono::milliseconds const px_hash_worker_t::stop_grace{200};

std::chrono::milliseconds px_hash_worker_t::overdue_grace() const
{
    return std::min<std::chrono::milliseconds>(time_limit_ / 4 + std::chrono::milliseconds(100),
        std::chrono::seconds(5));
}

void px_hash_worker_t::watch_at(std::chrono::steady_clock::time_point when)
{
    if (!watch_timer_)
        watch_timer_.reset(new boost::asio::steady_timer(io_));
    watching_ = true;
    watch_timer_->expires_at(when);
    watch_timer_->async_wait(alive_.wrap([this](boost::system::error_code const& ec) {
        if (ec)
            return;
        watching_ = false;
        watch();
    }));
}

void px_hash_worker_t::stop()
{
    std::vector<job_t> queued;
    {
        boost::lock_guard<boost::mutex> lock(core_->mutex);
        if (!core_->stopping)
            core_->stopped_at = std::chrono::steady_clock::now();
        core_->stopping = true;
        core_->jobs.drain([&](std::uint32_t, job_t&& job) { queued.push_back(std::move(job)); });
    }
    for (auto const& job : queued) {
        result_t result;
        result.key = key_t(job.dev, job.ino);
        result.error = nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_CANCELED));
        post_result(std::move(result));
    }
}

px_fd_t px_hash_worker_t::open_checked(std::string const& path, std::uint64_t dev, std::uint64_t ino)
{
    // Without following a final symbolic link, and checked against the
    // inode the request names: digests stored or sent for this inode must be
    // of its own content, never of a file swapped in at its path.
    boost::system::error_code ec;
    px_fd_t fd = px_open_file(path, O_RDONLY | O_NOFOLLOW, 0, ec);
    if (ec)
        throw boost::system::system_error(ec, "px_open_file");

    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw_errno("fstat");
    if (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != ino)
        throw boost::system::system_error(qm::make_error_code(qm::EC_FILE_WAS_CHANGED), "fstat");
    return fd;
}

px_hash_set_t px_hash_worker_t::digest(int fd, bounds_t const& bounds, std::string* skipped)
{
    if (bounds.max_size != unbounded) {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            throw_errno("fstat");
        if (static_cast<std::uint64_t>(st.st_size) > bounds.max_size) {
            *skipped = "larger than " + std::to_string(bounds.max_size) + " bytes";
            return px_hash_set_t();
        }
    }
    sha1_t sha1;
    sha256_t sha256;
    // Large blocks: fewer system calls and digest calls per byte. Both
    // digests take each block while it is still in the processor's cache.
    std::unique_ptr<char[]> const buffer(new char[read_block_size]);
    off_t offset = 0;
    for (;;) {
        if ((bounds.stop && *bounds.stop) || (bounds.abandoned && *bounds.abandoned))
            throw boost::system::system_error(qm::make_error_code(qm::EC_CANCELED), "read");
        // A file that grew past the limit, or a read too slow.
        if (static_cast<std::uint64_t>(offset) > bounds.max_size) {
            *skipped = "larger than " + std::to_string(bounds.max_size) + " bytes";
            return px_hash_set_t();
        }
        if (bounds.deadline != std::chrono::steady_clock::time_point::max()
            && std::chrono::steady_clock::now() > bounds.deadline) {
            *skipped = "not read within " + std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(bounds.limit).count()) + " ms";
            return px_hash_set_t();
        }
        // At an explicit offset: a descriptor shared with its file keeps
        // no position of ours.
        ssize_t const n = ::pread(fd, buffer.get(), read_block_size, offset);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("read");
        }
        // In slices that stay in the first-level cache between the two.
        std::size_t const size = static_cast<std::size_t>(n);
        offset += n;
        for (std::size_t done = 0; done < size; done += digest_slice_size) {
            std::size_t const slice = std::min(digest_slice_size, size - done);
            sha1.update(buffer.get() + done, slice);
            sha256.update(buffer.get() + done, slice);
        }
    }
    px_hash_set_t hashes;
    hashes.sha1 = sha1.final();
    hashes.sha256 = sha256.final();
    return hashes;
}

px_hash_set_t px_hash_worker_t::compute_hashes(std::shared_ptr<px_file_t const> const& file)
{
    std::string skipped;
    // An open file is read through its own descriptor: the digests are of
    // the very file the requester's open reached.
    if (file->fd.valid())
        return digest(file->fd.get(), bounds_t(), &skipped);
    px_fd_t const owned = open_checked(file->path, file->dev, file->ino);
    return digest(owned.get(), bounds_t(), &skipped);
}

std::chrono::steady_clock::time_point px_hash_worker_t::abandon_overdue(bool all)
{
    auto const now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    std::vector<result_t> answered;
    auto& running = core_->running;
    for (auto i = running.begin(); i != running.end();) {
        running_t& job = **i;
        // A thread still reading a little past its deadline finds it at its
        // next read; one that does not by then is left in its read.
        auto overdue = job.deadline + overdue_grace();
        if (all)
            overdue = std::min(overdue, core_->stopped_at + stop_grace);
        if (overdue > now) {
            next = std::min(next, overdue);
            ++i;
            continue;
        }
        job.abandoned = true;
        job.thread->stuck = true;
        --core_->live;
        --core_->busy;
        ++core_->stuck[job.uid];
        ++core_->stuck_total;
        core_->jobs.done(job.uid);
        result_t result;
        result.key = job.key;
        result.file = std::move(job.file);
        if (all)
            result.error = nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_CANCELED));
        else
            NB_LOG(NB_LOG_DEBUG, "HashWorker: No digests of " + nb_log_quoted(job.path) + ": not read within "
                + std::to_string(time_limit_.count()) + " ms");
        answered.push_back(std::move(result));
        i = running.erase(i);
    }
    if (!answered.empty()) {
        if (!all)
            start_more();
        core_->jobs_cond.notify_all();
        for (auto& result : answered)
            post_result(std::move(result));
    }
    return next;
}

void px_hash_worker_t::watch()
{
    auto next = std::chrono::steady_clock::time_point::max();
    bool more = false;
    {
        boost::lock_guard<boost::mutex> lock(core_->mutex);
        next = abandon_overdue();
        more = !core_->running.empty() || core_->jobs.size() > 0;
    }
    if (more)
        watch_at(next != std::chrono::steady_clock::time_point::max()
                ? next
                : std::chrono::steady_clock::now() + time_limit_ + overdue_grace());
}

void px_hash_worker_t::run(std::shared_ptr<core_t> core, px_hash_worker_t* worker, std::shared_ptr<thread_t> self)
{
    for (;;) {
        job_t job;
        auto entry = std::make_shared<running_t>();
        std::string path;
        px_fd_t dup;
        bool refused = false;
        // What the thread knows of the file: the watchdog may take it from
        // the entry once the job is overdue.
        bool have_file = false;
        bool had_fd = false;
        int dup_error = 0;
        {
            boost::unique_lock<boost::mutex> lock(core->mutex);
            // The thread's only interruption point: an interruption takes
            // effect once no job is left that this thread may take.
            try {
                while (!core->jobs.take(entry->uid, job))
                    core->jobs_cond.wait(lock);
            } catch (boost::thread_interrupted const&) {
                --core->live;
                self->ended = true;
                throw;
            }
            ++core->busy;
            entry->key = key_t(job.dev, job.ino);
            entry->file = job.file.lock();
            entry->deadline = std::chrono::steady_clock::now() + core->time_limit;
            entry->thread = self;
            if (entry->file) {
                have_file = true;
                entry->path = entry->file->path;
                // The thread reads its own duplicate: the file, and its
                // descriptor, may be gone while a read blocks.
                had_fd = entry->file->fd.valid();
                if (had_fd) {
                    dup.reset(::fcntl(entry->file->fd.get(), F_DUPFD_CLOEXEC, 0));
                    dup_error = errno;
                }
            }
            auto const stuck = core->stuck.find(entry->uid);
            refused = core->stuck_total >= max_stuck
                || (stuck != core->stuck.end() && stuck->second >= max_stuck_per_uid);
            core->running.push_back(entry);
        }

        result_t result;
        result.key = entry->key;
        std::string skipped;
        if (!have_file) {
            result.error = nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_CANCELED));
        } else if (refused) {
            skipped = "reads of uid " + std::to_string(entry->uid) + " are stuck";
        } else {
            // A failure before the content is read concerns this path only;
            // other paths of the inode may still be readable.
            bool opened = false;
            try {
                if (!dup.valid()) {
                    if (had_fd) {
                        errno = dup_error;
                        throw_errno("fcntl");
                    }
                    dup = open_checked(entry->path, job.dev, job.ino);
                }
                opened = true;
                bounds_t bounds;
                bounds.stop = &core->stopping;
                bounds.abandoned = &entry->abandoned;
                bounds.max_size = job.max_size;
                bounds.deadline = entry->deadline;
                bounds.limit = core->time_limit;
                result.hashes = digest(dup.get(), bounds, &skipped);
            } catch (std::exception const& e) {
                if (!entry->abandoned)
                    NB_LOG(NB_LOG_DEBUG, std::string("HashWorker: ") + nb_exception_text(e));
                result.error = std::current_exception();
                result.hashes = px_hash_set_t();
                if (!opened)
                    result.failed_path = entry->path;
            }
        }
        dup.reset();
        {
            boost::lock_guard<boost::mutex> lock(core->mutex);
            if (entry->abandoned) {
                // Answered by the watchdog: the thread ends, the worker may
                // be gone.
                if (--core->stuck[entry->uid] == 0)
                    core->stuck.erase(entry->uid);
                --core->stuck_total;
                self->ended = true;
                return;
            }
            auto& running = core->running;
            running.erase(std::find(running.begin(), running.end(), entry));
            core->jobs.done(entry->uid);
            --core->busy;
            result.file = std::move(entry->file);
            core->watch_cond.notify_all();
        }
        // The uid's next job may be taken by a thread that waits.
        core->jobs_cond.notify_one();
        if (!skipped.empty())
            NB_LOG(NB_LOG_DEBUG, "HashWorker: No digests of " + nb_log_quoted(entry->path) + ": " + skipped);
        worker->post_result(std::move(result));
    }
}

void px_hash_worker_t::post_result(result_t result)
{
    bool first = false;
    {
        boost::lock_guard<boost::mutex> lock(results_mutex_);
        results_.push_back(std::move(result));
        first = results_.size() == 1;
    }
    if (first) {
        boost::asio::post(io_, alive_.wrap([this] { deliver(); }));
    }
}

void px_hash_worker_t::deliver()
{
    std::vector<result_t> taken;
    {
        boost::lock_guard<boost::mutex> lock(results_mutex_);
        taken.swap(results_);
    }
    for (auto& result : taken) {
        result.file.reset();
        hashed(result.key, result.failed_path, result.error, result.hashes);
    }
}
