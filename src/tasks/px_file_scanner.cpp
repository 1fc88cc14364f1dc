/*
 * Takes paths through cheap checks, the scan queue and the engine, and turns each outcome into a
 * report to the owner. add_path settles what it can at once and enqueues the rest; pump pops ready
 * files, and submit enters them in in_flight_ under their id, by which the engine's answers find
 * them again. handle_result, on_scan_given_up and the queue callbacks post another pump first and
 * report last, because the owner may destroy the scanner while it hears of a report. The inode
 * lock taken in submit is released when the engine answers or is given up on.
 */
#include "tasks/px_file_scanner.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/px_inventory.h"
#include "core/px_stat_collector.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_scan_error.h"
#include "scan/px_cache.h"
#include "scan/px_cloud_lookup.h"
#include "scan/px_quarantine_path.h"
#include "scan/px_report.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_log.h"

namespace {

std::uint32_t next_file_id()
{
    // A plain static is enough because ids are drawn on the main thread only. The first id is 0,
    // so 0 is a valid serial and cannot serve as a "no file" mark.
    static std::uint32_t counter = 0;
    return counter++;
}

} // namespace

px_scan_file_t::px_scan_file_t(std::string const& path, struct stat const& st)
    : px_file_t(path, st)
    , id(next_file_id())
{
}

// as_user_ is worked out in the initializer list, before the body moves `identity` into the queue;
// reading the pointer after that move would find it empty. A null or root identity leaves it
// false. With a queue_size of 10 the engine gets at most 10 requests at once, the queue reports
// room up to 80 files, and its hash limit is 40.
px_file_scanner_t::px_file_scanner_t(px_inventory_t& inventory, px_scan_log_t const& log, std::uint32_t queue_size,
                                     px::ScanRequest const& request, boost::filesystem::path const& engine_socket,
                                     nb_fs_identity_ptr identity, delegate* owner)
    : registry_(inventory)
    , log_(log)
    , request_(request)
    , owner_(owner)
    , as_user_(identity && !identity->is_root())
    , queue_(px_scan_queue_t<px_scan_file_t>::create(inventory, this))
    , n_(queue_size)
    , queue_limit_(8 * queue_size)
    , locks_(inventory, [this](file_ptr const& file) { on_unlocked(file); })
    , held_(inventory.io)
{
    queue_->hash_limit = 4 * static_cast<std::size_t>(n_);
    queue_->set_identity(std::move(identity));
    connector_ = px_kp_connector_t::create(inventory.io, engine_socket);
    connector_->set_delegate(this);
    connector_->set_scan_options(request);
    connector_->set_cure(false);
    // A held threat report comes back here when the timed queue lets it go. Passing false for
    // `first` keeps handle_result from unlocking the inode again, which was done when the engine
    // answered.
    release_connection_ = held_.released.connect(
        [this](px_timed_queue_t::entry_t const& entry) { handle_result(entry.first, entry.second, false); });
}

px_file_scanner_t::~px_file_scanner_t()
{
    if (connector_) {
        // The delegate is cleared before the close, so that closing cannot call back into a
        // scanner that is being destroyed.
        connector_->set_delegate(nullptr);
        try {
            connector_->close();
        } catch (std::exception const&) {
            // Nothing more can be done about a socket that will not close.
        }
    }
    release_connection_.disconnect();
}

bool px_file_scanner_t::debugging() const
{
    return log_.debug_enabled();
}

void px_file_scanner_t::debug(std::string const& text) const
{
    log_.write(NB_LOG_DEBUG, [&] { return text; });
}

// --- Paths from the task ----------------------------------------------------

