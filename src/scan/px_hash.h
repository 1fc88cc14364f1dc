// File digests: SHA-1 and SHA-256 of a file's content, computed in one pass
// on the daemon's digest worker threads and handed back on the event loop,
// plus the per-requester front of that worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/px_lifetime.h"
#include "core/px_wait_limit.h"
#include "scan/px_fair_queue.h"

class px_file_t;
class px_fd_t;
class px_inventory_t;

// One message digest, fed in pieces.
class px_hash_t
{
public:
    virtual ~px_hash_t();
    virtual void update(void const* data, std::size_t size) = 0;
    // Finishes the digest and returns its raw bytes. Called once per object.
    virtual std::string final() = 0;
};

std::unique_ptr<px_hash_t> px_make_sha1_hash();
std::unique_ptr<px_hash_t> px_make_sha256_hash();

// The digests of one file's content.
struct px_hash_set_t
{
    std::string sha1;   // 20 raw bytes; empty when not computed
    std::string sha256; // 32 raw bytes; empty when not computed
};

// The digest worker; each job reads one file and computes both digests.
// Results come back on the event loop through `hashed`, in batches.
//
// Jobs are shared fairly between users: each job is charged to a uid, the
// uids are served in turn, one job of a uid at a time, by up to max_threads
// threads, each started when a uid waits and none is free, and kept for the
// worker's life. A job root asks for is charged to the file's owner, so that
// root's scans of users' files never fill root's own turn; a job another uid
// asks for is charged to that uid. However many jobs or however large files
// one user queues, another user's job waits for no more than one job of each
// user ahead of it, and never for a job of its own kind while a thread is
// free.
//
// Each job is bounded too: a file larger than the job's size bound, or
// whose digests take longer than the time limit, gets none (both digests
// empty, no error, and a Debug line), and its requester goes on without. The
// time limit holds even for a read that blocks: a watchdog on the event loop
// answers a job still running a little after its deadline, frees its uid's turn and starts another
// thread in place of the one left in the read, which ends by itself once the
// read returns. A uid with max_stuck_per_uid such threads still in a read
// (or the worker with max_stuck of them) gets no digests at all until one
// returns: its jobs are answered at once without.
class px_hash_worker_t
{
public:
    using key_t = std::pair<unsigned long, unsigned long>; // (st_dev, st_ino)
    // (key, failed path, error, digests). `failed path` is set only when the
    // error concerns the path the job was made for (it could not be opened,
    // or it no longer names the inode), not the inode's content.
    using hashed_signal_t = boost::signals2::signal<void(key_t const&, std::string const&,
        std::exception_ptr const&, px_hash_set_t const&)>;

    // Bytes read from a file at a time.
    static constexpr std::size_t read_block_size = 256 * 1024;
    // The size bound of the digests of a threat's record; a scanned file has
    // none but the time limit.
    static constexpr std::uint64_t max_digest_size = std::uint64_t(4) << 30;
    // No size bound.
    static constexpr std::uint64_t unbounded = ~std::uint64_t(0);
    // Threads that compute digests at once, each for another uid.
    static constexpr std::size_t max_threads = 4;
    // Threads left in a read past their deadline, per uid and in all, before
    // the jobs concerned are answered without digests at once.
    static constexpr unsigned max_stuck_per_uid = 2;
    static constexpr unsigned max_stuck = 32;

    // Stops with the registry (see stop); its jobs are bounded by
    // px_wait_limit().
    explicit px_hash_worker_t(px_inventory_t& inventory);
    // `time_limit`: how long one job may read before it gives up.
    explicit px_hash_worker_t(boost::asio::io_context& io,
        std::chrono::milliseconds time_limit = px_wait_limit(),
        std::size_t threads = max_threads);
    // Interrupts and joins the threads; jobs still queued are finished first
    // (each within its time limit) unless the worker was stopped. Threads
    // left in a read, or still in one after a stop, are left to end by
    // themselves.
    ~px_hash_worker_t();

    px_hash_worker_t(px_hash_worker_t const&) = delete;
    px_hash_worker_t& operator=(px_hash_worker_t const&) = delete;

    // Queues a job for the file (held weakly), asked for by `uid` (charged
    // as the class comment says), bounded to files of at most `max_size`
    // bytes, and returns at once. Starts the first thread when there is none
    // yet; boost::thread_resource_error when it cannot, and then nothing is
    // queued. Main thread only. After stop, the job ends at once with
    // EC_CANCELED.
    void enqueue(std::shared_ptr<px_file_t const> const& file, std::uint32_t uid,
        std::uint64_t max_size = unbounded);

    // Answers every queued job with EC_CANCELED at once and makes the running
    // one end with EC_CANCELED at its next read. Main thread only.
    void stop();

