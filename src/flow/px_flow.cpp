#include "flow/px_flow.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "core/px_stat_collector.h"
#include "flow/px_aurven.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "quarantine/px_quarantine_path.h"
#include "scan/px_cache.h"
#include "scan/px_inode_lock.h"
#include "scan/px_report.h"

namespace {

std::uint32_t next_file_id()
{
    static std::uint32_t counter = 0;
    return counter++;
}

std::string flow_name()
{
    static std::uint32_t counter = 0;
    std::ostringstream s;
    s << "FlowScan 0x" << std::hex << ++counter;
    return s.str();
}

std::string quoted(std::string const& path)
{
    return nb_log_quoted(path);
}

// Rooted, and no "." or ".." among its parts as boost::filesystem::path
// iterates them (a trailing separator makes a "." part). A path with a NUL
// byte is refused: the system calls would see a shorter path than the engine.
bool is_valid_path(std::string const& text)
{
    if (text.find('\0') != std::string::npos)
        return false;
    // Only a path opening with exactly two separators has a root name
    // ("//net"), which may stand without a root directory: boost decides.
    if (text.size() >= 2 && text[0] == '/' && text[1] == '/' && (text.size() == 2 || text[2] != '/')) {
        boost::filesystem::path const path(text);
        if (!path.has_root_directory())
            return false;
        for (auto const& part : path)
            if (part == "." || part == "..")
                return false;
        return true;
    }
    // Every other path is read in place, without the copies of an iteration.
    if (text.empty() || text[0] != '/')
        return false;
    std::string::size_type const last = text.find_last_not_of('/');
    if (last == std::string::npos)
        return true; // separators only: the root directory
    if (last + 1 != text.size())
        return false; // a trailing separator
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        begin = text.find_first_not_of('/', begin);
        if (begin == std::string::npos)
            break;
        std::string::size_type end = text.find('/', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string::size_type const n = end - begin;
        if (text[begin] == '.' && (n == 1 || (n == 2 && text[begin + 1] == '.')))
            return false;
        begin = end;
    }
    return true;
}

px_flow_t::ask_ids_t ask_ids_of(px::FlowPath const& event)
{
    return event.has_ask_id() ? px_flow_t::ask_ids_t{event.ask_id()} : px_flow_t::ask_ids_t{};
}

constexpr char deleted_suffix[] = " (deleted)";
constexpr std::size_t deleted_suffix_size = sizeof(deleted_suffix) - 1;

} // namespace

// --- Files ------------------------------------------------------------------

px_flow_file_t::px_flow_file_t(px::FlowPath& event, struct stat const& st)
    : px_file_t(std::move(*event.mutable_path()), st)
    , option_set(event.option_set())
    , ask_ids(ask_ids_of(event))
    , id(next_file_id())
{
}

// --- Life -------------------------------------------------------------------

std::shared_ptr<px_flow_t> px_flow_t::create(px_inventory_t& registry, qm::Application origin, unsigned int uid,
                                             int pid, delegate_t& delegate)
{
    std::shared_ptr<px_flow_t> flow(new px_flow_t(registry, origin, uid, pid, delegate));
    flow->start();
    return flow;
}

px_flow_t::px_flow_t(px_inventory_t& registry, qm::Application origin, unsigned int uid, int pid,
                     delegate_t& delegate)
    : registry_(registry)
    , origin_(origin)
    , pid_(pid)
    , uid_(uid)
    , identity_(uid == 0 ? nullptr : std::make_shared<nb_fs_identity_t const>(uid))
    , delegate_(delegate)
    , name_(flow_name())
    , delay_timer_(registry.io)
    , held_(registry.io)
{
    queue_ = px_scan_queue_t<px_flow_file_t>::create(registry, this);
    queue_->hash_limit = 4 * in_flight_limit;
    queue_->set_identity(identity_);
    // Room for the files with the engine and those held for the cloud,
    // without growing or rehashing as they come and go.
    scanning_.reserve(4 * in_flight_limit);
    // At shutdown the inode locks go with the registry: nothing to give back.
    stop_connection_ = registry.connect_stop([this] {
        for (auto const& entry : scanning_)
            entry.second->locked = false;
        scanning_.clear();
        results_.clear();
    });
    info_connection_ = registry.info_signal.connect([this] { dump_info(); });
    held_connection_ = held_.released.connect([this](px_timed_queue_t::entry_t const& entry) {
        auto self = shared_from_this();
        handle_result(entry.first, entry.second);
    });
    if (debug()) {
        std::ostringstream s;
        s << "created for " << nb_enum_text<qm::Application>(origin) << " pid=" << pid << " uid=" << uid;
        log(NB_LOG_DEBUG, s.str());
    }
}

