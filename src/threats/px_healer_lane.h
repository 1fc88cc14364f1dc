// One uid's lane of the healer (px_healer.h): its cure jobs in arrival
// order, the front one worked on, on an engine link and a worker of the
// lane's own, so that a job the engine never answers, or a file on a hung
// mount, holds this uid's lane only.
//
// A file goes to the engine only as a descriptor the lane holds open
// (px_held_file.h): its directory is reached by a walk from "/" that follows
// no link, as the requesting user for a uid other than root (a quarantined
// file's directory is the qdir its caller holds), and the name in it is
// opened without following a link and checked on the descriptor to be the
// recorded regular file (else no request and EC_FILE_WAS_CHANGED 32). A
// user other than root may not have a file cured that carries the immutable
// or append-only flag, lives in a directory that does, or has more links and
// is not the user's (EC_PERMISSION_DENIED 24). For root (or a token, or a
// flow's own action, which reach the healer as uid 0) those two flags of the
// checked file and of its held directory are lifted through the checked
// descriptors, and set again as soon as the engine has answered. Right
// before the request the name must still be that file (else 32).
//
// The engine is handed a private link of the checked file (px_cure_stage.h)
// that no user can reach or swap, through a binding of its stage directory
// in the daemon's handed places (core/px_handed_dir.h), or, where no stage
// can be made (logged at Info with the reason, once per lane and reason),
// through a binding of the checked file itself there. Either binding names
// the cure's own stage or file and nothing else, whatever becomes of the
// daemon or the engine's processes, so nothing is kept for a late engine:
// the binding is detached as soon as the daemon stops waiting (the answer,
// a lost link, a given-up request, the lane stopped), and by the daemon's
// stop and next start. Without handed places (no var_lib_dir held, the
// kernel refusing mounts) no request goes out: the job ends at once with
// EC_INVALID_STATE 69 and a text that says why, logged once per lane and
// reason. Nor does one to an engine found at its link's connection in
// another mount namespace, which cannot see the handed places
// (px_kp_connector_t::blind_reason): the job ends with 69 and that reason,
// before anything is lifted or staged, whatever the file.
// What the engine's report says it did is reconciled on the worker, on the
// checked file only (px_cure_reconcile.h), and the private link is removed
// before the answer goes on.
//
// A job waits in its lane until the lane goes to work on it (px_healer.h
// says when). One that has not gone to work half the wait limit
// (px_wait_limit()) after it was queued leaves the lane and ends at once with
// EC_LIMIT_REACHED and busy_text, the file untouched: its requester hears
// within the wait limit, however long the engine holds the cures before it,
// and may ask again.
//
// A lost engine link sends the job again on a new link, after a pause that
// grows with each lost link until the engine answers, up to max_attempts
// requests per job; then the job ends with KP_UNEXPECTED_ERROR in its report
// and EC_LINK_DISCONNECTED with a text that says why (engine_closed_text, or
// engine_silent_text when a request outlived its time limit), so that one
// file that brings the engine down cannot hold every later cure. A job that
// cannot be tried ends with an error report at once.
//
// Event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/px_handed_dir.h"
#include "core/px_lifetime.h"
#include "core/px_op_places.h"
#include "scan/px_cure_stage.h"
#include "scan/px_held_file.h"
#include "scan/px_kp_connector.h"
#include "scan_report.pb.h"
#include "threats/px_attribute_manager.h"
#include "threats/px_lane_link.h"

class px_inventory_t;
class px_op_handler_t;
class px_task_queue_t;

// What a file cure ends with. `error` is set when the daemon refused the
// cure, before the request or after the engine's answer, or gave it up;
// `report` then names the file and carries the matching scan error. Otherwise `report` is the
// engine's (or the cure handler's), with real paths.
struct px_cure_result_t
{
    boost::system::error_code error;
    qm::ScanReport report;
};

