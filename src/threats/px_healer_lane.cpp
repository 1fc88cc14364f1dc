#include "threats/px_healer_lane.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "core/px_task_queue.h"
#include "core/px_wait_limit.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_identity.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_scan_error.h"
#include "scan/px_cure_reconcile.h"
#include "scan/px_known_qdirs.h"
#include "tasks/px_disk_worker.h"
#include "tasks/px_scan.h"
#include "threats/px_op_handler_registry.h"

namespace {

// A refusal as the report a caller records: the file and the scan error of
// the refusal's code.
px_cure_result_t refused(std::string const& path, boost::system::error_code const& ec)
{
    px_cure_result_t result;
    result.error = ec;
    result.report.set_object(path);
    result.report.set_error(nb_error_code_to_scan_error(ec));
    return result;
}

} // namespace

char const* const px_healer_lane_t::engine_closed_text = "the scanning engine closed the link on every attempt";
char const* const px_healer_lane_t::engine_silent_text =
    "the scanning engine closed the link or did not answer in time on every attempt";
char const* const px_healer_lane_t::busy_text =
    "the scanning engine is busy with other cures: try again later";

std::chrono::milliseconds px_healer_lane_t::waiting_limit() { return px_wait_limit() / 2; }

px_healer_lane_t::px_healer_lane_t(px_inventory_t& inventory, std::uint32_t uid, bool by_root,
                                   turn_done_t turn_done)
    : inventory_(inventory)
    , uid_(uid)
    , by_root_(by_root)
    , turn_done_(std::move(turn_done))
    , link_(inventory)
    , lifter_(px_task_queue_t::create(inventory.io))
{
}

px_healer_lane_t::~px_healer_lane_t()
{
    // Never waited for: a lift may be stuck on a hung mount. Its tasks hold
    // their own copy of the attribute manager, and reach the lane only
    // through post(), which runs nothing from here on.
    lifter_->abandon();
    close_link();
    // Queued jobs go uncalled; their holds set the lifted flags again.
    jobs_.clear();
}

void px_healer_lane_t::push(job_t job)
{
    job.number = next_number_++;
    if (job.place)
        job.place->on_drop(alive_.wrap([this, number = job.number] {
            // On a later turn: the drop comes from a link's teardown.
            boost::asio::post(inventory_.io, alive_.wrap([this, number] { drop_job(number); }));
        }));
    job.waiting = std::make_shared<boost::asio::steady_timer>(inventory_.io, waiting_limit());
    job.waiting->async_wait(alive_.wrap([this, number = job.number](boost::system::error_code const& ec) {
        if (!ec)
            give_up_waiting(number);
    }));
    jobs_.push_back(std::move(job));
}

void px_healer_lane_t::give_up_waiting(std::uint64_t number)
{
    auto const it = std::find_if(jobs_.begin(), jobs_.end(), [number](job_t const& j) { return j.number == number; });
    // Gone already, or at work.
    if (it == jobs_.end() || (it == jobs_.begin() && active_))
        return;
    job_t job = std::move(*it);
    jobs_.erase(it);
    // A lane that waits for its turn with nothing left to do keeps no link.
    if (!active_ && jobs_.empty())
        close_link();
    NB_LOG(NB_LOG_INFO, "Cure: no turn at the scanning engine within " + std::to_string(waiting_limit().count())
                            + " ms: " + nb_log_quoted(job.path));
    job.callback(refused(job.path, nb_text_code(qm::EC_LIMIT_REACHED, busy_text)));
}

