#include "flow/px_flow.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/px_inventory.h"
#include "core/px_stat_collector.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "scan/px_cache.h"
#include "scan/px_quarantine_path.h"
#include "scan/px_report.h"

// Events coming in: checks, the cache, and the flow's scan queue up to the
// files ready for the engine.

namespace {

std::uint32_t next_file_id()
{
    static std::uint32_t counter = 0;
    return counter++;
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
    registry_.stat_collector->count_scan(origin_, pid_, px_scan_counts(report));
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
    registry_.stat_collector->count_scan(origin_, pid_, px_scan_counts(report));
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