px_flow_t::~px_flow_t()
{
    // Unlocking below wakes other holders' waiters, not this flow.
    release_connection_.disconnect();
    held_connection_.disconnect();
    if (engine_) {
        engine_->set_delegate(nullptr);
        engine_->close();
    }
    for (auto const& entry : scanning_)
        unlock(*entry.second);
    if (debug())
        log(NB_LOG_DEBUG, "destroyed");
}

void px_flow_t::start()
{
    auto self = shared_from_this();
    registry_.morvad_tie->async_get_kp([self](boost::system::error_code const& ec,
                                              boost::filesystem::path const& path) {
        self->on_engine_socket(ec, path);
    });
}

void px_flow_t::on_engine_socket(boost::system::error_code const& ec, boost::filesystem::path const& path)
{
    if (state_ == closed)
        return;
    boost::system::error_code error;
    if (ec) {
        log(NB_LOG_WARNING, "Cannot get Kelpra: " + ec.message());
        error = qm::make_error_code(qm::EC_NO_KELPRA);
    } else {
        if (debug())
            log(NB_LOG_DEBUG, "Use scan engine" + quoted(path.string()));
        try {
            engine_ = px_kp_connector_t::create(registry_.io, path);
        } catch (boost::filesystem::filesystem_error const& e) {
            log(NB_LOG_WARNING, std::string("Cannot connect to Kelpra: ") + nb_exception_text(e));
            error = qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
        } catch (boost::system::system_error const& e) {
            // A socket path the engine cannot have (too long): this flow
            // fails, the daemon goes on.
            log(NB_LOG_WARNING, std::string("Cannot connect to Kelpra: ") + nb_exception_text(e));
            error = e.code();
        }
    }
    if (error) {
        fail(error);
        return;
    }
    engine_->set_delegate(this);
    delegate_.flow_ready();
    schedule_submit();
}

void px_flow_t::fail(boost::system::error_code const& error)
{
    auto self = shared_from_this();
    if (engine_) {
        engine_->set_delegate(nullptr);
        engine_->close();
        engine_.reset();
    }
    // Results taken before the failure stand: they are settled first, with
    // no engine left to refill their slots. So do threat reports held for
    // the cloud's answer: the failure does not turn them into allows.
    settle_results();
    for (auto const& held : held_.take_all())
        handle_result(held.second.first, held.second.second, false);
    if (state_ == closed)
        return;
    state_ = closed;
    // Fail open: what waited for this engine is allowed, then the alarm.
    std::vector<file_ptr> const pending = queue_->files();
    queue_->clear();
    forget_scanning();
    delayed_.clear();
    lock_pending_.clear();
    delay_timer_.cancel();
    for (file_ptr const& file : pending)
        allow(*file);
    delegate_.flow_alarm(error);
}

void px_flow_t::stop()
{
    state_ = closed;
    if (engine_) {
        engine_->set_delegate(nullptr);
        engine_->close();
    }
    delay_timer_.cancel();
    queue_->clear();
    results_.clear();
}

void px_flow_t::close()
{
    if (state_ == closed)
        return;
    state_ = closing;
    finish_close();
}

void px_flow_t::finish_close()
{
    if (state_ != closing || !queue_->empty() || !in_hand_.empty())
        return;
    auto self = shared_from_this();
    state_ = closed;
    if (engine_) {
        engine_->set_delegate(nullptr);
        engine_->close();
    }
    // Requests still out (their files answered by the cloud) will not be
    // answered now: their inodes are free again.
    forget_scanning();
    delegate_.flow_closed();
}