class px_healer_lane_t : private px_kp_connector_t::delegate
{
public:
    using result_callback_t = std::function<void(px_cure_result_t const&)>;
    // Called when the lane has ended a job (or found none): it holds no job
    // in hand then, and may be started again.
    using turn_done_t = std::function<void(px_healer_lane_t&)>;

    // Requests one job may send to the engine.
    static constexpr unsigned max_attempts = 3;
    // Why a job was given up after max_attempts: the engine closed the link
    // on each request; or it also held one beyond its time limit.
    static char const* const engine_closed_text;
    static char const* const engine_silent_text;
    // Why a job was answered before it went to work.
    static char const* const busy_text;

    enum kind_t { THREAT_FILE = 0, QUARANTINED_FILE = 1, BOOT_RECORD = 2 };

    using holder_ptr_t = std::shared_ptr<px_attribute_manager_t::holder_t>;
    using place_ptr_t = px_op_places_t::place_ptr_t;

    // A file job's request at the engine: the held directory, the checked
    // file held open, the path handed over with its binding, and the flags
    // lifted for it (root's jobs only). Made and dropped on the worker.
    struct held_t
    {
        px_held_file_t file;
        px_fd_t opened;
        // The path handed to the engine: the stage's link, or the file
        // itself, below its binding.
        std::string handed;
        // Why the request cannot go out for want of a binding (a log text).
        std::string no_place;
        // The refusal, when the request must not go out.
        boost::system::error_code error;
        holder_ptr_t file_holder;
        // Released first.
        holder_ptr_t dir_holder;
        // The private link handed to the engine; not made when
        // `by_descriptor`. Declared after the holders: it is removed before
        // the flags are set again.
        px_cure_stage_t stage;
        // The engine was handed the checked file's own binding.
        bool by_descriptor = false;
        // The binding of the stage or the file, detached before the stage
        // is removed and the flags are set again.
        px_handed_mount_t mount;
    };
    using held_ptr_t = std::shared_ptr<held_t>;

    struct job_t
    {
        // The file's real path, or for a boot cure the block device.
        std::string path;
        kind_t kind = THREAT_FILE;
        result_callback_t callback;
        bool shell_trace = false;
        // File jobs: the recorded file and who asked.
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::uint32_t uid = 0;
        // A quarantined file's qdir, held for the job.
        std::shared_ptr<px_fd_t> qdir;
        // While the request is prepared, at the engine or checked.
        held_ptr_t held;
        // Requests sent to the engine for this job.
        unsigned attempts = 0;
        // Of those, requests the engine held beyond their time limit.
        unsigned timed_out = 0;
        // The request's place, when it holds one: entered when the job goes
        // to work; dropped before, the job leaves the lane (ECANCELED).
        place_ptr_t place;
        // Its number in the lane.
        std::uint64_t number = 0;
        // Ends its wait in the lane (busy_text) unless it has gone to work.
        std::shared_ptr<boost::asio::steady_timer> waiting;
    };


    // The lane of `uid`'s files; of root's cures of them when `by_root`
    // (root's own files: uid 0, by root).
    px_healer_lane_t(px_inventory_t& inventory, std::uint32_t uid, bool by_root, turn_done_t turn_done);
    ~px_healer_lane_t() override;

    px_healer_lane_t(px_healer_lane_t const&) = delete;
    px_healer_lane_t& operator=(px_healer_lane_t const&) = delete;

