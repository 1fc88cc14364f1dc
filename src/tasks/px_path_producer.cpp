#include "tasks/px_path_producer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <set>
#include <new>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_thread_census.h"
#include "framework/px_user_access.h"
#include "tasks/px_path_mask.h"
#include "tasks/px_proc_traverse.h"
#include "tasks/px_scan_log.h"
#include "tasks/px_status_pool.h"
#include "tasks/px_symlink_traverse.h"
#include "tasks/px_traverse.h"

namespace fs = boost::filesystem;

namespace {

// A walk as root hands the statuses of its files to this many threads, in
// groups of at most group_size files of one directory, with at most
// group_window groups not yet back in the queue.
constexpr unsigned status_threads = 3;
constexpr std::size_t group_size = 128;
constexpr std::size_t group_window = 4 * status_threads;

std::vector<std::string> strings_of(google::protobuf::RepeatedPtrField<std::string> const& field)
{
    return std::vector<std::string>(field.begin(), field.end());
}

} // namespace

// What the two threads share with the task; each thread holds it until it
// ends, the task until it lets go of the producer.
class px_path_producer_t::core_t : public std::enable_shared_from_this<core_t>
{
public:
    core_t(px_inventory_t& registry, std::shared_ptr<px_scan_log_t const> log,
           px::ScanRequest const& request, std::uint32_t uid, nb_fs_identity_ptr identity,
           std::function<void()> wake);

    // Starts both threads, each holding the core.
    void start();
    // Stops both threads and lets go of them.
    void release();

    boost::optional<path_t> next_path();
    void next_paths(std::size_t most, std::vector<path_t>& out);
    boost::optional<failure_t> next_failure();
    int first_failure();
    boost::system::error_code walk_error();
    bool is_done();
    std::size_t queued();
    std::pair<bool, std::uint64_t> progress();
    void stop();

private:
    void run_producer();
    void run_counter();
    // The counter's walk (`counting`) leaves the Warnings of skipped
    // directories and their failures to the producer's, so each is reported
    // once, and keeps fewer directories open.
    // Runs on the calling thread with the user's filesystem identity.
    void walk(px_file_callback_t const& callback, bool counting);
    void collect_process_paths();
    void add_process_path(fs::path const& path);
    void push_path(px_found_file_t const& found);
    void push_path(path_t&& found);
    // The file with its status taken on this thread (root only).
    path_t status_here(px_found_file_t const& found) const;
    // Root's files go to the status pool in groups of one directory; they
    // are queued in the order found, each once its group is back.
    void group_path(px_found_file_t const& found);
    void hand_over_group();
    // Queues the oldest group back from the pool; false when none is out.
    bool queue_oldest_group();
    // Every group back and queued.
    void queue_groups();
    void add_failure(std::string const& path, int err);
    // A walk that ended on an exception; the first one is kept.
    void set_walk_error(std::exception const& e);
    // Moves the batch into the queue, waiting for room (an interruption
    // point); wakes the task when the queue was empty.
    void flush_batch();
    void count_path();

    // Only used to post the wake function, so never once stopped.
    px_inventory_t& registry_;
    std::shared_ptr<px_scan_log_t const> const log_;
    px_path_mask_t const mask_;
    bool const scan_processes_;
    bool const follow_symlinks_;
    std::uint32_t const uid_;
    // Both threads walk as this user (none: as the daemon); its groups are
    // looked up on the first thread that needs them, never on the loop.
    nb_fs_identity_ptr const identity_;
    bool const as_root_;
    boost::mutex mutex_;
    boost::thread counter_thread_;  // guarded by mutex_
    boost::thread producer_thread_; // guarded by mutex_
    boost::condition_variable not_full_;
    int counter_state_ = 0;   // 0 running, 1 finished, 2 stopped
    // Counted without the mutex, so that counting never holds up the
    // producer or the task.
    std::atomic<std::uint64_t> estimate_{ 0 };
    int producer_state_ = 0;  // 0 running, 1 finished, 2 stopped
    std::function<void()> wake_;
    std::deque<path_t> queue_;
    // The queue (or the failures) reached queue_limit and have not yet been
    // taken down to queue_resume since; guarded by mutex_.
    bool queue_full_ = false;
    bool failures_full_ = false;
    std::uint64_t produced_ = 0;
    std::deque<failure_t> failures_;
    int first_failure_ = 0;
    boost::system::error_code walk_error_;
    // Producer thread only.
    std::vector<path_t> batch_;
    // Producer thread only, for a walk as root: none when its threads
    // could not be started (statuses are then taken on the walking thread).
    std::unique_ptr<px_status_pool_t> pool_;
    // The group being filled and its directory's identity.
    px_status_pool_t::group_t group_;
    dev_t group_dev_ = 0;
    ino_t group_ino_ = 0;
};