void px_flow_t::forget_scanning()
{
    results_.clear();
    decltype(scanning_) scanning;
    scanning.swap(scanning_);
    for (auto const& entry : scanning)
        unlock(*entry.second);
}

void px_flow_t::unlock(px_flow_file_t& file)
{
    if (!file.locked)
        return;
    file.locked = false;
    registry_.inode_locks->unlock(file.dev, file.ino);
}

// --- Options and answers ----------------------------------------------------

void px_flow_t::set_options(std::unique_ptr<px::FlowOptions> options)
{
    std::string const prefix = name_ + ": ";
    options_.set(std::move(options), debug() ? &prefix : nullptr);
}

void px_flow_t::allow(ask_ids_t const& ids)
{
    if (!ids.empty())
        delegate_.flow_allow(ids);
}

void px_flow_t::deny(ask_ids_t const& ids)
{
    if (!ids.empty())
        delegate_.flow_deny(ids);
}

void px_flow_t::allow(px_flow_file_t& file)
{
    ask_ids_t ids;
    ids.swap(file.ask_ids);
    allow(ids);
}

void px_flow_t::deny(px_flow_file_t& file)
{
    ask_ids_t ids;
    ids.swap(file.ask_ids);
    deny(ids);
}

// --- Intake -----------------------------------------------------------------

void px_flow_t::process_path(px::FlowPath& event)
{
    if (state_ == closed)
        return;
    auto self = shared_from_this();
    intake(event);
}

void px_flow_t::intake(px::FlowPath& event)
{
    std::string const& path = event.path();
    if (!is_valid_path(path)) {
        if (debug())
            log(NB_LOG_DEBUG, "skipped as invalid path: " + text_of(event));
        allow(ask_ids_of(event));
        finish_close();
        return;
    }
    if (px_is_quarantine_path(path)) {
        if (debug())
            log(NB_LOG_DEBUG, "skipped as quarantine path: " + text_of(event));
        allow(ask_ids_of(event));
        finish_close();
        return;
    }
    if (file_ptr const pending = queue_->find_file(path, event.option_set())) {
        if (debug())
            log(NB_LOG_DEBUG, "duplicate: " + text_of(event));
        if (!event.has_ask_id())
            return;
        if (pending->ask_ids.size() < merge_limit) {
            pending->ask_ids.push_back(event.ask_id());
            return;
        }
        overflow(event);
        return;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        int const error = errno;
        if (error == ENOENT) {
            if (debug())
                log(NB_LOG_DEBUG, "lstat: " + text_of(event) + ": " + std::strerror(error));
            if (path.size() > deleted_suffix_size
                && path.compare(path.size() - deleted_suffix_size, deleted_suffix_size, deleted_suffix) == 0) {
                if (debug())
                    log(NB_LOG_DEBUG, "retry deleted: " + text_of(event));
                event.mutable_path()->resize(path.size() - deleted_suffix_size);
                intake(event);
                return;
            }
        } else {
            log(NB_LOG_WARNING, "lstat: " + text_of(event) + ": " + std::strerror(error));
        }
        allow(ask_ids_of(event));
        finish_close();
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        if (debug())
            log(NB_LOG_DEBUG, "skipped as non-regular: " + text_of(event));
        allow(ask_ids_of(event));
        finish_close();
        return;
    }
    // Another user than root learns a verdict, cached or not, only of a
    // file that user opened: the file is opened as the user first.
    px_cache_t::report_t cached;
    if (uid_ == 0)
        cached = registry_.cache->report(
            st.st_dev, st.st_ino, st.st_ctim.tv_sec, options_.options_for(event.option_set()));
    if (cached.result != px_cache_t::hit) {
        if (queue_->size() >= pending_limit) {
            overflow(event);
            return;
        }
        overflow_logged_ = false;
        auto const file = std::make_shared<px_flow_file_t>(event, st);
        queue_->enqueue(file);
        schedule_submit();
        return;
    }
    if (debug())
        log(NB_LOG_DEBUG, "cache hit: " + text_of(event));
    qm::ScanReport& report = *cached.report;
    report.set_object(path);
    registry_.stat_collector->count_cache_hit(origin_, pid_);
    if (px_report_has_virus(report)) {
        deny(ask_ids_of(event));
        handle_threat(event.option_set(), report, st.st_dev, st.st_ino, px_hash_set_t());
    } else {
        allow(ask_ids_of(event));
    }
    finish_close();
}

