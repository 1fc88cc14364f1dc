// The path producer of a scan task: two worker threads for the life of the
// task. The producer thread finds every file to scan (the processes' files
// first when asked, then the walk of the included roots) and queues its path,
// at most 256 at a time; it sleeps while the queue is full and resumes when
// the task has taken it down to 128. The counter thread walks the same roots
// at the same time and only counts, for the task's progress estimate.
//
// The producer never calls the task: it posts the task's wake function to
// the event loop when the queue turns from empty to non-empty and once when
// it finishes. Every public operation belongs to the main thread.
#pragma once

#include "framework/nb_fs_identity.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "client/px_user_access.h"
#include "pellax_client_ipc.pb.h"
#include "tasks/px_path_mask.h"
#include "tasks/px_traverse.h"

class px_inventory_t;
class px_scan_log_t;

class px_path_producer_t
{
public:
    static constexpr std::size_t queue_limit = 256;
    static constexpr std::size_t queue_resume = 128;
    // Paths found are handed to the queue in groups of this many (and the
    // rest when the walk ends), so that a task that takes every path at once
    // is not woken for every few paths.
    static constexpr std::size_t batch_size = 32;

    // Builds the mask from the request's included and excluded paths and
    // the access object for `uid`, then starts the producer thread and the
    // counter thread. Throws the mask's "ScanSet" error (no thread started
    // then) or boost::thread_resource_error.
    px_path_producer_t(px_inventory_t& registry, px_scan_log_t const& log,
                       px::ScanRequest const& request, std::uint32_t uid,
                       nb_fs_identity_ptr identity, std::function<void()> wake);
    // Interrupts and joins the producer thread, then the counter thread.
    ~px_path_producer_t();

    px_path_producer_t(px_path_producer_t const&) = delete;
    px_path_producer_t& operator=(px_path_producer_t const&) = delete;

    // The oldest queued path, removed; none when the queue is empty.
    boost::optional<std::string> next_path();
    // Finished or stopped, and nothing queued.
    bool is_done();
    // Paths waiting in the queue.
    std::size_t queued();
    // (traverse done, files to scan).
    std::pair<bool, std::uint64_t> progress();
    // Empties the wake function and interrupts both threads; does not wait.
    void stop();

private:
    void run_producer();
    void run_counter();
    // The counter's walk (`warn_skips` off) leaves the Warnings of skipped
    // directories to the producer's, so each is logged once.
    void walk(px_file_callback_t const& callback, bool warn_skips) const;
    void collect_process_paths();
    void add_process_path(boost::filesystem::path const& path);
    void push_path(boost::filesystem::path const& path);
    // Moves the batch into the queue, waiting for room (an interruption
    // point); wakes the task when the queue was empty.
    void flush_batch();
    void count_path(boost::filesystem::path const& path);

    px_inventory_t& registry_;
    px_scan_log_t const& log_;
    px_path_mask_t const mask_;
    bool const scan_processes_;
    bool const follow_symlinks_;
    px_user_access_t const access_;
    // Both threads walk as this user (none: as the daemon).
    nb_fs_identity_ptr const identity_;
    boost::thread counter_thread_;
    boost::thread producer_thread_;
    boost::mutex mutex_;
    boost::condition_variable not_full_;
    int counter_state_ = 0;   // 0 running, 1 finished, 2 stopped
    // Counted without the mutex, so that counting never holds up the
    // producer or the task.
    std::atomic<std::uint64_t> estimate_{ 0 };
    int producer_state_ = 0;  // 0 running, 1 finished, 2 stopped
    std::function<void()> wake_;
    std::deque<std::string> queue_;
    std::uint64_t produced_ = 0;
    // Producer thread only.
    std::vector<std::string> batch_;
};