bool px_healer_lane_t::enter_front()
{
    job_t& job = jobs_.front();
    // A job sent before is under way (the engine may have changed the file):
    // a lost link's retry runs to its end whoever asked.
    if (!job.place || job.attempts > 0 || job.place->enter())
        return true;
    px_cure_result_t result =
        refused(job.path, boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    complete_front(result);
    return false;
}

void px_healer_lane_t::drop_job(std::uint64_t number)
{
    auto const it = std::find_if(jobs_.begin(), jobs_.end(), [number](job_t const& j) { return j.number == number; });
    // Gone already, or at work (its place was entered before the drop).
    if (it == jobs_.end() || (it->place && !it->place->dropped()))
        return;
    px_cure_result_t const result =
        refused(it->path, boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    if (it == jobs_.begin() && active_) {
        // The front job waits for the engine's socket: that answer goes to
        // the next job, if any, asked for anew.
        if (stage_ != stage_t::waiting_socket && stage_ != stage_t::idle)
            return;
        ++socket_ask_;
        complete_front(result);
        return;
    }
    job_t job = std::move(*it);
    jobs_.erase(it);
    job.callback(result);
}

void px_healer_lane_t::start()
{
    active_ = true;
    start_front();
}

void px_healer_lane_t::start_front()
{
    if (jobs_.empty()) {
        end_turn();
        return;
    }
    job_t& job = jobs_.front();
    if (job.kind == THREAT_FILE) {
        if (auto handler = inventory_.op_handlers->find_cure_handler(job.path)) {
            if (enter_front())
                handle_cure(handler, job.path);
            return;
        }
    }
    if (link_.pause_due()) {
        // After a lost link: a while before the next request.
        stage_ = stage_t::pausing;
        link_.pause(alive_.wrap([this] {
            if (stage_ != stage_t::pausing)
                return;
            stage_ = stage_t::idle;
            start_front();
        }));
        return;
    }
    if (link_.connected()) {
        if (!enter_front())
            return;
        if (job.kind == BOOT_RECORD)
            cure_boot_record(job);
        else
            cure_file(job);
        return;
    }
    stage_ = stage_t::waiting_socket;
    std::uint64_t const ask = ++socket_ask_;
    inventory_.morvad_tie->async_get_kp(
        alive_.wrap([this, ask](boost::system::error_code const& ec, boost::filesystem::path const& socket_path) {
            on_kp_socket(ask, ec, socket_path);
        }));
}

void px_healer_lane_t::on_kp_socket(std::uint64_t ask, boost::system::error_code const& ec,
                                    boost::filesystem::path const& socket_path)
{
    if (ask != socket_ask_ || stage_ != stage_t::waiting_socket)
        return;
    stage_ = stage_t::idle;
    if (jobs_.empty())
        return;
    if (ec) {
        NB_LOG(NB_LOG_WARNING, "Cure: Cannot get Kelpra: " + ec.message());
        complete_front(failure_report(nb_error_code_to_scan_error(qm::make_error_code(qm::EC_NO_KELPRA))));
        return;
    }
    boost::system::error_code why;
    if (!connect(socket_path, why)) {
        // The report says only that something unexpected happened; the
        // caller is told what, in words.
        complete_front(px_cure_result_t{why, failure_report(nb_error_code_to_scan_error(why))});
        return;
    }
    start_front();
}

bool px_healer_lane_t::connect(boost::filesystem::path const& socket_path, boost::system::error_code& error)
{
    return link_.connect(socket_path, this, error);
}

void px_healer_lane_t::close_link() { link_.close(); }

void px_healer_lane_t::cure_file(job_t& job)
{
    // Whether the engine reaches the handed places is known by trying it,
    // once per link, before the first cure goes out on it.
    if (!link_.engine().places_known()) {
        stage_ = stage_t::probing;
        link_.engine().when_places_known(alive_.wrap([this] {
            if (stage_ != stage_t::probing || jobs_.empty())
                return;
            stage_ = stage_t::idle;
            cure_file(jobs_.front());
        }));
        return;
    }
    // An engine that cannot see the handed places is handed nothing, and
    // nothing is lifted or staged for it: the cure is refused with why.
    std::string const blind = link_.engine().blind_reason();
    if (!blind.empty()) {
        refuse_front(nb_text_code(qm::EC_INVALID_STATE, blind));
        return;
    }
    stage_ = stage_t::lifting;
    // A copy that shares the registry's table, for a worker that may
    // outlive the registry.
    px_attribute_manager_t manager = *inventory_.attribute_manager;
    std::weak_ptr<px_task_queue_t> const queue = lifter_;
    try {
        lifter_->enqueue([this, manager, kind = job.kind, path = job.path, qdir = job.qdir, dev = job.dev,
                          ino = job.ino, uid = job.uid, queue]() mutable {
            held_ptr_t held = prepare(manager, kind, path, qdir, dev, ino, uid);
            if (auto q = queue.lock())
                q->post([this, held] { on_prepared(held); });
        });
    } catch (std::exception const& e) {
        stage_ = stage_t::idle;
        NB_LOG(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
        post_completion(failure_report(nb_exception_to_scan_error(e)));
    }
}

px_healer_lane_t::held_ptr_t px_healer_lane_t::prepare(px_attribute_manager_t& manager, kind_t kind, std::string const& path,
                                             std::shared_ptr<px_fd_t> const& qdir, std::uint64_t dev,
                                             std::uint64_t ino, std::uint32_t uid)
{
    auto held = std::make_shared<held_t>();
    boost::system::error_code& ec = held->error;
    px_held_file_t& file = held->file;
    if (kind == QUARANTINED_FILE) {
        boost::filesystem::path const p(path);
        file.dir.reset(qdir && qdir->valid() ? ::fcntl(*qdir, F_DUPFD_CLOEXEC, 0) : -1);
        if (!file.dir.valid()) {
            ec = nb_errno_code(qdir && qdir->valid() ? errno : EBADF);
            return held;
        }
        file.dir_path = p.parent_path();
        file.name = p.filename().string();
    } else {
        std::unique_ptr<nb_fs_identity_t> const as = uid == 0 ? nullptr : std::make_unique<nb_fs_identity_t>(uid);
        if (!px_open_held_dir(path, as.get(), file, ec)) {
            // A link on the way: refused to a user; for root, the recorded
            // file is not what the path reaches now.
            if (ec == boost::system::errc::too_many_symbolic_link_levels)
                ec = qm::make_error_code(uid != 0 ? qm::EC_PERMISSION_DENIED : qm::EC_FILE_WAS_CHANGED);
            // A directory on the way replaced by a file: changed or gone.
            else if (ec == boost::system::errc::not_a_directory)
                ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
            // The kernel's refusal of the user is the protocol's.
            else if (ec == boost::system::errc::permission_denied || ec == boost::system::errc::operation_not_permitted)
                ec = qm::make_error_code(qm::EC_PERMISSION_DENIED);
            return held;
        }
    }
    held->opened = px_open_held_file(file, dev, ino, ec);
    px_fd_t const& opened = held->opened;
    if (!opened.valid() || !px_user_may_change(uid, opened, file.st, file.dir, true, ec))
        return held;
    // A threat's file that is a quarantine's, whatever name reached it: its
    // entry is cured through the entry alone.
    if (kind != QUARANTINED_FILE && px_quarantine_file_refusal(file.dir, opened, file.st, ec))
        return held;
    if (uid == 0) {
        // Through the descriptors just checked, never by a name.
        held->file_holder = manager.make_mutable(opened, path);
        held->dir_holder = manager.make_mutable(file.dir, file.dir_path.string());
    }
    // Right before the request: the name is still the file checked.
    if (!px_check_held_file(file, dev, ino, ec)) {
        held->dir_holder.reset();
        held->file_holder.reset();
        return held;
    }
    // A private link that no user can reach or swap; where none can be
    // made, the checked file itself. Either is bound in the handed places,
    // which name no process: a late engine meets that stage or file, or
    // nothing.
    boost::system::error_code no_stage;
    if (held->stage.make(opened, file.st, file.name, no_stage))
        held->stage.put_back_to(file.dir, file.dir_path);
    else
        held->by_descriptor = true;
    std::shared_ptr<px_handed_dir_t> const places = px_handed_places();
    boost::system::error_code no_bind;
    if (places)
        held->mount = held->by_descriptor ? places->hand(opened, file.name, no_bind)
                                          : places->hand(held->stage.dir(), no_bind);
    if (!held->mount.made()) {
        held->no_place = places ? "cannot bind it in " + nb_log_quoted(places->path().string()) + ": "
                                      + no_bind.message()
                                : std::string("var_lib_dir holds no place to bind it in");
        ec = nb_text_code(qm::EC_INVALID_STATE, "no private place to hand the file to the scanning engine: "
                                                    + held->no_place);
        held->stage.remove();
        held->dir_holder.reset();
        held->file_holder.reset();
        return held;
    }
    if (held->by_descriptor) {
        held->handed = held->mount.path();
    } else {
        held->stage.hand_as(held->mount.path());
        held->handed = held->stage.handed();
    }
    return held;
}

px_cure_result_t px_healer_lane_t::check_answer(held_ptr_t held, std::string const& path, bool keep_name,
                                           std::uint64_t dev, std::uint64_t ino, qm::ScanReport report)
{
    px_cure_result_t result;
    // Whether the engine filled the place of a file handed itself, before
    // that place goes.
    bool const place_full = held->by_descriptor && held->mount.no_room();
    // The engine has answered: what it was handed is of no further use.
    held->mount.detach();
    // The engine's paths in the stage as reached through its binding, as
    // the stage's own.
    if (!held->by_descriptor) {
        if (report.has_object())
            report.set_object(held->stage.shown(report.object()));
        if (report.has_new_path())
            report.set_new_path(held->stage.shown(report.new_path()));
    }
    // The engine had the checked file and nothing else: what it did is
    // brought to the file's own name here, on that file alone.
    result.error = held->by_descriptor
                       ? px_reconcile_descriptor_cure(held->file, held->opened, held->handed, keep_name, dev, ino,
                                                      report, place_full)
                       : px_reconcile_cure(held->file, held->opened, held->stage, keep_name, dev, ino, report);
    if (!report.has_object())
        report.set_object(path);
    // A name that is missing or holds another file: not the file checked.
    if (result.error == boost::system::errc::no_such_file_or_directory)
        result.error = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
    if (result.error && !report.has_error())
        report.set_error(nb_error_code_to_scan_error(result.error));
    if (result.error)
        report.set_cured(false);
    result.report = std::move(report);
    // The stage goes, and the flags go back on, before the answer is
    // passed on.
    held.reset();
    return result;
}

void px_healer_lane_t::release(held_ptr_t held)
{
    if (!held)
        return;
    // Whichever copy of the task goes last, the hold ends on the worker.
    auto box = std::make_shared<held_ptr_t>(std::move(held));
    try {
        lifter_->enqueue([box] { box->reset(); });
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
        box->reset();
    }
}

void px_healer_lane_t::on_prepared(held_ptr_t held)
{
    stage_ = stage_t::idle;
    if (jobs_.empty()) {
        release(std::move(held));
        return;
    }
    job_t& job = jobs_.front();
    if (held->error) {
        if (!held->no_place.empty() && link_.first_fallback(held->no_place))
            NB_LOG(NB_LOG_WARNING, "Cure: " + nb_log_quoted(job.path) + " is not handed to the engine: "
                                       + held->no_place);
        px_cure_result_t const result = refused(job.path, held->error);
        release(std::move(held));
        complete_front(result);
        return;
    }
    if (!link_.connected()) {
        // The link was lost while the request was prepared.
        release(std::move(held));
        start_front();
        return;
    }
    if (held->by_descriptor) {
        std::string const why = held->stage.why();
        if (link_.first_fallback(why))
            NB_LOG(NB_LOG_INFO, "Cure: no private link of " + nb_log_quoted(job.path) + ": " + why
                                    + "; the engine is handed the file itself");
    }
    // At the engine before the request goes: a link lost meanwhile finds
    // the job there and sends it again. The job is not touched after the
    // request, which may have ended it.
    std::string const handed = held->handed;
    job.held = std::move(held);
    ++job.attempts;
    stage_ = stage_t::at_engine;
    try {
        link_.engine().scan_file(handed, kp::MEDIUM);
    } catch (std::exception const& e) {
        // Nothing went out.
        stage_ = stage_t::idle;
        --job.attempts;
        release(std::move(job.held));
        NB_LOG(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
        post_completion(failure_report(nb_exception_to_scan_error(e)));
    }
}

void px_healer_lane_t::on_checked(px_cure_result_t const& result)
{
    stage_ = stage_t::idle;
    if (!jobs_.empty())
        complete_front(result);
}

void px_healer_lane_t::cure_boot_record(job_t& job)
{
    try {
        link_.engine().set_boot_shell_trace(job.shell_trace);
        link_.engine().scan_boot(job.path);
        ++job.attempts;
        stage_ = stage_t::at_engine;
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, std::string("Cure boot: ") + nb_exception_text(e));
        post_completion(failure_report(nb_exception_to_scan_error(e)));
    }
}

void px_healer_lane_t::handle_cure(std::shared_ptr<px_op_handler_t> const& handler, std::string const& path)
{
    stage_ = stage_t::handing_over;
    handler->async_cure(path, alive_.wrap([this, path](qm::Error const& error, qm::ScanReport const& report) {
        stage_ = stage_t::idle;
        if (error.code() == qm::EC_OK) {
            complete_front(px_cure_result_t{boost::system::error_code(), report});
            return;
        }
        NB_LOG(NB_LOG_WARNING, "Cure: " + nb_error_text(error));
        qm::ScanReport failed = report;
        failed.set_object(path);
        failed.set_error(nb_error_code_to_scan_error(qm::make_error_code(error.code())));
        complete_front(failed);
    }));
}

qm::ScanReport px_healer_lane_t::failure_report(qm::ScanError error) const
{
    qm::ScanReport report;
    report.set_object(jobs_.front().path);
    if (jobs_.front().kind == BOOT_RECORD)
        report.set_boot(true);
    report.set_error(error);
    return report;
}

void px_healer_lane_t::complete_front(qm::ScanReport const& report)
{
    complete_front(px_cure_result_t{boost::system::error_code(), report});
}

void px_healer_lane_t::complete_front(px_cure_result_t const& result)
{
    stage_ = stage_t::idle;
    job_t job = std::move(jobs_.front());
    jobs_.pop_front();
    release(std::move(job.held));
    // The lane stays active while the caller runs: a job it queues waits for
    // end_turn().
    try {
        job.callback(result);
    } catch (...) {
        end_turn();
        throw;
    }
    end_turn();
}

void px_healer_lane_t::end_turn()
{
    active_ = false;
    if (jobs_.empty())
        close_link();
    // The healer decides whether this lane goes on or another uid's turn
    // comes first; it may start this lane again at once.
    turn_done_(*this);
}

void px_healer_lane_t::post_completion(qm::ScanReport const& report)
{
    boost::asio::post(inventory_.io, alive_.wrap([this, report] {
        if (!jobs_.empty())
            complete_front(report);
    }));
}

void px_healer_lane_t::refuse_front(boost::system::error_code const& why)
{
    // On a later turn, so that a lane of many such jobs does not recurse.
    boost::asio::post(inventory_.io, alive_.wrap([this, number = jobs_.front().number,
                                                  result = refused(jobs_.front().path, why)] {
        if (!jobs_.empty() && jobs_.front().number == number)
            complete_front(result);
    }));
}

void px_healer_lane_t::retry_front()
{
    stage_ = stage_t::idle;
    job_t& job = jobs_.front();
    link_.lost();
    // The flags are not kept lifted while the job waits for a new link.
    release(std::move(job.held));
    if (job.attempts < max_attempts) {
        start_front();
        return;
    }
    NB_LOG(NB_LOG_WARNING,
           "Cure: given up after " + std::to_string(job.attempts) + " attempts: " + nb_log_quoted(job.path));
    // The caller is told why, in words: the report alone says only that
    // something unexpected happened.
    px_cure_result_t result;
    result.error = nb_text_code(qm::EC_LINK_DISCONNECTED, job.timed_out == 0 ? engine_closed_text : engine_silent_text);
    result.report = failure_report(qm::KP_UNEXPECTED_ERROR);
    complete_front(result);
}

// ---- The engine link

void px_healer_lane_t::on_scan_report(std::uint32_t, qm::ScanReport const& report)
{
    // Only the front job can have a request at the engine.
    if (stage_ != stage_t::at_engine || jobs_.empty())
        return;
    job_t& job = jobs_.front();
    link_.answered();
    if (job.kind == BOOT_RECORD || !job.held) {
        complete_front(report);
        return;
    }
    stage_ = stage_t::checking;
    // "Not found" or "not a regular file" for a place the daemon holds
    // bound: the engine does not see it (its namespace has changed since
    // the link's probe). The answer is still checked; the cure is refused
    // with that reason, and so is every later one on this link.
    std::string blind;
    if (!report.cured() && report.has_error()
        && (report.error() == qm::KP_FILE_NOT_FOUND || report.error() == qm::KP_FILE_NOT_REGULAR)) {
        link_.engine().places_not_reached();
        blind = link_.engine().blind_reason();
    }
    // The engine is done with the path it answered for: its binding goes on
    // the worker, before the answer is checked.
    std::weak_ptr<px_task_queue_t> const queue = lifter_;
    try {
        lifter_->enqueue([this, held = std::move(job.held), path = job.path, keep = job.kind == QUARANTINED_FILE,
                          dev = job.dev, ino = job.ino, report, queue, blind]() mutable {
            px_cure_result_t result = check_answer(std::move(held), path, keep, dev, ino, report);
            if (!blind.empty() && !result.report.cured()) {
                result.error = nb_text_code(qm::EC_INVALID_STATE, blind);
                result.report.set_error(nb_error_code_to_scan_error(result.error));
            }
            if (auto q = queue.lock())
                q->post([this, result] { on_checked(result); });
        });
    } catch (std::exception const& e) {
        stage_ = stage_t::idle;
        NB_LOG(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
        post_completion(failure_report(nb_exception_to_scan_error(e)));
    }
}

void px_healer_lane_t::on_scan_info(std::uint32_t, kp::ScanFileInfo const&) {}

void px_healer_lane_t::on_link_error(boost::system::error_code const& ec)
{
    NB_LOG(NB_LOG_DEBUG, "Cure: Kelpra disconnected: " + ec.message());
    close_link();
    // A link lost while the front job is with a cure handler, or while no
    // job is at the engine, costs nothing but the link; one lost during its
    // probe costs an attempt.
    if (stage_ == stage_t::probing && !jobs_.empty())
        ++jobs_.front().attempts;
    if ((stage_ == stage_t::at_engine || stage_ == stage_t::probing) && !jobs_.empty())
        retry_front();
}

void px_healer_lane_t::on_scan_given_up(std::uint32_t)
{
    // The engine holds the request beyond its scan limit: this link is of
    // no further use.
    close_link();
    if (stage_ == stage_t::at_engine && !jobs_.empty()) {
        ++jobs_.front().timed_out;
        retry_front();
    }
}

void px_healer_lane_t::on_boot_not_sent(std::uint32_t, std::exception_ptr const& error)
{
    if (stage_ != stage_t::at_engine || jobs_.empty())
        return;
    stage_ = stage_t::idle;
    qm::ScanError code = qm::KP_UNEXPECTED_ERROR;
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, std::string("Cure boot: ") + nb_exception_text(e));
        code = nb_exception_to_scan_error(e);
    } catch (...) {
    }
    complete_front(failure_report(code));
}