void px_file_scanner_t::add_path(std::string const& path, struct stat const* status)
{
    if (px_is_quarantine_path(path)) {
        if (debugging())
            debug("Quarantine detected " + nb_log_quoted(path));
        // Said on its own line, not scanned and no error.
        qm::ScanReport passed;
        passed.set_object(path);
        passed.set_error(qm::KP_NO_ACCESS);
        passed.set_passed_over("a file of a quarantine directory: act on it through its entry");
        report(0, 0, passed);
        return;
    }
    if (as_user_) {
        // Nothing is learnt of the path before the user's own open.
        struct stat unknown {};
        // The zeroed stat is only a placeholder: size limits and cache are not consulted here but
        // in on_file_opened, once the user's own open has succeeded.
        queue_->enqueue(std::make_shared<px_scan_file_t>(path, unknown));
        return;
    }
    struct stat st;
    if (status && !as_user_)
        st = *status;
    else if (::lstat(path.c_str(), &st) != 0) {
        // errno is copied first, since building and writing the log line may change it before the
        // report is made.
        int const error = errno;
        NB_LOG(NB_LOG_WARNING, log_.prefix + "lstat: " + std::strerror(error) + ": " + nb_log_quoted(path));
        qm::ScanReport failed;
        failed.set_object(path);
        failed.set_error(nb_error_code_to_scan_error(nb_errno_code(error)));
        report(0, 0, failed);
        return;
    }
    if (out_of_size_limits(path, static_cast<std::uint64_t>(st.st_size)))
        return;
    // The cache is asked before the file is queued, so a hit uses neither a queue place nor a hash
    // nor an engine slot.
    if (std::unique_ptr<qm::ScanReport> cached = cached_report(path, st.st_dev, st.st_ino, st.st_ctim.tv_sec)) {
        report_cached(st.st_dev, st.st_ino, std::move(cached));
        return;
    }
    auto const file = std::make_shared<px_scan_file_t>(path, st);
    queue_->enqueue(file);
    schedule_pump();
}

// Both limits are inclusive: with a minimum of 10 and a maximum of 100, files of 10 and 100 bytes
// are scanned, while those of 9 and 101 are passed over.
bool px_file_scanner_t::out_of_size_limits(std::string const& path, std::uint64_t size) const
{
    if (size > request_.max_size_to_scan()) {
        if (debugging())
            debug("Skipping " + nb_log_quoted(path) + ": file is too large");
        return true;
    }
    if (size < request_.min_size_to_scan()) {
        if (debugging())
            debug("Skipping " + nb_log_quoted(path) + ": file is too small");
        return true;
    }
    return false;
}

std::size_t px_file_scanner_t::room() const
{
    std::size_t const held = queue_->size();
    // The comparison keeps the unsigned subtraction from wrapping when the queue is at or over its
    // limit. With a limit of 80, 78 held files leave room for 2, and 80 or more leave 0.
    return held < queue_limit_ ? queue_limit_ - held : 0;
}

bool px_file_scanner_t::is_idle() const
{
    return queue_->empty();
}

boost::optional<std::string> px_file_scanner_t::scanning_now() const
{
    if (in_flight_.empty())
        return boost::none;
    // The map is ordered by id and ids are handed out in rising order, so the last entry is the
    // file created last, which need not be the one submitted last.
    return in_flight_.rbegin()->second->display_path;
}

void px_file_scanner_t::stop()
{
    // Without an owner, report drops what it is given and the pump loop ends, so a pump that is
    // already posted does no harm after the stop.
    owner_ = nullptr;
    connector_->set_delegate(nullptr);
    try {
        connector_->close();
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, log_.prefix + nb_exception_text(e));
    }
}

void px_file_scanner_t::report(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report)
{
    if (owner_)
        owner_->on_report(st_dev, st_ino, report);
}

// A usable cached verdict answers the file and takes it out of the queue.
bool px_file_scanner_t::answer_from_cache(file_ptr const& file)
{
    std::unique_ptr<qm::ScanReport> cached = cached_report(file->path, file->dev, file->ino, file->ctime);
    if (!cached)
        return false;
    // The file leaves the queue before the report goes out, because the owner may destroy the
    // scanner during the report.
    queue_->remove(file);
    report_cached(file->dev, file->ino, std::move(cached));
    return true;
}