bool px_flow_t::answer_from_cache(px_flow_file_t& file)
{
    px_cache_t::report_t cached
        = registry_.cache->report(file.dev, file.ino, file.ctime, options_.options_for(file.option_set));
    if (cached.result != px_cache_t::hit)
        return false;
    if (debug())
        log(NB_LOG_DEBUG, "cache hit: " + text_of(file));
    qm::ScanReport& report = *cached.report;
    report.set_object(file.path);
    registry_.stat_collector->count_cache_hit(origin_, pid_);
    if (px_report_has_virus(report)) {
        deny(file);
        handle_threat(file.option_set, report, file.dev, file.ino, file.hashes);
    } else {
        allow(file);
    }
    return true;
}

// The queue drops the file right after the two calls below when they settle
// it; the pump, posted here, completes a close once it is gone.
void px_flow_t::on_open_error(file_ptr const& file, boost::system::error_code const& ec, char const* what)
{
    if (debug()) {
        if (uid_ != 0 && (ec == boost::system::errc::permission_denied
                          || ec == boost::system::errc::operation_not_permitted))
            log(NB_LOG_DEBUG, "skipped as not readable by uid " + std::to_string(uid_) + ": " + text_of(*file));
        else
            log(NB_LOG_DEBUG, std::string(what) + ": " + ec.message() + ": " + text_of(*file));
    }
    allow(*file);
    schedule_submit();
}

bool px_flow_t::on_file_opened(file_ptr const& file, bool changed)
{
    schedule_submit();
    // Root's events met the cache at intake already, under the same inode.
    if (uid_ == 0 && !changed)
        return false;
    return answer_from_cache(*file);
}

void px_flow_t::overflow(px::FlowPath const& event)
{
    if (!overflow_logged_) {
        overflow_logged_ = true;
        log(NB_LOG_WARNING, "too many pending events, allowed without a scan from: " + text_of(event));
    }
    allow(ask_ids_of(event));
    finish_close();
}

// --- Scan-queue stages ------------------------------------------------------

void px_flow_t::on_enqueue_failed(file_ptr const& file)
{
    log(NB_LOG_WARNING, "cannot enqueue: " + text_of(*file));
    allow(*file);
}

// The queue drops the file right after this call and the two cloud verdicts
// below; the pump, posted here, completes a close once it is gone.
void px_flow_t::on_sha1_error(file_ptr const& file, std::exception_ptr const& error)
{
    if (debug())
        log(NB_LOG_DEBUG, "cannot compute sha1: " + nb_exception_ptr_text(error) + ": " + text_of(*file));
    allow(*file);
    schedule_submit();
}

void px_flow_t::on_sha1_computed(file_ptr const& file)
{
    if (debug())
        log(NB_LOG_DEBUG, "sha1 computed: " + text_of(*file));
    schedule_submit();
}

void px_flow_t::on_cloud_clean(file_ptr const& file)
{
    auto self = shared_from_this();
    if (debug())
        log(NB_LOG_DEBUG, "cloud clean: " + text_of(*file));
    qm::ScanReport report;
    report.set_object(file->path);
    registry_.stat_collector->count_scan(origin_, pid_, report);
    allow(*file);
    schedule_submit();
}

void px_flow_t::on_cloud_virus(file_ptr const& file, qm::Virus const& virus)
{
    auto self = shared_from_this();
    if (debug())
        log(NB_LOG_DEBUG, "cloud virus: " + text_of(*file));
    qm::ScanReport report;
    report.set_object(file->path);
    report.set_cloud(true);
    *report.add_virus() = virus;
    registry_.stat_collector->count_scan(origin_, pid_, report);
    deny(*file);
    handle_threat(file->option_set, report, file->dev, file->ino, file->hashes);
    schedule_submit();
}

