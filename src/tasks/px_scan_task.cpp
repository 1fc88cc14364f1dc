/*
 * Runs one scan request from creation to its end and gives clients its details, progress and
 * result. start creates the path producer and asks for the engine socket; on_kp_socket builds the
 * scanners; pump moves paths from the producer to the file scanner and, when all work is done,
 * emits finishing. Results come back through on_report and are sorted onto the signals of
 * px_scan_t. state_ goes from PENDING through RUNNING and FINISHING to FINISHED, or straight there
 * through interrupt; pump checks it again after calls that reach listeners, because a listener may
 * end the task.
 */
#include "tasks/px_scan_task.h"

#include <cerrno>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_printable.h"
#include "scan/px_report.h"
#include "tasks/px_path_producer.h"
#include "tasks/px_scan.h"
#include "tasks/px_traverse.h"

namespace {

// In double quotes, a backslash before each double quote or backslash; a
// control byte, a byte that is not UTF-8 and a character that would reorder
// the line are written as \xNN (nb_printable), so that no request starts a
// new log line or reaches a terminal as anything but its own bytes.
std::string backslash_quoted(std::string const& text)
{
    std::string out = "\"";
    for (char const c : nb_printable(text)) {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

template <class List>
std::string quoted_list(List const& list)
{
    std::string out;
    for (auto const& item : list) {
        // An item is never shorter than its two quotes, so an empty out means that this is the
        // first one.
        if (!out.empty())
            out += ", ";
        out += backslash_quoted(item);
    }
    return out;
}

bool is_absolute(std::string const& path)
{
    return !path.empty() && path[0] == '/';
}

} // namespace

// A request of uid 0 gets no identity object; for others it is shared with the producer and the
// file scanner. The queue size is copied here, so a later configuration change does not alter this
// task. The request is logged before relative paths are dropped, so the log shows them too.
px_scan_task_t::px_scan_task_t(px_inventory_t& inventory, std::uint32_t id, px::ScanRequest const& request,
                               std::uint32_t uid)
    : registry_(inventory)
    , id_(id)
    , request_(request)
    , uid_(uid)
    , identity_(uid == 0 ? nullptr : std::make_shared<nb_fs_identity_t const>(uid))
    , log_(std::make_shared<px_scan_log_t>(inventory, id))
    , enqueue_time_(std::time(nullptr))
    , queue_size_(inventory.scan->engine_queue_size())
{
    log_request();
    drop_relative_paths();
}

px_scan_task_t::~px_scan_task_t()
{
    debug("Destroyed");
}

bool px_scan_task_t::debugging() const
{
    return log_->debug_enabled();
}

// The caller builds the text even when the line is not written, so code with costly text asks
// debugging() first.
void px_scan_task_t::debug(std::string const& text) const
{
    log_->write(NB_LOG_DEBUG, [&] { return text; });
}

void px_scan_task_t::info(std::string const& text) const
{
    log_->write(NB_LOG_INFO, [&] { return text; });
}

void px_scan_task_t::warning(std::string const& text) const
{
    log_->write(NB_LOG_WARNING, [&] { return text; });
}

void px_scan_task_t::log_request() const
{
    if (nb_log_threshold <= NB_LOG_INFO) {
        std::ostringstream s;
        s << "Scan started by " << nb_enum_text<qm::Application>(request_.origin()) << ":" << request_.origin_pid()
          << ", uid=" << uid_;
        if (!request_.comment().empty())
            s << ", comment=" << backslash_quoted(request_.comment());
        if (request_.scan_processes())
            s << ", +processes";
        if (request_.follow_symlinks())
            s << ", +symlinks";
        info(s.str());
        if (request_.included_path_size() > 0)
            info("Included: " + quoted_list(request_.included_path()));
        if (request_.excluded_path_size() > 0)
            info("Excluded: " + quoted_list(request_.excluded_path()));
        if (request_.boot_dev_path_size() > 0)
            info("Bootable: " + quoted_list(request_.boot_dev_path()));
    }
    if (debugging()) {
        auto const line = [this](char const* name, std::uint64_t value) {
            debug(std::string(name) + " = " + std::to_string(value));
        };
        line("min_size_to_scan", request_.min_size_to_scan());
        line("max_size_to_scan", request_.max_size_to_scan());
        line("scan_timeout_ms", request_.scan_timeout_ms());
        line("heuristic_analysis", request_.heuristic_analysis());
        line("shell_trace", request_.shell_trace());
        line("packer_max_level", request_.packer_max_level());
        line("archive_max_level", request_.archive_max_level());
        line("mail_max_level", request_.mail_max_level());
        line("container_max_level", request_.container_max_level());
        line("max_compression_ratio", request_.max_compression_ratio());
        line("max_size_to_extract", request_.max_size_to_extract());
    }
}

// Filters two of the lists in place and keeps their order; excluded paths are not touched. Boot
// devices may also be "*": of "/dev/sda", "*" and "sdb" the last is dropped with a warning. A
// request left with nothing to do is still started, and pump then turns it to FINISHING.
void px_scan_task_t::drop_relative_paths()
{
    auto const drop = [this](google::protobuf::RepeatedPtrField<std::string>& list, bool keep_star) {
        google::protobuf::RepeatedPtrField<std::string> kept;
        for (std::string& path : list) {
            if (is_absolute(path) || (keep_star && path == "*"))
                kept.Add(std::move(path));
            else
                warning("Ignore not absolute path: " + nb_log_quoted(path));
        }
        list.Swap(&kept);
    };
    drop(*request_.mutable_included_path(), false);
    drop(*request_.mutable_boot_dev_path(), true);
}

bool px_scan_task_t::has_file_work() const
{
    return request_.included_path_size() > 0 || request_.scan_processes();
}

bool px_scan_task_t::has_boot_work() const
{
    return request_.boot_dev_path_size() > 0;
}

void px_scan_task_t::build_boot_scanner(boost::filesystem::path const& socket_path)
{
    boot_scanner_.reset(new px_boot_scanner_t(registry_, *log_, request_, uid_, socket_path, this));
}

bool px_scan_task_t::boot_done() const
{
    return boot_scanner_ && boot_scanner_->is_done();
}

// --- Life ---------------------------------------------------------------------

void px_scan_task_t::start()
{
    // A second start, or one after an interrupt, does nothing.
    if (state_ != px::SCAN_STATE_PENDING)
        return;
    state_ = px::SCAN_STATE_RUNNING;
    auto self = shared_from_this();
    if (has_file_work()) {
        // The task owns the producer and the producer is given this callback, so a shared_ptr in
        // it could form a cycle that keeps both alive.
        std::weak_ptr<px_scan_task_t> weak = self;
        auto wake = [weak] {
            if (auto task = weak.lock())
                task->pump();
        };
        try {
            producer_.reset(new px_path_producer_t(registry_, log_, request_, uid_, identity_, wake));
        } catch (std::exception const& e) {
            debug(std::string("Start error: ") + nb_exception_text(e));
            // No started signal has gone out yet: listeners see this task finish without having
            // seen it start.
            interrupt(nb_exception_to_error_code(e));
            return;
        }
    }
    // The callback holds the task, which therefore lives until the answer comes even if it is
    // interrupted meanwhile; on_kp_socket then finds another state and returns.
    registry_.morvad_tie->async_get_kp(
        [self](boost::system::error_code const& ec, boost::filesystem::path const& path) {
            self->on_kp_socket(ec, path);
        });
    registry_.scan->emit_started(id_);
    debug("Started successfully");
}

void px_scan_task_t::on_kp_socket(boost::system::error_code const& ec, boost::filesystem::path const& socket_path)
{
    if (state_ != px::SCAN_STATE_RUNNING)
        return;
    if (ec) {
        warning("Cannot get scan engine: " + ec.message());
        // Set before interrupt, whose listeners may ask for the result. The message of ec is added
        // when it says more than the code the task ends with.
        final_reason_ = "the configuration daemon names no engine socket";
        if (ec != qm::make_error_code(qm::EC_NO_KELPRA))
            final_reason_ += ": " + ec.message();
        interrupt(qm::make_error_code(qm::EC_NO_KELPRA));
        return;
    }
    if (debugging())
        debug("Use scan engine " + nb_log_quoted(socket_path.string()));
    try {
        if (has_boot_work())
            build_boot_scanner(socket_path);
        if (has_file_work())
            file_scanner_.reset(
                new px_file_scanner_t(registry_, *log_, queue_size_, request_, socket_path, identity_, this));
    } catch (boost::system::system_error const& e) {
        // A socket path the engine connector refuses (too long for a local
        // socket address) ends this task too, not the daemon.
        warning(std::string("Cannot connect to scan engine: ") + nb_exception_text(e));
        interrupt(px_kp_connector_t::connect_error(e));
        return;
    }
    pump();
}

// Runs when the producer wakes the task and once the scanners are built. A wake may come before
// there is a file scanner: walk failures are then reported, but paths stay with the producer.
void px_scan_task_t::pump()
{
    if (state_ != px::SCAN_STATE_RUNNING)
        return;
    // A report may end the task while it is being fed.
    auto self = shared_from_this();
    if (producer_ && !report_walk_failures())
        return;
    if (file_scanner_) {
        // Each path adds at most one file to the scanner's queue, so a
        // group as large as its room never overfills it.
        std::vector<px_path_producer_t::path_t> found;
        for (;;) {
            producer_->next_paths(file_scanner_->room(), found);
            if (found.empty())
                break;
            for (px_path_producer_t::path_t const& one : found) {
                file_scanner_->add_path(one.path, one.status.get_ptr());
                // A listener may have interrupted the task during add_path. file_scanner_ is then
                // reset, so the loop must not go on to use it.
                if (state_ != px::SCAN_STATE_RUNNING)
                    return;
            }
        }
    }
    // File work is done when the walk has ended and the scanner is idle; a missing producer or
    // scanner means not yet. Without the test for the scanner, a short walk could end the scan
    // before the engine socket is known.
    if (has_file_work() && !(producer_ && producer_->is_done() && file_scanner_ && file_scanner_->is_idle()))
        return;
    if (has_boot_work() && !boot_done())
        return;
    debug("Finishing");
    // A walk that failed as a whole, or files left out of it: the scan is
    // not a success.
    if (producer_) {
        if (boost::system::error_code const ec = producer_->walk_error())
            final_status_ = ec;
        else if (int const err = producer_->first_failure())
            final_status_ = nb_errno_code(err);
    }
    state_ = px::SCAN_STATE_FINISHING;
    // The task stays registered here; finish turns it FINISHED later.
    registry_.scan->emit_finishing(id_);
}

bool px_scan_task_t::report_walk_failures()
{
    while (boost::optional<px_path_producer_t::failure_t> const failure = producer_->next_failure()) {
        qm::ScanReport report;
        report.set_object(failure->first);
        // The second half of a failure is an errno or one of the px_walk_ values. EACCES gives
        // KP_NO_ACCESS and ENOENT gives KP_READ_ERROR; the two passed-over places give
        // KP_NO_ACCESS as well, with a text that tells them from a refusal.
        bool const denied = failure->second == EACCES || failure->second == EPERM;
        bool const passed_over = failure->second == px_walk_quarantine_dir || failure->second == px_walk_handed_places;
        report.set_error(failure->second == px_walk_not_regular ? qm::KP_FILE_NOT_REGULAR
                         : denied || passed_over                ? qm::KP_NO_ACCESS
                                                                : qm::KP_READ_ERROR);
        if (failure->second == px_walk_quarantine_dir)
            report.set_passed_over("a quarantine directory: see its entries with quarantine --list");
        else if (failure->second == px_walk_handed_places)
            report.set_passed_over("the daemon's private places for the scanning engine: nothing of anyone's to scan");
        // Sent directly, not through on_report, so these objects do not count as scanned.
        registry_.scan->emit_error_report(id_, report);
        if (state_ != px::SCAN_STATE_RUNNING)
            return false;
    }
    return true;
}

void px_scan_task_t::on_report(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report)
{
    // Not scanned on purpose: its line, but no file scanned.
    if (report.has_passed_over()) {
        registry_.scan->emit_error_report(id_, report);
        return;
    }
    ++files_scanned_;
    // A report goes to one signal, and a virus outweighs an error: a report with both is sent as a
    // threat. The device and inode travel with threats only.
    if (px_report_has_virus(report))
        registry_.scan->emit_threat_report(id_, report, st_dev, st_ino);
    else if (px_report_has_error(report))
        registry_.scan->emit_error_report(id_, report);
    else
        registry_.scan->emit_clean_report(id_, report);
}

void px_scan_task_t::on_failure(boost::system::error_code const& ec)
{
    interrupt(ec);
}

void px_scan_task_t::interrupt(boost::system::error_code const& reason)
{
    info("Interrupted, reason=" + reason.message());
    if (state_ == px::SCAN_STATE_FINISHED)
        return;
    auto self = shared_from_this();
    // FINISHED is set before anything is stopped or announced, so that an interrupt or a finish
    // arriving from within these calls changes nothing more.
    state_ = px::SCAN_STATE_FINISHED;
    if (producer_)
        producer_->stop();
    if (file_scanner_)
        file_scanner_->stop();
    // The boot scanner stays until the task goes: this may run inside one
    // of its reports.
    if (boot_scanner_)
        boot_scanner_->stop();
    final_status_ = reason;
    stop_time_ = std::time(nullptr);
    // Status and stop time must be in place by now: erase runs the finished slots, which can still
    // look the task up and read its result. self keeps the object alive after the registry has let
    // go of it.
    registry_.scan->erase(id_);
    file_scanner_.reset();
}

// The normal end leaves final_status_ as pump set it: no error, or the error of the walk.
void px_scan_task_t::finish()
{
    if (state_ == px::SCAN_STATE_FINISHED)
        return;
    info("Finished, files scanned " + std::to_string(files_scanned_));
    auto self = shared_from_this();
    state_ = px::SCAN_STATE_FINISHED;
    stop_time_ = std::time(nullptr);
    registry_.scan->erase(id_);
}

// --- Client records --------------------------------------------------------------

void px_scan_task_t::fill_details(px::ScanDetails& details) const
{
    details.set_origin(request_.origin());
    details.set_origin_pid(request_.origin_pid());
    details.set_origin_uid(uid_);
    details.set_enqueue_time(static_cast<std::uint64_t>(enqueue_time_));
    if (request_.has_comment())
        details.set_comment(request_.comment());
    else
        details.clear_comment();
}

void px_scan_task_t::fill_progress(px::ScanProgress& progress) const
{
    // Both sources must be complete. A finished walk of 120 files and 2 listed devices give a
    // total of 122; while the device list is still being made, traverse_done stays false because
    // the total may grow.
    bool traverse_done = true;
    std::uint64_t files_to_scan = 0;
    if (producer_) {
        auto const produced = producer_->progress();
        traverse_done = produced.first;
        files_to_scan = produced.second;
    }
    boost::optional<std::string> now;
    if (boot_scanner_) {
        // The device list is made off the event loop: until it is back the
        // count is not complete.
        traverse_done = traverse_done && boot_scanner_->is_listed();
        files_to_scan += boot_scanner_->size();
        now = boot_scanner_->scanning_now();
    }
    progress.set_traverse_done(traverse_done);
    progress.set_files_to_scan(files_to_scan);
    progress.set_files_scanned(files_scanned_);
    if (!now && file_scanner_)
        now = file_scanner_->scanning_now();
    if (now)
        progress.set_scanning_now(*now);
    else
        progress.clear_scanning_now();
}

void px_scan_task_t::fill_result(px::ScanResult& result) const
{
    result.set_stop_time(static_cast<std::uint64_t>(stop_time_));
    qm::ErrorCode const status = nb_error_code_to_proto_error(final_status_);
    result.set_final_status(status);
    // The task's own text comes first, then the message of the status. A reason that merely
    // repeats the name of the status is left out, and a success without a text has none.
    std::string const reason = !final_reason_.empty() ? final_reason_
                               : final_status_        ? final_status_.message()
                                                      : std::string();
    if (!reason.empty() && reason != nb_enum_text<qm::ErrorCode>(status))
        result.set_final_reason(reason);
    else
        result.clear_final_reason();
}