px_path_producer_t::core_t::core_t(px_inventory_t& registry, std::shared_ptr<px_scan_log_t const> log,
                                   px::ScanRequest const& request, std::uint32_t uid,
                                   nb_fs_identity_ptr identity, std::function<void()> wake)
    : registry_(registry)
    , log_(std::move(log))
    , mask_(strings_of(request.included_path()), strings_of(request.excluded_path()))
    , scan_processes_(request.scan_processes())
    , follow_symlinks_(request.follow_symlinks())
    , uid_(uid)
    , identity_(std::move(identity))
    , as_root_(!identity_ || identity_->is_root())
    , wake_(std::move(wake))
{
}

void px_path_producer_t::core_t::start()
{
    // Each thread lets go of the core as its body ends, not when boost
    // destroys the thread's function.
    auto producer_body = [core = shared_from_this()]() mutable {
        nb_thread_census_t const counted;
        auto const self = std::move(core);
        self->run_producer();
    };
    auto counter_body = [core = shared_from_this()]() mutable {
        nb_thread_census_t const counted;
        auto const self = std::move(core);
        self->run_counter();
    };
    boost::lock_guard<boost::mutex> lock(mutex_);
    producer_thread_ = boost::thread(std::move(producer_body));
    try {
        counter_thread_ = boost::thread(std::move(counter_body));
    } catch (...) {
        producer_thread_.interrupt();
        producer_thread_.detach();
        wake_ = nullptr;
        producer_state_ = 2;
        throw;
    }
}

void px_path_producer_t::core_t::release()
{
    stop();
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (producer_thread_.joinable())
        producer_thread_.detach();
    if (counter_thread_.joinable())
        counter_thread_.detach();
}

boost::optional<px_path_producer_t::path_t> px_path_producer_t::core_t::next_path()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (queue_.empty())
        return boost::none;
    path_t path = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.size() == queue_resume)
        not_full_.notify_one();
    return path;
}

void px_path_producer_t::core_t::next_paths(std::size_t most, std::vector<path_t>& out)
{
    out.clear();
    boost::lock_guard<boost::mutex> lock(mutex_);
    std::size_t const before = queue_.size();
    std::size_t const taken = std::min(most, before);
    auto const end = queue_.begin() + static_cast<std::ptrdiff_t>(taken);
    out.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
    // The producer resumes once the queue is down to queue_resume.
    if (before > queue_resume && queue_.size() <= queue_resume)
        not_full_.notify_one();
}

boost::optional<px_path_producer_t::failure_t> px_path_producer_t::core_t::next_failure()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (failures_.empty())
        return boost::none;
    failure_t failure = std::move(failures_.front());
    failures_.pop_front();
    if (failures_.size() == queue_resume)
        not_full_.notify_one();
    return failure;
}

int px_path_producer_t::core_t::first_failure()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return first_failure_;
}

boost::system::error_code px_path_producer_t::core_t::walk_error()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return walk_error_;
}

void px_path_producer_t::core_t::set_walk_error(std::exception const& e)
{
    boost::system::error_code ec = nb_exception_to_error_code(e);
    if (!ec)
        ec = qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!walk_error_)
        walk_error_ = ec;
}

bool px_path_producer_t::core_t::is_done()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return producer_state_ != 0 && queue_.empty() && failures_.empty();
}

std::size_t px_path_producer_t::core_t::queued()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return queue_.size();
}

std::pair<bool, std::uint64_t> px_path_producer_t::core_t::progress()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (producer_state_ == 1)
        return { true, produced_ };
    return { counter_state_ != 0, std::max(estimate_.load(), produced_) };
}

void px_path_producer_t::core_t::stop()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    wake_ = nullptr;
    counter_state_ = 2;
    producer_state_ = 2;
    producer_thread_.interrupt();
    counter_thread_.interrupt();
}

void px_path_producer_t::core_t::walk(px_file_callback_t const& callback, bool counting)
{
    // The kernel decides what the walk may open, as for the user; the
    // access object only prunes what the kernel would refuse anyway.
    nb_fs_identity_scope_t const as_user(identity_.get());
    px_user_access_t const access = identity_
        ? px_user_access_t(uid_, std::set<std::uint32_t>(identity_->groups().begin(), identity_->groups().end()))
        : px_user_access_t(uid_, {});
    px_walk_failure_t on_failure;
    if (!counting)
        on_failure = [this](std::string const& path, int err) { add_failure(path, err); };
    if (follow_symlinks_)
        px_symlink_traverse_roots(mask_, access, *log_, callback, !counting, on_failure);
    else
        px_traverse_roots(mask_, access, *log_, callback, !counting,
                          counting ? px_counter_open_depth : px_producer_open_depth, on_failure);
}