    // Reads the file at its path once and returns both digests, without the
    // bounds of a job. The file is opened without following a final symbolic
    // link, and it must still be the inode the file record names: another
    // one gives EC_FILE_WAS_CHANGED. Throws boost::system::system_error on
    // failure.
    static px_hash_set_t compute_hashes(std::shared_ptr<px_file_t const> const& file);

    // Emitted on the event loop once per finished job, whoever asked. On
    // success both digests are set; on failure both are empty and the
    // exception is set. EC_CANCELED means the worker was stopped or the job's file was dropped by its
    // owner before the job ran, which says nothing about other files of the
    // same inode.
    hashed_signal_t hashed;

private:
    struct job_t
    {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::weak_ptr<px_file_t const> file;
        std::uint64_t max_size = unbounded;
    };
    struct result_t
    {
        key_t key;
        px_hash_set_t hashes;
        std::exception_ptr error;
        // Keeps the file, when the job took it, until the result is back on
        // the event loop, so that a file is never destroyed on a worker's
        // thread.
        std::shared_ptr<px_file_t const> file;
        // The job's path when the error concerns only that path.
        std::string failed_path;
    };
    struct thread_t;
    struct running_t;
    struct core_t;

    // Opens the path and checks that it still names the inode.
    static px_fd_t open_checked(std::string const& path, std::uint64_t dev, std::uint64_t ino);
    // A job's bounds: `stop` and `abandoned` (EC_CANCELED when set), the
    // most bytes and the time when reading gives up.
    struct bounds_t
    {
        std::atomic<bool> const* stop = nullptr;
        std::atomic<bool> const* abandoned = nullptr;
        std::uint64_t max_size = unbounded;
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
        std::chrono::milliseconds limit {0}; // the time the deadline allows, for the log
    };
    // Reads the descriptor from its start to its end. Within the bounds, or
    // both digests empty and the reason in `skipped`.
    static px_hash_set_t digest(int fd, bounds_t const& bounds, std::string* skipped);

    // With the core's mutex held.
    void start_thread();
    void start_more();
    // Answers the running jobs past their deadline (all of them with
    // `all`); the earliest deadline of those left.
    std::chrono::steady_clock::time_point abandon_overdue(bool all = false);
    static void run(std::shared_ptr<core_t> core, px_hash_worker_t* worker, std::shared_ptr<thread_t> self);
    // The watchdog, on the event loop while jobs are queued or in hand.
    std::chrono::milliseconds overdue_grace() const;
    // How long after a stop a job in hand may take to reach its next read.
    static std::chrono::milliseconds const stop_grace;
    void watch_at(std::chrono::steady_clock::time_point when);
    void watch();
    void post_result(result_t result);
    void deliver();

    boost::asio::io_context& io_;
    std::chrono::milliseconds const time_limit_;
    std::size_t const max_threads_;
    // Shared with the threads, which may outlive the worker in a read.
    std::shared_ptr<core_t> core_;
    // Main thread only.
    std::unique_ptr<boost::asio::steady_timer> watch_timer_;
    bool watching_ = false;
    boost::mutex results_mutex_;
    std::vector<result_t> results_;
    // Posted deliveries are wrapped in it: none runs after the worker is gone.
    px_lifetime_t alive_;
    boost::signals2::scoped_connection stop_connection_;
};

// A requester's front of the digest worker: remembers which of its files wait
// for the digests of which inode and answers them through its delegate.
class px_hash_queue_t
{
public:
    class delegate_t
    {
    public:
        virtual ~delegate_t();
        virtual void on_hashes_computed(
            std::shared_ptr<px_file_t const> const& file, px_hash_set_t const& hashes) = 0;
        virtual void on_hash_error(
            std::shared_ptr<px_file_t const> const& file, std::exception_ptr const& error) = 0;
    };

    px_hash_queue_t(px_inventory_t& inventory, delegate_t* delegate);
    px_hash_queue_t(px_hash_worker_t& worker, delegate_t* delegate);
    // Drops the waiters without a delegate call.
    ~px_hash_queue_t();

    px_hash_queue_t(px_hash_queue_t const&) = delete;
    px_hash_queue_t& operator=(px_hash_queue_t const&) = delete;

    // The file waits (after earlier waiters of its inode) and one job is
    // queued, asked for by `uid` and bounded to `max_size` bytes.
    void enqueue(std::shared_ptr<px_file_t const> const& file, std::uint32_t uid,
        std::uint64_t max_size = px_hash_worker_t::unbounded);
    // Number of waiting files.
    std::size_t size() const { return waiters_.size(); }

private:
    void on_hashed(px_hash_worker_t::key_t const& key, std::string const& failed_path,
        std::exception_ptr const& error, px_hash_set_t const& hashes);

    delegate_t* delegate_;
    px_hash_worker_t* worker_;
    std::multimap<px_hash_worker_t::key_t, std::weak_ptr<px_file_t const>> waiters_;
    boost::signals2::scoped_connection connection_;
};
