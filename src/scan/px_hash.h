// File digests: SHA-1 and SHA-256 of a file's content, computed in one pass
// on the daemon's single digest worker thread and handed back on the event
// loop, plus the per-requester front of that worker.
#pragma once

#include <atomic>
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
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/px_lifetime.h"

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

// The digest worker. One thread, started by the first job and kept for the
// worker's life; each job reads one file and computes both digests. Results
// come back on the event loop through `hashed`, in batches.
class px_hash_worker_t
{
public:
    using key_t = std::pair<unsigned long, unsigned long>; // (st_dev, st_ino)
    // (key, failed path, error, digests). `failed path` is set only when the
    // error concerns the path the job was made for (it could not be opened,
    // or it no longer names the inode), not the inode's content.
    using hashed_signal_t = boost::signals2::signal<void(key_t const&, std::string const&,
        std::exception_ptr const&, px_hash_set_t const&)>;

    // Stops with the registry (see stop).
    // Bytes read from a file at a time.
    static constexpr std::size_t read_block_size = 256 * 1024;

    explicit px_hash_worker_t(px_inventory_t& inventory);
    explicit px_hash_worker_t(boost::asio::io_context& io);
    // Interrupts and joins the thread; jobs still queued are finished first
    // unless the worker was stopped.
    ~px_hash_worker_t();

    px_hash_worker_t(px_hash_worker_t const&) = delete;
    px_hash_worker_t& operator=(px_hash_worker_t const&) = delete;

    // Queues a job for the file (held weakly) and returns at once. Starts the
    // thread when there is none yet; boost::thread_resource_error when it
    // cannot, and then nothing is queued. Main thread only.
    // After stop, the job ends at once with EC_CANCELED.
    void enqueue(std::shared_ptr<px_file_t const> const& file);

    // Answers every queued job with EC_CANCELED at once and makes the running
    // one end with EC_CANCELED at its next read. Main thread only.
    void stop();

    // Reads the file at its path once and returns both digests. The file is
    // opened without following a final symbolic link, and it must still be
    // the inode the file record names: another one gives EC_FILE_WAS_CHANGED.
    // Throws boost::system::system_error on failure.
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
    };
    struct result_t
    {
        key_t key;
        px_hash_set_t hashes;
        std::exception_ptr error;
        // Keeps the file, when the job took it, until the result is back on
        // the event loop, so that a file is never destroyed on this thread.
        std::shared_ptr<px_file_t const> file;
        // The job's path when the error concerns only that path.
        std::string failed_path;
    };

    // Opens the file's path and checks that it still names the file's inode.
    static px_fd_t open_checked(std::shared_ptr<px_file_t const> const& file);
    // The file's own descriptor when it is open, else the checked open of
    // its path, kept in `owned`.
    static int readable_fd(std::shared_ptr<px_file_t const> const& file, px_fd_t& owned);
    // Reads the descriptor from its start to its end; throws EC_CANCELED when `stop` is set.
    static px_hash_set_t digest(int fd, std::atomic<bool> const* stop);

    void run();
    void post_result(result_t result);
    void deliver();

    boost::asio::io_context& io_;
    std::unique_ptr<boost::thread> thread_;
    boost::mutex jobs_mutex_;
    boost::condition_variable jobs_cond_;
    std::deque<job_t> jobs_;
    boost::mutex results_mutex_;
    std::vector<result_t> results_;
    // Posted deliveries are wrapped in it: none runs after the worker is gone.
    px_lifetime_t alive_;
    std::atomic<bool> stopping_ {false};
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

    // The file waits (after earlier waiters of its inode) and one job is queued.
    void enqueue(std::shared_ptr<px_file_t const> const& file);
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