void px_path_producer_t::core_t::run_counter()
{
    try {
        log_->write(NB_LOG_DEBUG, [] { return std::string("Path counter started"); });
        try {
            walk([this](px_found_file_t const&) { count_path(); }, true);
        } catch (std::exception const& e) {
            log_->write(NB_LOG_ERROR, [&] { return std::string("Path counter: ") + nb_exception_text(e); });
            set_walk_error(e);
        }
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (counter_state_ == 0)
            counter_state_ = 1;
        log_->write(NB_LOG_DEBUG, [this] {
            return "Path counter finished, approx files to scan " + std::to_string(estimate_.load());
        });
    } catch (std::bad_alloc const&) {
        nb_log_out_of_memory();
        ::_exit(21);
    }
}

void px_path_producer_t::core_t::count_path()
{
    estimate_.fetch_add(1, std::memory_order_relaxed);
}

void px_path_producer_t::core_t::run_producer()
{
    log_->write(NB_LOG_DEBUG, [] { return std::string("Path producer started"); });
    // The pool's threads end with the walk, however it ends.
    struct pool_end_t
    {
        std::unique_ptr<px_status_pool_t>& pool;
        ~pool_end_t() { pool.reset(); }
    } const pool_end{ pool_ };
    if (as_root_) {
        try {
            pool_.reset(new px_status_pool_t(status_threads));
        } catch (boost::thread_resource_error const&) {
            log_->write(NB_LOG_DEBUG, [] { return std::string("Path producer: statuses on one thread"); });
        }
    }
    try {
        if (scan_processes_)
            collect_process_paths();
        walk([this](px_found_file_t const& found) { push_path(found); }, false);
    } catch (std::exception const& e) {
        log_->write(NB_LOG_ERROR, [&] { return std::string("Path producer: ") + nb_exception_text(e); });
        set_walk_error(e);
    }
    // What was found before an error is scanned too.
    queue_groups();
    flush_batch();
    boost::lock_guard<boost::mutex> lock(mutex_);
    counter_thread_.interrupt();
    boost::this_thread::interruption_point();
    producer_state_ = 1;
    if (wake_) {
        boost::asio::post(registry_.io, wake_);
        wake_ = nullptr;
    }
    log_->write(NB_LOG_DEBUG,
        [this] { return "Path producer finished, files to scan " + std::to_string(produced_); });
}

void px_path_producer_t::core_t::collect_process_paths()
{
    // Only the user's own processes, unless the task runs as uid 0.
    boost::optional<std::uint32_t> only;
    if (uid_ != 0)
        only = uid_;
    for (fs::path const& path : px_collect_process_paths(*log_, only))
        add_process_path(path);
    flush_batch();
    boost::lock_guard<boost::mutex> lock(mutex_);
    estimate_ += produced_;
}