std::unique_ptr<qm::ScanReport> px_file_scanner_t::cached_report(std::string const& path, std::uint64_t dev,
                                                                 std::uint64_t ino, std::int64_t ctime)
{
    // The spare message is handed over for reuse, which saves an allocation per lookup when many
    // files in a row are answered from the cache.
    px_cache_t::report_t cached = registry_.cache->report(dev, ino, ctime, request_, std::move(spare_report_));
    if (cached.result != px_cache_t::hit)
        return nullptr;
    if (debugging())
        debug("Cached result found " + nb_log_quoted(path));
    // The verdict is looked up by inode and may have been stored under another name, such as a
    // second hard link, so the object is set to the path asked about.
    cached.report->set_object(path);
    registry_.stat_collector->count_cache_hit(request_.origin(), static_cast<std::int32_t>(request_.origin_pid()));
    return std::move(cached.report);
}

void px_file_scanner_t::report_cached(unsigned long st_dev, unsigned long st_ino,
                                      std::unique_ptr<qm::ScanReport> cached)
{
    // The task may end, and the scanner go, while it hears of the report.
    px_lifetime_t::guard_t const alive = alive_.guard();
    report(st_dev, st_ino, *cached);
    if (alive)
        spare_report_ = std::move(cached);
}

// --- Pumping ------------------------------------------------------------------

void px_file_scanner_t::schedule_pump()
{
    // Any number of calls before the next pass share one posted pump. Posting instead of calling
    // keeps submissions out of the callback that is running now.
    if (pump_posted_)
        return;
    pump_posted_ = true;
    boost::asio::post(registry_.io, alive_.wrap([this] { pump(); }));
}

void px_file_scanner_t::pump()
{
    // Cleared before the loop, so that a file becoming ready during this pass can post the next
    // one.
    pump_posted_ = false;
    px_lifetime_t::guard_t const alive = alive_.guard();
    // A file answered from the cache or waiting for an inode lock takes no slot in in_flight_, so
    // the loop goes on to the next ready file. stop may clear owner_ in the middle of a pass,
    // hence the test on each turn.
    while (in_flight_.size() < n_ && owner_) {
        file_ptr const file = queue_->pop_ready();
        if (!file)
            break;
        submit(file);
        // submit may have reported a cached verdict and so ended the scanner; no member may be
        // touched after that, not even for the loop condition.
        if (!alive)
            return;
    }
    if (owner_)
        owner_->pump();
}

void px_file_scanner_t::submit(file_ptr const& file)
{
    // The cache is asked again because another scan may have stored a verdict for this inode while
    // the file waited in the queue or for the lock.
    if (answer_from_cache(file))
        return;
    // When another scan holds the inode, the file stays behind in the lock set, and on_unlocked
    // puts it back in the queue later. It then passes through submit again and will often find the
    // other scan's verdict in the cache.
    if (!locks_.lock(file->dev, file->ino, file)) {
        if (debugging())
            debug("Locked " + nb_log_quoted(file->path));
        return;
    }
    if (debugging())
        debug("Submit scan " + nb_log_quoted(file->path));
    // In flight before the request goes: whatever the link does meanwhile
    // (it may fail, and the task end the scanner) finds the file there.
    file->scan_time = static_cast<std::int64_t>(std::time(nullptr));
    in_flight_[file->id] = file;
    connector_->set_info_interval_ms(registry_.scan->min_interval());
    // A file that is already open goes to the engine through that open file, so what is scanned is
    // what was opened, even if the path has since come to name something else.
    if (file->fd.valid())
        connector_->scan_held(file->id, file, kp::MEDIUM);
    else
        connector_->scan_file(file->id, file->path, kp::MEDIUM);
}

void px_file_scanner_t::on_unlocked(file_ptr const& file)
{
    if (debugging())
        debug("Unlocked " + file->path);
    queue_->requeue(file);
    schedule_pump();
}

// --- Engine answers -------------------------------------------------------------

void px_file_scanner_t::on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info)
{
    auto const found = in_flight_.find(serial);
    if (found == in_flight_.end() || info.object_size() == 0)
        return;
    std::string display = info.object(0);
    // The first nested name is set off by a double slash and deeper ones by a single slash:
    // "/a.zip", "b.tar" and "c" become "/a.zip//b.tar/c".
    for (int i = 1; i < info.object_size(); ++i)
        display += (i == 1 ? "//" : "/") + info.object(i);
    found->second->display_path = std::move(display);
}