void px_flow_t::on_cloud_unknown(file_ptr const& file)
{
    auto self = shared_from_this();
    held_.release(file->id);
}

void px_flow_t::on_cloud_error(file_ptr const& file)
{
    on_cloud_unknown(file);
}

// --- Towards the engine -----------------------------------------------------

void px_flow_t::schedule_submit()
{
    if (submit_posted_)
        return;
    submit_posted_ = true;
    auto self = shared_from_this();
    boost::asio::post(registry_.io, [self] { self->submit_ready(); });
}

void px_flow_t::submit_ready()
{
    submit_posted_ = false;
    fill_slots();
    finish_close();
}

void px_flow_t::fill_slots()
{
    if (state_ == closed || !engine_)
        return;
    while (scanning_.size() - results_.size() < in_flight_limit) {
        file_ptr const file = queue_->pop_ready();
        if (!file)
            break;
        submit_scan(file);
    }
}

void px_flow_t::submit_scan(file_ptr const& file)
{
    px::FlowOptions const& options = options_.options_for(file->option_set);
    px_cache_t::report_t cached = registry_.cache->report(file->dev, file->ino, file->ctime, options);
    if (cached.result == px_cache_t::hit) {
        if (debug())
            log(NB_LOG_DEBUG, "cache hit: " + text_of(*file));
        qm::ScanReport& report = *cached.report;
        report.set_object(file->path);
        registry_.stat_collector->count_cache_hit(origin_, pid_);
        queue_->remove(file);
        if (px_report_has_virus(report)) {
            deny(*file);
            handle_threat(file->option_set, report, file->dev, file->ino, file->hashes);
        } else {
            allow(*file);
        }
        return;
    }
    if (cached.result == px_cache_t::changed) {
        if (debug())
            log(NB_LOG_DEBUG, "cache expired: " + text_of(*file));
        std::uint32_t const interval = registry_.config.rescan_interval();
        if (interval >= 1000) {
            std::int64_t const whole = interval / 1000;
            std::int64_t const left = cached.scan_time + whole - static_cast<std::int64_t>(std::time(nullptr));
            if (left > 0 && left <= whole) {
                if (debug())
                    log(NB_LOG_DEBUG, "delayed for " + std::to_string(left) + "s: " + text_of(*file));
                delayed_.emplace(clock_t::now() + std::chrono::seconds(left), file);
                process_delayed();
                return;
            }
        }
    }
    if (!registry_.inode_locks->lock(file->dev, file->ino)) {
        lock_pending_.emplace(inode_t(file->dev, file->ino), file);
        if (!release_connection_.connected())
            release_connection_ = registry_.inode_locks->released.connect(
                [this](unsigned long st_dev, unsigned long st_ino) { on_inode_released(st_dev, st_ino); });
        return;
    }
    file->locked = true;
    if (debug())
        log(NB_LOG_DEBUG, "submit scan: " + text_of(*file));
    engine_->set_cure(false);
    engine_->set_scan_options(options);
    engine_->scan_file(file->id, file->engine_path(), kp::HIGH);
    file->scan_time = static_cast<std::int64_t>(std::time(nullptr));
    scanning_[file->id] = file;
}

void px_flow_t::on_inode_released(std::uint64_t st_dev, std::uint64_t st_ino)
{
    auto const range = lock_pending_.equal_range(inode_t(st_dev, st_ino));
    if (range.first == range.second)
        return;
    std::vector<file_ptr> resumed;
    for (auto it = range.first; it != range.second; ++it)
        if (file_ptr file = it->second.lock())
            resumed.push_back(std::move(file));
    lock_pending_.erase(range.first, range.second);
    for (file_ptr const& file : resumed)
        queue_->requeue(file);
    if (!resumed.empty())
        schedule_submit();
}

void px_flow_t::process_delayed()
{
    auto const now = clock_t::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        file_ptr const file = delayed_.begin()->second.lock();
        delayed_.erase(delayed_.begin());
        if (file) {
            queue_->requeue(file);
            schedule_submit();
        }
    }
    if (!delayed_.empty()) {
        delay_timer_.expires_at(delayed_.begin()->first);
        auto self = shared_from_this();
        delay_timer_.async_wait([self](boost::system::error_code const& error) { self->on_delay_timer(error); });
    }
    finish_close();
}

