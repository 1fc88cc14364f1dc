#include "scan/px_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>

#include <boost/asio/post.hpp>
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

bool is_canceled(std::exception_ptr const& error)
{
    return error && nb_exception_ptr_to_error_code(error) == qm::make_error_code(qm::EC_CANCELED);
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
{
}

px_hash_worker_t::~px_hash_worker_t()
{
    // A thread ends at its wait for a job, which it reaches only when no
    // job is left that it may take: the jobs queued are finished first.
    for (auto& thread : threads_)
        if (thread->joinable())
            thread->interrupt();
    for (auto& thread : threads_)
        if (thread->joinable())
            thread->join();
}

void px_hash_worker_t::start_thread()
{
    threads_.emplace_back(new boost::thread(std::bind(&px_hash_worker_t::run, this)));
}

void px_hash_worker_t::enqueue(std::shared_ptr<px_file_t const> const& file, std::uint32_t uid)
{
    if (stopping_) {
        result_t result;
        result.key = key_t(file->dev, file->ino);
        result.error = nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_CANCELED));
        post_result(std::move(result));
        return;
    }
    if (threads_.empty())
        start_thread();
    bool more = false;
    {
        boost::lock_guard<boost::mutex> lock(jobs_mutex_);
        jobs_.push(uid, job_t {file->dev, file->ino, file});
        // Another thread when more uids wait than threads are free.
        more = threads_.size() < max_threads_ && jobs_.ready() > threads_.size() - busy_;
    }
    jobs_cond_.notify_one();
    if (more) {
        try {
            start_thread();
        } catch (boost::thread_resource_error const&) {
            // The threads there are take the job in turn.
        }
    }
}

void px_hash_worker_t::stop()
{
    stopping_ = true;
    std::vector<job_t> queued;
    {
        boost::lock_guard<boost::mutex> lock(jobs_mutex_);
        jobs_.drain([&](std::uint32_t, job_t&& job) { queued.push_back(std::move(job)); });
    }
    for (auto const& job : queued) {
        result_t result;
        result.key = key_t(job.dev, job.ino);
        result.error = nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_CANCELED));
        post_result(std::move(result));
    }
}

px_fd_t px_hash_worker_t::open_checked(std::shared_ptr<px_file_t const> const& file)
{
    // Without following a final symbolic link, and checked against the
    // inode the request names: digests stored or sent for this inode must be
    // of its own content, never of a file swapped in at its path.
    boost::system::error_code ec;
    px_fd_t fd = px_open_file(file->path, O_RDONLY | O_NOFOLLOW, 0, ec);
    if (ec)
        throw boost::system::system_error(ec, "px_open_file");

    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw_errno("fstat");
    if (static_cast<std::uint64_t>(st.st_dev) != file->dev
        || static_cast<std::uint64_t>(st.st_ino) != file->ino)
        throw boost::system::system_error(qm::make_error_code(qm::EC_FILE_WAS_CHANGED), "fstat");
    return fd;
}

