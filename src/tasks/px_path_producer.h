// The path producer of a scan task: two worker threads for the life of the
// task. The producer thread finds every file to scan (the processes' files
// first when asked, then the walk of the included roots) and queues its path,
// at most 256 at a time; it sleeps while the queue is full and resumes when
// the task has taken it down to 128. The counter thread walks the same roots
// at the same time and only counts, for the task's progress estimate.
//
// A walk as root queues each file with its status. The producer thread hands
// the statuses to three more threads of its own while it walks (see
// px_status_pool_t), in groups of the files of one directory, and queues the
// files in the order it found them. Each group out holds a descriptor of its
// directory: at most 12 more descriptors per walk.
//
// The producer never calls the task: it posts the task's wake function to
// the event loop when the queue of paths or that of directories it could not
// walk turns from empty to non-empty, and once when it finishes. Both queues
// hold at most 256 entries; the walk waits for the task when one is full.
//
// A walk that ends on an exception (the user's identity cannot be taken on,
// no memory, a pattern that cannot be matched) is logged at Error and kept as
// the walk's error; what was queued before it is still scanned. Every public
// operation belongs to the main thread.
//
// The threads are never joined on the main thread: a walk may be stuck in a
// system call on a hung mount. Destroying the producer stops both threads and
// leaves them to end on their own; what they share (the queue, the mask, the
// task's log) lives until the last of them has ended, and they post nothing
// once stopped. They count themselves in nb_thread_census_t meanwhile.
#pragma once

#include "framework/nb_fs_identity.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "pellax_client_ipc.pb.h"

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

    // A directory the producer's walk could not walk: its path and errno.
    using failure_t = std::pair<std::string, int>;

    // A file to scan. For a walk as root, also its status as the walk saw
    // it: taken relative to the open directory that holds it, without
    // following a link, so that the task need not resolve the path again.
    // None for another user (whose files are looked at only through the
    // user's own open) and when that status could not be taken.
    struct path_t
    {
        std::string path;
        boost::optional<struct stat> status;
    };

    // Builds the mask from the request's included and excluded paths and
    // walks as `identity` (none for root), then starts the producer thread and the
    // counter thread. Throws the mask's "ScanSet" error (no thread started
    // then) or boost::thread_resource_error.
    px_path_producer_t(px_inventory_t& registry, std::shared_ptr<px_scan_log_t const> log,
                       px::ScanRequest const& request, std::uint32_t uid,
                       nb_fs_identity_ptr identity, std::function<void()> wake);
    // Stops both threads (see stop()) and leaves them to end on their own.
    ~px_path_producer_t();

    px_path_producer_t(px_path_producer_t const&) = delete;
    px_path_producer_t& operator=(px_path_producer_t const&) = delete;

    // The oldest queued path, removed; none when the queue is empty.
    boost::optional<path_t> next_path();
    // The oldest queued paths, at most `most`, removed and added to `out`
    // (emptied first); what next_path would give one by one.
    void next_paths(std::size_t most, std::vector<path_t>& out);
    // The oldest directory the walk could not walk (or path the user may
    // not reach: EACCES) that the task has not taken yet. At most
    // queue_limit wait; the walk waits while that many do.
    boost::optional<failure_t> next_failure();
    // The errno of the first directory that could not be walked; 0 when
    // every directory was walked. A path closed to the user does not count.
    int first_failure();
    // The error of a walk (of either thread) that ended on an exception,
    // success when none did.
    boost::system::error_code walk_error();
    // Finished or stopped, and neither paths nor failures queued.
    bool is_done();
    // Paths waiting in the queue.
    std::size_t queued();
    // (traverse done, files to scan).
    std::pair<bool, std::uint64_t> progress();
    // Empties the wake function and interrupts both threads; does not wait.
    void stop();

private:
    class core_t;
    std::shared_ptr<core_t> core_;
};