void px_flow_t::on_delay_timer(boost::system::error_code const& ec)
{
    if (state_ == closed || ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "FlowScan delay timer");
    if (debug())
        log(NB_LOG_DEBUG, "delay timer fired");
    process_delayed();
}

// --- Engine answers ---------------------------------------------------------

// A result frees its slot at once, and the slot is filled again before the
// result is settled: the requests made while the engine link hands over the
// results of one read leave in one write right after that read, ahead of
// whatever else the event loop has queued meanwhile (a monitor's next batch
// of events, say), and the engine works on them while the results are
// settled from the event loop.
void px_flow_t::on_scan_report(std::uint32_t serial, qm::ScanReport const& report)
{
    qm::ScanReport copy(report);
    take_scan_report(serial, copy);
}

void px_flow_t::take_scan_report(std::uint32_t serial, qm::ScanReport& report)
{
    if (state_ == closed)
        return;
    auto const found = scanning_.find(serial);
    if (found == scanning_.end() || found->second->result_in)
        return;
    found->second->result_in = true;
    // The engine names the descriptor it scanned; the flow's report names
    // the event's path.
    found->second->restore_object(*report.mutable_object());
    results_.emplace_back();
    results_.back().first = serial;
    results_.back().second.Swap(&report);
    auto self = shared_from_this();
    fill_slots();
    if (settle_posted_)
        return;
    settle_posted_ = true;
    boost::asio::post(registry_.io, [self] { self->settle_results(); });
}

void px_flow_t::settle_results()
{
    settle_posted_ = false;
    std::vector<std::pair<std::uint32_t, qm::ScanReport>> settling = std::move(settle_room_);
    settling.swap(results_);
    for (auto const& result : settling)
        handle_result(result.first, result.second);
    settling.clear();
    settle_room_ = std::move(settling);
}

void px_flow_t::on_scan_info(std::uint32_t, kp::ScanFileInfo const&) {}

void px_flow_t::on_link_error(boost::system::error_code const& ec)
{
    if (state_ == closed)
        return;
    if (debug())
        log(NB_LOG_DEBUG, "interrupted: " + ec.message());
    fail(ec);
}

void px_flow_t::on_scan_given_up(std::uint32_t serial)
{
    if (state_ == closed)
        return;
    auto const found = scanning_.find(serial);
    if (found == scanning_.end() || found->second->result_in)
        return;
    auto self = shared_from_this();
    file_ptr const file = found->second;
    scanning_.erase(found);
    unlock(*file);
    if (debug())
        log(NB_LOG_DEBUG, "given up, allowed: " + text_of(*file));
    queue_->remove(file);
    allow(*file);
    fill_slots();
    finish_close();
}

void px_flow_t::handle_result(std::uint32_t serial, qm::ScanReport const& report, bool may_hold)
{
    if (state_ == closed)
        return;
    auto const found = scanning_.find(serial);
    if (found == scanning_.end())
        return;
    file_ptr const file = found->second;
    unlock(*file);

    bool const virus = px_report_has_virus(report);
    auto const deadline = file->cloud_time + px_cloud_wait_limit;
    if (may_hold && virus && file->cloud_state == 0 && file->cloud_time != clock_t::time_point()
        && clock_t::now() < deadline) {
        if (debug())
            log(NB_LOG_DEBUG, "threat detected: wait cloud answer for " + text_of(*file));
        held_.push(deadline, serial, report);
        return;
    }

    // A later event of the same key may have taken the key once the cloud
    // settled this file; only this file's own entry goes.
    queue_->remove(file);
    if (file->cloud_state == 1) {
        // Allowed already on the cloud's word.
        if (!virus)
            registry_.cache->store_report(file->dev, file->ino, file->ctime, file->scan_time, report);
    } else {
        if (debug())
            log(NB_LOG_DEBUG, "scanned: " + px_report_summary(report));
        registry_.stat_collector->count_scan(origin_, pid_, report);
        registry_.cache->store_report(file->dev, file->ino, file->ctime, file->scan_time, report);
        // After a cloud virus verdict the event is answered and the threat
        // handed over already: one event, one answer.
        if (file->cloud_state != 3) {
            if (virus) {
                deny(*file);
                handle_threat(file->option_set, report, file->dev, file->ino, file->hashes);
            } else {
                allow(*file);
            }
        }
    }
    if (virus && !file->hashes.sha1.empty() && !px_report_has_error(report) && registry_.aurven->is_available()) {
        boost::optional<qm::Virus> const worst = px_worst_virus(report);
        if (worst)
            registry_.aurven->notify_detect(origin_, *worst, file->hashes.sha1, file->path,
                                            static_cast<std::uint32_t>(file->size), std::string());
    }
    scanning_.erase(serial);
    // A result held for the cloud kept its slot until now.
    fill_slots();
    finish_close();
}