    std::uint32_t uid() const { return uid_; }
    bool by_root() const { return by_root_; }
    // How long a job may wait in a lane before it goes to work.
    static std::chrono::milliseconds waiting_limit();
    // Queues a job; it waits for start().
    void push(job_t job);
    bool has_jobs() const { return !jobs_.empty(); }
    // Working on its front job.
    bool active() const { return active_; }
    // Works on the front job; turn_done follows when it has ended.
    void start();

private:
    // Where the front job is; `idle` also while a job waits for its posted
    // completion or its result is with its caller.
    enum class stage_t
    {
        idle,
        // Waits after a lost link before its next request.
        pausing,
        // Waits for the engine's socket path.
        waiting_socket,
        // Waits for the link's probe of the handed places.
        probing,
        // Its request is being prepared on the worker.
        lifting,
        // Its request is at the engine.
        at_engine,
        // The engine's answer to it is being checked on the worker.
        checking,
        // With a client's cure handler.
        handing_over,
    };

private:
    void start_front();
    // The front job goes to work: false when its place was dropped (the job
    // has then ended).
    bool enter_front();
    // The job of `number`, whose place was dropped while it waited, leaves
    // the lane and ends with ECANCELED.
    void drop_job(std::uint64_t number);
    // The job of `number` has waited its waiting_limit(): unless it has
    // gone to work, it leaves the lane and ends with busy_text.
    void give_up_waiting(std::uint64_t number);
    // The front job has ended (or there was none): to the healer.
    void end_turn();
    void on_kp_socket(std::uint64_t ask, boost::system::error_code const& ec,
                      boost::filesystem::path const& socket_path);
    // Makes and sets up the engine link; false (logged) when it cannot.
    bool connect(boost::filesystem::path const& socket_path, boost::system::error_code& error);
    void close_link();
    void cure_file(job_t& job);
    // Worker: the directory held, the file checked, the flags lifted.
    static held_ptr_t prepare(px_attribute_manager_t& manager, kind_t kind, std::string const& path,
                              std::shared_ptr<px_fd_t> const& qdir, std::uint64_t dev, std::uint64_t ino,
                              std::uint32_t uid);
    // Worker: the engine's answer, with real paths and the file checked
    // again; the flags are set again before it returns.
    static px_cure_result_t check_answer(held_ptr_t held, std::string const& path, bool keep_name,
                                         std::uint64_t dev, std::uint64_t ino, qm::ScanReport report);
    // Drops a request's hold on the worker, where its binding is detached
    // and the flags are set again.
    void release(held_ptr_t held);
    // Event loop, after the worker prepared the request: it goes out.
    void on_prepared(held_ptr_t held);
    // Event loop, after the worker checked the engine's answer.
    void on_checked(px_cure_result_t const& result);
    void cure_boot_record(job_t& job);
    void handle_cure(std::shared_ptr<px_op_handler_t> const& handler, std::string const& path);
    // The front job's result: to its caller, then the next job.
    void complete_front(qm::ScanReport const& report);
    void complete_front(px_cure_result_t const& result);
    // complete_front on a later turn of the event loop.
    void post_completion(qm::ScanReport const& report);
    // The front job ends on a later turn, refused with `why`.
    void refuse_front(boost::system::error_code const& why);
    // The front job's request was lost with the link: again, or given up.
    void retry_front();
    qm::ScanReport failure_report(qm::ScanError error) const;

    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override;
    void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) override;
    void on_link_error(boost::system::error_code const& ec) override;
    void on_scan_given_up(std::uint32_t serial) override;
    void on_boot_not_sent(std::uint32_t serial, std::exception_ptr const& error) override;

    px_inventory_t& inventory_;
    std::uint32_t const uid_;
    bool const by_root_;
    turn_done_t const turn_done_;
    bool active_ = false;
    px_lane_link_t link_;
    std::deque<job_t> jobs_;
    std::uint64_t next_number_ = 0;
    // The engine socket asked for last: an answer to an earlier ask (whose
    // job was dropped meanwhile) is not used.
    std::uint64_t socket_ask_ = 0;
    stage_t stage_ = stage_t::idle;
    // Answers that arrive after the healer is gone find this ended.
    px_lifetime_t alive_;
    // Prepares and checks requests off the event loop; abandoned first at
    // destruction, never waited for (a lift may be stuck on a hung mount).
    std::shared_ptr<px_task_queue_t> lifter_;
};