void px_file_scanner_t::on_scan_report(std::uint32_t serial, qm::ScanReport const& report)
{
    handle_result(serial, report, true);
}

// Runs once for an engine answer and a second time if that answer was held for the cloud. `first`
// is true only for the engine's own call. A serial no longer in in_flight_ belongs to a settled
// file and is ignored.
void px_file_scanner_t::handle_result(std::uint32_t serial, qm::ScanReport const& result, bool first)
{
    auto const found = in_flight_.find(serial);
    if (found == in_flight_.end())
        return;
    file_ptr const file = found->second;
    // The inode is unlocked before any wait for the cloud, so other scans of the same file are not
    // kept back by it.
    if (first)
        locks_.unlock(file->dev, file->ino, file);

    bool const threat = px_report_has_virus(result);
    // The wait counts from the cloud question, not from the engine's answer. With the limit of 2
    // s, an answer 0.5 s after the question is held for at most 1.5 s, and one after 2.5 s is not
    // held at all.
    auto const deadline = file->cloud_time + px_cloud_wait_limit;
    if (threat && file->cloud_state == 0 && std::chrono::steady_clock::now() < deadline) {
        if (debugging())
            debug("Threat detected: wait cloud answer for " + nb_log_quoted(file->path));
        // The file stays in in_flight_ while held, so it still takes one of the n_ slots and the
        // second call can find it by its serial.
        held_.push(deadline, serial, result);
        return;
    }

    queue_->remove(file);
    in_flight_.erase(found);
    auto const origin = request_.origin();
    auto const pid = static_cast<std::int32_t>(request_.origin_pid());
    // The task hears of a file once: a file the cloud has judged was
    // reported then.
    bool pass_on = false;
    // State 1 is a clean verdict of the cloud and state 3 a threat. Only the clean one needs its
    // own branch, as an engine threat that contradicts it must not reach the cache.
    if (file->cloud_state == 1) {
        if (!threat)
            registry_.cache->store_report(file->dev, file->ino, file->ctime, file->scan_time, result);
        else
            px_log_dropped_threat(log_.prefix, *file, result);
    } else {
        if (debugging())
            debug("Scanned " + px_report_summary(result));
        registry_.stat_collector->count_scan(origin, pid, px_scan_counts(result));
        registry_.cache->store_report(file->dev, file->ino, file->ctime, file->scan_time, result);
        pass_on = file->cloud_state != 3;
    }
    // Detections are passed on even when the task does not hear of them, but only with a known
    // hash and a report free of errors.
    if (threat && !file->hashes.sha1.empty() && !px_report_has_error(result)
        && registry_.cloud_lookup().lookup_available()) {
        if (boost::optional<qm::Virus> const worst = px_worst_virus(result))
            registry_.cloud_lookup().tell_detect(origin, *worst, file->hashes.sha1, file->path,
                                                 static_cast<std::uint32_t>(file->size));
    }
    schedule_pump();
    if (pass_on)
        report(file->dev, file->ino, result);
}

void px_file_scanner_t::on_scan_given_up(std::uint32_t serial)
{
    auto const found = in_flight_.find(serial);
    if (found == in_flight_.end())
        return;
    file_ptr const file = found->second;
    in_flight_.erase(found);
    // handle_result does not run for this file, so the lock has to be released here; otherwise
    // other scans of the inode would wait for it without end.
    locks_.unlock(file->dev, file->ino, file);
    if (debugging())
        debug("Given up " + nb_log_quoted(file->path));
    queue_->remove(file);
    schedule_pump();
    // A file the cloud has judged was reported then.
    if (file->cloud_state != 1 && file->cloud_state != 3)
        report(file->dev, file->ino, px_given_up_report(file->path));
}