// --- Threats ----------------------------------------------------------------

void px_flow_t::handle_threat(std::uint32_t option_set, qm::ScanReport const& report, std::uint64_t st_dev,
                              std::uint64_t st_ino, px_hash_set_t const& hashes)
{
    auto const found = in_hand_.find(report.object());
    if (found != in_hand_.end()) {
        found->second.option_set = option_set;
        found->second.retry = true;
        return;
    }
    in_hand_.emplace(report.object(), in_hand_t{option_set, false});
    qm::ThreatOp const op = px_flow_threat_op(options_.actions_for(option_set), report);
    delegate_.flow_threat(origin_, pid_, op, report, st_dev, st_ino, hashes);
}

void px_flow_t::on_threat_handled(std::string const& path)
{
    if (state_ == closed)
        return;
    auto self = shared_from_this();
    auto const found = in_hand_.find(path);
    if (found == in_hand_.end()) {
        finish_close();
        return;
    }
    if (!found->second.retry) {
        in_hand_.erase(found);
        finish_close();
        return;
    }
    px::FlowPath event;
    event.set_path(path);
    event.set_option_set(found->second.option_set);
    in_hand_.erase(found);
    if (debug())
        log(NB_LOG_DEBUG, "retry: " + text_of(event));
    intake(event);
}

// --- Logging ----------------------------------------------------------------

void px_flow_t::dump_info()
{
    if (nb_log_threshold > NB_LOG_NOTICE)
        return;
    auto live = [](auto const& map) {
        std::size_t n = 0;
        for (auto const& entry : map)
            if (!entry.second.expired())
                ++n;
        return n;
    };
    auto pair_text = [](std::pair<std::size_t, std::size_t> const& counts) {
        return std::to_string(counts.first) + " (" + std::to_string(counts.second) + ")";
    };
    log(NB_LOG_NOTICE, "file database size      = " + std::to_string(queue_->size()));
    log(NB_LOG_NOTICE, "input queue size        = " + pair_text(queue_->waiting_counts()));
    log(NB_LOG_NOTICE, "asking queue size       = " + pair_text(queue_->ready_counts()));
    log(NB_LOG_NOTICE, "delayed queue size      = " + pair_text({delayed_.size(), live(delayed_)}));
    log(NB_LOG_NOTICE, "lock pending size       = " + pair_text({lock_pending_.size(), live(lock_pending_)}));
    log(NB_LOG_NOTICE, "scanning size           = " + std::to_string(scanning_.size()));
}

bool px_flow_t::debug() const
{
    return nb_log_threshold <= NB_LOG_DEBUG && registry_.config.debug_flow_scan();
}

void px_flow_t::log(int level, std::string const& text) const
{
    if (nb_log_threshold <= level)
        nb_log(level, name_ + ": " + text);
}

std::string px_flow_t::text_of(px_flow_file_t const& file)
{
    return quoted(file.path) + " (" + std::to_string(file.option_set) + ")";
}

std::string px_flow_t::text_of(px::FlowPath const& event)
{
    return quoted(event.path()) + " (" + std::to_string(event.option_set()) + ")";
}