void px_path_producer_t::core_t::add_process_path(fs::path const& path)
{
    if (mask_.is_excluded(path.string())) {
        log_->write(NB_LOG_DEBUG,
            [&] { return "Path producer: excluded: " + nb_log_quoted(path.string()); });
        return;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        push_path(path_t{ path.string(), as_root_ ? boost::optional<struct stat>(st) : boost::none });
}

void px_path_producer_t::core_t::push_path(px_found_file_t const& found)
{
    if (pool_)
        group_path(found);
    else
        push_path(status_here(found));
}

px_path_producer_t::path_t px_path_producer_t::core_t::status_here(px_found_file_t const& found) const
{
    path_t queued{ found.path, boost::none };
    // Root's files are looked up in the verdict cache by this status; the
    // walk's own directory descriptor names the directory that was read,
    // whatever its path names by now.
    struct stat st;
    if (as_root_
        && ::fstatat(found.dir_fd == -1 ? AT_FDCWD : found.dir_fd, found.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        queued.status = st;
    return queued;
}

void px_path_producer_t::core_t::group_path(px_found_file_t const& found)
{
    bool const whole = found.dir_fd == -1;
    if (!group_.files.empty()
        && (group_.files.size() >= group_size || whole == group_.dir.valid() || found.dir_dev != group_dev_
            || found.dir_ino != group_ino_))
        hand_over_group();
    if (group_.files.empty() && !whole) {
        // The group's own descriptor of the directory: the walk's may be
        // closed, and its number reused, before the pool gets to it.
        group_.dir.reset(::fcntl(found.dir_fd, F_DUPFD_CLOEXEC, 0));
        if (!group_.dir.valid()) {
            // No descriptor to spare: this one file's status is taken here,
            // after everything found before it.
            queue_groups();
            push_path(status_here(found));
            return;
        }
        group_dev_ = found.dir_dev;
        group_ino_ = found.dir_ino;
    }
    std::size_t const name_at = whole ? 0 : found.path.size() - std::strlen(found.name);
    group_.files.push_back(px_status_pool_t::file_t{ found.path, name_at, boost::none });
}

void px_path_producer_t::core_t::hand_over_group()
{
    if (group_.files.empty())
        return;
    while (pool_->outstanding() >= group_window)
        queue_oldest_group();
    pool_->hand_over(std::move(group_));
    group_ = px_status_pool_t::group_t();
}

bool px_path_producer_t::core_t::queue_oldest_group()
{
    px_status_pool_t::group_t back;
    if (!pool_->take_back(back))
        return false;
    for (px_status_pool_t::file_t& file : back.files)
        push_path(path_t{ std::move(file.path), file.status });
    return true;
}

void px_path_producer_t::core_t::queue_groups()
{
    if (!pool_)
        return;
    hand_over_group();
    while (queue_oldest_group())
        continue;
}

void px_path_producer_t::core_t::push_path(path_t&& found)
{
    batch_.push_back(std::move(found));
    if (batch_.size() >= batch_size)
        flush_batch();
}

void px_path_producer_t::core_t::add_failure(std::string const& path, int err)
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    boost::this_thread::interruption_point();
    // A path closed to the user, or one left out for its type, is its
    // report alone; the walk did all that was open to it.
    if (first_failure_ == 0 && err != EACCES && err != EPERM && err != px_walk_not_regular
        && err != px_walk_quarantine_dir && err != px_walk_handed_places)
        first_failure_ = err != 0 ? err : EIO;
    // Each one is reported: a full queue waits, as paths do, for the task
    // to take it down (an interruption point).
    if (failures_full_) {
        while (failures_.size() > queue_resume)
            not_full_.wait(lock);
        failures_full_ = false;
    }
    if (failures_.empty() && wake_)
        boost::asio::post(registry_.io, wake_);
    failures_.emplace_back(path, err);
    failures_full_ = failures_.size() >= queue_limit;
}

void px_path_producer_t::core_t::flush_batch()
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    // A stopped producer adds nothing, also when the task has taken the
    // queue down meanwhile and no wait below would see the stop.
    boost::this_thread::interruption_point();
    for (path_t& path : batch_) {
        // A queue that was full is refilled only once the task has taken
        // it down to queue_resume, also when the task took some before
        // this wait began: a wakeup before that (spurious or not) waits
        // again.
        if (queue_full_) {
            while (queue_.size() > queue_resume)
                not_full_.wait(lock);
            queue_full_ = false;
        }
        if (queue_.empty() && wake_)
            boost::asio::post(registry_.io, wake_);
        queue_.push_back(std::move(path));
        queue_full_ = queue_.size() >= queue_limit;
        ++produced_;
    }
    batch_.clear();
}

// --- The task's handle --------------------------------------------------------------

px_path_producer_t::px_path_producer_t(px_inventory_t& registry, std::shared_ptr<px_scan_log_t const> log,
                                       px::ScanRequest const& request, std::uint32_t uid,
                                       nb_fs_identity_ptr identity, std::function<void()> wake)
    : core_(std::make_shared<core_t>(registry, std::move(log), request, uid, std::move(identity),
                                     std::move(wake)))
{
    core_->start();
}

px_path_producer_t::~px_path_producer_t()
{
    core_->release();
}

boost::optional<px_path_producer_t::path_t> px_path_producer_t::next_path()
{
    return core_->next_path();
}

void px_path_producer_t::next_paths(std::size_t most, std::vector<path_t>& out)
{
    core_->next_paths(most, out);
}

boost::optional<px_path_producer_t::failure_t> px_path_producer_t::next_failure()
{
    return core_->next_failure();
}

int px_path_producer_t::first_failure()
{
    return core_->first_failure();
}

boost::system::error_code px_path_producer_t::walk_error()
{
    return core_->walk_error();
}

bool px_path_producer_t::is_done()
{
    return core_->is_done();
}

std::size_t px_path_producer_t::queued()
{
    return core_->queued();
}

std::pair<bool, std::uint64_t> px_path_producer_t::progress()
{
    return core_->progress();
}

void px_path_producer_t::stop()
{
    core_->stop();
}