px_hash_set_t px_hash_worker_t::digest(int fd, bounds_t const& bounds, std::string* skipped)
{
    if (bounds.max_size != ~std::uint64_t(0)) {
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
        if (bounds.stop && *bounds.stop)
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
    px_fd_t owned;
    std::string skipped;
    return digest(readable_fd(file, owned), bounds_t(), &skipped);
}

int px_hash_worker_t::readable_fd(std::shared_ptr<px_file_t const> const& file, px_fd_t& owned)
{
    // An open file is read through its own descriptor: the digests are of
    // the very file the requester's open reached.
    if (file->fd.valid())
        return file->fd.get();
    owned = open_checked(file);
    return owned.get();
}

void px_hash_worker_t::run()
{
    for (;;) {
        job_t job;
        std::uint32_t uid = 0;
        {
            boost::unique_lock<boost::mutex> lock(jobs_mutex_);
            // The thread's only interruption point: an interruption takes
            // effect once no job is left that this thread may take.
            while (!jobs_.take(uid, job))
                jobs_cond_.wait(lock);
            ++busy_;
        }
        run_job(job);
        job = job_t();
        {
            boost::lock_guard<boost::mutex> lock(jobs_mutex_);
            jobs_.done(uid);
            --busy_;
        }
        // The uid's next job may be taken by a thread that waits.
        jobs_cond_.notify_one();
    }
}

void px_hash_worker_t::run_job(job_t const& job)
{
    result_t result;
    result.key = key_t(job.dev, job.ino);
    result.file = job.file.lock();
    if (!result.file) {
        result.error = nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_CANCELED));
    } else {
        // A failure before the content is read concerns this path only;
        // other paths of the inode may still be readable.
        bool opened = false;
        try {
            px_fd_t owned;
            int const fd = readable_fd(result.file, owned);
            opened = true;
            bounds_t bounds;
            bounds.stop = &stopping_;
            bounds.max_size = max_digest_size;
            bounds.deadline = std::chrono::steady_clock::now() + time_limit_;
            bounds.limit = time_limit_;
            std::string skipped;
            result.hashes = digest(fd, bounds, &skipped);
            if (!skipped.empty())
                NB_LOG(NB_LOG_DEBUG, "HashWorker: No digests of " + nb_log_quoted(result.file->path) + ": "
                    + skipped);
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_DEBUG, std::string("HashWorker: ") + nb_exception_text(e));
            result.error = std::current_exception();
            result.hashes = px_hash_set_t();
            if (!opened)
                result.failed_path = result.file->path;
        }
    }
    post_result(std::move(result));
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

// ---------------------------------------------------------------------------
// px_hash_queue_t

px_hash_queue_t::delegate_t::~delegate_t() = default;

px_hash_queue_t::px_hash_queue_t(px_inventory_t& inventory, delegate_t* delegate)
    : px_hash_queue_t(*inventory.hash_worker, delegate)
{
}

px_hash_queue_t::px_hash_queue_t(px_hash_worker_t& worker, delegate_t* delegate)
    : delegate_(delegate)
    , worker_(&worker)
{
}

px_hash_queue_t::~px_hash_queue_t()
{
    connection_.disconnect();
}

void px_hash_queue_t::enqueue(std::shared_ptr<px_file_t const> const& file, std::uint32_t uid)
{
    waiters_.emplace(px_hash_worker_t::key_t(file->dev, file->ino), file);
    worker_->enqueue(file, uid);
    if (!connection_.connected())
        connection_ = worker_->hashed.connect(std::bind(&px_hash_queue_t::on_hashed, this,
            std::placeholders::_1, std::placeholders::_2, std::placeholders::_3,
            std::placeholders::_4));
}

void px_hash_queue_t::on_hashed(px_hash_worker_t::key_t const& key,
    std::string const& failed_path, std::exception_ptr const& error, px_hash_set_t const& hashes)
{
    auto const range = waiters_.equal_range(key);
    if (range.first == range.second)
        return;

    // A cancelled job only says that the file it was made for is gone, and a
    // path that failed to open says nothing of the inode's other paths. Live
    // files the result does not concern keep waiting for their own jobs.
    bool const canceled = is_canceled(error);

    std::vector<std::shared_ptr<px_file_t const>> answered;
    for (auto i = range.first; i != range.second;) {
        auto file = i->second.lock();
        if (file && (canceled || (!failed_path.empty() && file->path != failed_path))) {
            ++i;
            continue;
        }
        if (file)
            answered.push_back(std::move(file));
        i = waiters_.erase(i);
    }
    if (waiters_.empty())
        connection_.disconnect();

    delegate_t* const delegate = delegate_;
    for (auto const& file : answered) {
        if (error)
            delegate->on_hash_error(file, error);
        else
            delegate->on_hashes_computed(file, hashes);
    }
}