void px_file_scanner_t::on_link_error(boost::system::error_code const& ec)
{
    delegate* const owner = owner_;
    if (owner)
        owner->on_failure(ec);
}

// --- Scan queue ----------------------------------------------------------------------

void px_file_scanner_t::on_cloud_clean(file_ptr const& file)
{
    // The verdict is counted and reported but not stored in the cache. If an engine request is
    // still out, its answer reaches handle_result later, which sees the cloud state and does not
    // report the file twice.
    if (debugging())
        debug("Cloud clean: " + nb_log_quoted(file->path));
    qm::ScanReport clean;
    clean.set_object(file->path);
    registry_.stat_collector->count_scan(request_.origin(), static_cast<std::int32_t>(request_.origin_pid()),
                                         px_scan_counts(clean));
    schedule_pump();
    report(file->dev, file->ino, clean);
}

void px_file_scanner_t::on_cloud_virus(file_ptr const& file, qm::Virus const& virus)
{
    if (debugging())
        debug("Cloud virus: " + nb_log_quoted(file->path));
    qm::ScanReport infected;
    infected.set_object(file->path);
    infected.set_cloud(true);
    *infected.add_virus() = virus;
    registry_.stat_collector->count_scan(request_.origin(), static_cast<std::int32_t>(request_.origin_pid()),
                                         px_scan_counts(infected));
    schedule_pump();
    report(file->dev, file->ino, infected);
}

void px_file_scanner_t::on_cloud_unknown(file_ptr const& file)
{
    // The cloud will not settle this file, so a threat report held for it goes through
    // handle_result now instead of at its deadline.
    held_.release(file->id);
}

void px_file_scanner_t::on_cloud_error(file_ptr const& file)
{
    held_.release(file->id);
}

void px_file_scanner_t::on_enqueue_failed(file_ptr const& file)
{
    NB_LOG(NB_LOG_WARNING, log_.prefix + "Cannot enqueue: " + nb_log_quoted(file->path));
}

void px_file_scanner_t::on_sha1_error(file_ptr const& file, std::exception_ptr const& error)
{
    if (debugging())
        debug("Cannot compute sha1: " + nb_exception_ptr_text(error) + ": " + nb_log_quoted(file->path));
    qm::ScanReport failed;
    failed.set_object(file->path);
    failed.set_error(nb_error_code_to_scan_error(nb_exception_ptr_to_error_code(error)));
    schedule_pump();
    report(file->dev, file->ino, failed);
}

void px_file_scanner_t::on_open_error(file_ptr const& file, boost::system::error_code const& ec,
                                       char const* what)
{
    // A file the user may not open is an error of the scan like any other,
    // but an ordinary one: a walk over other users' files meets many, so it
    // is logged at Debug only.
    if (as_user_ && (ec == boost::system::errc::permission_denied
                     || ec == boost::system::errc::operation_not_permitted)) {
        if (debugging())
            debug("Not permitted: " + nb_log_quoted(file->path));
    } else {
        NB_LOG(NB_LOG_WARNING, log_.prefix + what + ": " + ec.message() + ": " + nb_log_quoted(file->path));
    }
    qm::ScanReport failed;
    failed.set_object(file->path);
    failed.set_error(nb_error_code_to_scan_error(ec));
    schedule_pump();
    // Device and inode are given as 0, as for a failed lstat, because the file was never opened.
    report(0, 0, failed);
}

bool px_file_scanner_t::on_file_opened(file_ptr const& file, bool changed)
{
    schedule_pump();
    // For a root scan of an unchanged file, add_path has already applied the limits and the cache
    // to the same values. Otherwise size, inode and ctime are first known, or new, at this point.
    // True means the file was settled here.
    if (!as_user_ && !changed)
        return false;
    return out_of_size_limits(file->path, file->size) || answer_from_cache(file);
}

void px_file_scanner_t::on_sha1_computed(file_ptr const& file)
{
    if (debugging())
        debug("sha1 computed: " + nb_log_quoted(file->path));
    // A file with its hash may now be ready to be popped, so a pass is needed even though no slot
    // has come free.
    schedule_pump();
}
