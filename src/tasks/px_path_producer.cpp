#include "tasks/px_path_producer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <set>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "tasks/px_proc_traverse.h"
#include "tasks/px_scan_log.h"
#include "tasks/px_symlink_traverse.h"

namespace fs = boost::filesystem;

namespace {

std::vector<std::string> strings_of(google::protobuf::RepeatedPtrField<std::string> const& field)
{
    return std::vector<std::string>(field.begin(), field.end());
}

} // namespace

px_path_producer_t::px_path_producer_t(px_inventory_t& registry, px_scan_log_t const& log,
                                       px::ScanRequest const& request, std::uint32_t uid,
                                       nb_fs_identity_ptr identity, std::function<void()> wake)
    : registry_(registry)
    , log_(log)
    , mask_(strings_of(request.included_path()), strings_of(request.excluded_path()))
    , scan_processes_(request.scan_processes())
    , follow_symlinks_(request.follow_symlinks())
    , access_(uid)
    , identity_(std::move(identity))
    , wake_(std::move(wake))
{
    producer_thread_ = boost::thread([this] { run_producer(); });
    try {
        boost::thread counter([this] { run_counter(); });
        boost::lock_guard<boost::mutex> lock(mutex_);
        counter_thread_ = std::move(counter);
    } catch (...) {
        producer_thread_.interrupt();
        producer_thread_.join();
        throw;
    }
}

px_path_producer_t::~px_path_producer_t()
{
    if (producer_thread_.joinable()) {
        producer_thread_.interrupt();
        producer_thread_.join();
    }
    if (counter_thread_.joinable()) {
        counter_thread_.interrupt();
        counter_thread_.join();
    }
}

boost::optional<std::string> px_path_producer_t::next_path()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (queue_.empty())
        return boost::none;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    if (queue_.size() == queue_resume)
        not_full_.notify_one();
    return path;
}

bool px_path_producer_t::is_done()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return producer_state_ != 0 && queue_.empty();
}

std::size_t px_path_producer_t::queued()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return queue_.size();
}

std::pair<bool, std::uint64_t> px_path_producer_t::progress()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (producer_state_ == 1)
        return { true, produced_ };
    return { counter_state_ != 0, std::max(estimate_.load(), produced_) };
}

void px_path_producer_t::stop()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    wake_ = nullptr;
    counter_state_ = 2;
    producer_state_ = 2;
    producer_thread_.interrupt();
    counter_thread_.interrupt();
}

void px_path_producer_t::walk(px_file_callback_t const& callback, bool warn_skips) const
{
    if (follow_symlinks_)
        px_symlink_traverse_roots(mask_, access_, log_, callback, warn_skips);
    else
        px_traverse_roots(mask_, access_, log_, callback, warn_skips);
}

void px_path_producer_t::run_counter()
{
    try {
        log_.write(NB_LOG_DEBUG, [] { return std::string("Path counter started"); });
        try {
            nb_fs_identity_scope_t const as_user(identity_.get());
            walk([this](fs::path const& p) { count_path(p); }, false);
        } catch (std::exception const& e) {
            log_.write(NB_LOG_ERROR, [&] { return std::string("Path counter: ") + nb_exception_text(e); });
        }
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (counter_state_ == 0)
            counter_state_ = 1;
        log_.write(NB_LOG_DEBUG, [this] {
            return "Path counter finished, approx files to scan " + std::to_string(estimate_.load());
        });
    } catch (std::bad_alloc const&) {
        nb_log_out_of_memory();
        ::_exit(21);
    }
}

void px_path_producer_t::count_path(fs::path const&)
{
    estimate_.fetch_add(1, std::memory_order_relaxed);
}

void px_path_producer_t::run_producer()
{
    log_.write(NB_LOG_DEBUG, [] { return std::string("Path producer started"); });
    try {
        // The kernel decides what the walk may open, as for the user.
        nb_fs_identity_scope_t const as_user(identity_.get());
        if (scan_processes_)
            collect_process_paths();
        walk([this](fs::path const& p) { push_path(p); }, true);
    } catch (std::exception const& e) {
        log_.write(NB_LOG_ERROR, [&] { return std::string("Path producer: ") + nb_exception_text(e); });
    }
    flush_batch(); // what was found before an error is scanned too
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        counter_thread_.interrupt();
    }
    boost::lock_guard<boost::mutex> lock(mutex_);
    boost::this_thread::interruption_point();
    producer_state_ = 1;
    if (wake_) {
        boost::asio::post(registry_.io, wake_);
        wake_ = nullptr;
    }
    log_.write(NB_LOG_DEBUG,
        [this] { return "Path producer finished, files to scan " + std::to_string(produced_); });
}

void px_path_producer_t::collect_process_paths()
{
    // Only the user's own processes, unless the task runs as uid 0.
    boost::optional<std::uint32_t> only;
    if (access_.uid() != 0)
        only = access_.uid();
    for (fs::path const& path : px_collect_process_paths(log_, only))
        add_process_path(path);
    flush_batch();
    boost::lock_guard<boost::mutex> lock(mutex_);
    estimate_ += produced_;
}

void px_path_producer_t::add_process_path(fs::path const& path)
{
    if (mask_.is_excluded(path.string())) {
        log_.write(NB_LOG_DEBUG,
            [&] { return "Path producer: excluded: " + nb_log_quoted(path.string()); });
        return;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        push_path(path);
}

void px_path_producer_t::push_path(fs::path const& path)
{
    batch_.push_back(path.string());
    if (batch_.size() >= batch_size)
        flush_batch();
}

void px_path_producer_t::flush_batch()
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    for (std::string& path : batch_) {
        while (queue_.size() >= queue_limit)
            not_full_.wait(lock);
        if (queue_.empty() && wake_)
            boost::asio::post(registry_.io, wake_);
        queue_.push_back(std::move(path));
        ++produced_;
    }
    batch_.clear();
}
