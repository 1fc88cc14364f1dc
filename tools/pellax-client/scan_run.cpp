#include "scan_run.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "core/px_op_places.h"
#include "core/px_wait_limit.h"
#include "history_reader.h"
#include "framework/nb_error.h"
#include "threats/px_threat_ops.h"

px::ClientMessage px_scan_info_subscription(std::uint32_t progress_ms)
{
    px::ClientMessage m;
    m.set_tag(px::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
    px::ScanInfoOptions* o = m.mutable_info_options();
    o->set_progress_interval_ms(progress_ms);
    o->set_report_clean(true);
    o->set_report_errors(true);
    o->set_report_threats(true);
    return m;
}

void px_print_scan_reports(session_t& session, px::ScanInfo const& info)
{
    for (auto const& entry : info.report())
        for (auto const& line : px_verdict_lines(entry.scanreport()))
            session.print(line);
}

namespace {

// Why a task ended, in words: the status's text, and what the daemon said
// of it; from a daemon that says nothing more, what stands behind the
// statuses that only say something failed. A task ends with a lost link when
// the link of the client that started it closes or when its engine link is
// lost; the client's own link is this client's, which would have said so.
std::string task_end_text(std::uint32_t task, px::ScanResult const& result)
{
    qm::ErrorCode const status = result.final_status();
    std::string text = "task " + std::to_string(task) + " ended: " + nb_enum_text<qm::ErrorCode>(status);
    if (!result.final_reason().empty())
        text += " (" + result.final_reason() + ")";
    else if (status == qm::EC_NO_KELPRA)
        text += " (the scanning engine cannot be reached; the daemon's log says why)";
    else if (status == qm::EC_LINK_DISCONNECTED)
        text += " (the daemon lost its connection to the scanning engine during the scan: the engine ended or "
                "closed it; the daemon's log says why)";
    else if (status == qm::EC_UNEXPECTED_ERROR)
        text += " (the daemon's log says why; \"Cannot connect to scan engine\" there: the scanning engine "
                "does not listen on the socket the configuration daemon names)";
    return text;
}

// The task is started on a link of its own, which never subscribes, so that
// threats this client cannot handle do not hold the task in FINISHING; it
// stays open until the task has ended, since the daemon interrupts the tasks
// of a link that goes away. The subscription on the first link is in place
// before the task starts: a directory listing sent after it, which is always
// answered, comes back first. A task started with a token runs for root,
// which another user's subscription does not see, so that one is started on
// the subscribed link itself: a link sees the tasks it started.
// The threat ids in the reports are the subscribed link's own, so --act asks
// for its operations on that link; the run ends once the task has ended and
// every operation is answered.
// The daemon bounds the operations a user has in progress (and the cures
// among them) and refuses one past the bound with EC_LIMIT_REACHED 36; so at
// most that many are asked for at a time, the next as an answer arrives. An
// operation refused with 36 all the same (the user's other clients hold
// places) is asked for again after the next answer, or, with none of this
// run's in progress, after a pause.
// A refusal with 36 whose text is not the code's own names a bound that
// says why it holds and may hold for minutes (the scanning engine busy
// with other cures): such an operation is asked for again as a person
// would, after pauses that double, and given up once it has
// been refused so for the wait limit (PELLAX_WAIT_LIMIT_MS, as the daemon
// reads it), with a failure line that gives the daemon's reason. Such a
// refusal may come after the daemon has taken the threat of the report's id
// and recorded it: the refusal then names that record, by the stored
// threat's id or by the history id of the refusal's own event, and the
// operation is asked for again on that stored threat and on no other (a
// history id is looked up in the threats database, whose path is learnt by
// subscribing to threats on the first such refusal). While that cannot be
// read, or the refusal names no record, it is asked for on the report's id,
// and an answer that no such record is left holds it back again, as the
// refusal did.
class scan_run_t
{
public:
    // `act`: the operation for every threat, 0 for none.
    scan_run_t(session_t& session, px::ClientMessage start, std::uint32_t progress_ms, int act)
        : session_(session), start_(std::move(start)), progress_ms_(progress_ms), act_(act),
          bound_(acts_as_cure(act) ? px_op_places_t::max_cures_per_uid : px_op_places_t::max_ops_per_uid),
          retry_timer_(session.io()), hold_timer_(session.io())
    {
        watcher_ = session_.connect([this](px::ServerMessage const& m) { on_watch(m); });
        watcher_->send(px_scan_info_subscription(progress_ms_));
        px::ClientMessage barrier;
        barrier.set_tag(px::ClientMessage::LIST_DIR_REQUEST);
        barrier.set_serial(1);
        barrier.set_path("/");
        watcher_->send(barrier);
    }

private:
    using clock_t = std::chrono::steady_clock;

    struct operation_t
    {
        std::string path;
        std::int64_t threat_id = 0;
        // When the daemon first refused it for a lasting bound, and what it
        // said last: "OPERATION failed: REASON".
        std::optional<clock_t::time_point> held_since;
        std::string refusal;
        // The history id of the event the refusal left, while its threat's
        // id is not known.
        std::int64_t refused_event = 0;
    };

    // A refusal for the places of the operations in progress, which free as
    // operations end: EC_LIMIT_REACHED with the code's own text (or none).
    static bool in_flight_refusal(qm::Error const& error)
    {
        return error.code() == qm::EC_LIMIT_REACHED
               && (error.what().empty() || error.what() == nb_enum_text<qm::ErrorCode>(qm::EC_LIMIT_REACHED));
    }

    // EC_LIMIT_REACHED with a text of its own: a bound that may last.
    static bool lasting_refusal(qm::Error const& error)
    {
        return error.code() == qm::EC_LIMIT_REACHED && !in_flight_refusal(error);
    }

    // Whether the daemon counts `op` among a user's cures.
    static bool acts_as_cure(int op)
    {
        px_threat_op_t const* const row = px_find_threat_op(static_cast<qm::ThreatOp>(op));
        return row && (row->file.step == px_threat_step_t::cure || row->file.fallback == px_threat_step_t::cure);
    }

    void on_watch(px::ServerMessage const& m)
    {
        if (m.tag() == px::ServerMessage::START_SCAN_RESPONSE) {
            on_start(m);
        } else if (m.tag() == px::ServerMessage::LIST_DIR_RESPONSE && start_.has_token()) {
            watcher_->send(start_);
        } else if (m.tag() == px::ServerMessage::LIST_DIR_RESPONSE && !starter_) {
            try {
                starter_ = session_.connect([this](px::ServerMessage const& answer) { on_start(answer); });
            } catch (std::exception const& e) {
                session_.fail(std::string("cannot reach the daemon again: ") + nb_exception_text(e));
                return;
            }
            starter_->send(start_);
        } else if (m.tag() == px::ServerMessage::THREATS_OP_RESPONSE) {
            on_acted(m);
        } else if (m.tag() == px::ServerMessage::THREATS_SUBSCRIBED) {
            db_path_ = m.dbpath();
        } else if (m.tag() == px::ServerMessage::SCAN_INFO_NOTIFICATION) {
            for (auto const& info : m.info()) {
                if (task_ == 0)
                    held_.push_back(info);
                else if (info.task_id() == task_)
                    take(info);
            }
        }
    }

    void on_start(px::ServerMessage const& m)
    {
        if (m.tag() != px::ServerMessage::START_SCAN_RESPONSE || task_ != 0)
            return;
        if (m.has_error() || m.task_id() == 0) {
            session_.error("scan refused: " + nb_error_text(m.error()));
            end();
            return;
        }
        task_ = m.task_id();
        for (auto const& info : held_)
            if (info.task_id() == task_ && !session_.finished())
                take(info);
        held_.clear();
    }

    void take(px::ScanInfo const& info)
    {
        px_print_scan_reports(session_, info);
        if (act_ != 0)
            for (auto const& entry : info.report())
                if (entry.has_threat_id())
                    act_on(entry.scanreport().object(), entry.threat_id());
        if (progress_ms_ != 0 && info.has_progress() && !info.has_result())
            for (auto const& line : px_task_lines(info))
                session_.note(line);
        if (info.state() != px::SCAN_STATE_FINISHED)
            return;
        if (px_task_failed(info))
            session_.error(task_end_text(task_, info.result()));
        task_ended_ = true;
        end_when_answered();
    }

    void end_when_answered()
    {
        if (task_ended_ && acting_.empty() && waiting_.empty() && refused_.empty() && held_back_.empty())
            end();
    }

    void end() { session_.finish(); }

    void act_on(std::string const& path, std::int64_t threat_id)
    {
        operation_t op;
        op.path = path;
        op.threat_id = threat_id;
        waiting_.push_back(std::move(op));
        send_waiting();
    }

    // Asks for waiting operations while fewer than the bound are in
    // progress, and none refused waits for its second try.
    void send_waiting()
    {
        while (!waiting_.empty() && refused_.empty() && acting_.size() < bound_) {
            operation_t next = std::move(waiting_.front());
            waiting_.pop_front();
            send(std::move(next));
        }
    }

    // The operations refused for the bound go first again.
    void retry_refused()
    {
        retry_timer_.cancel();
        waiting_.insert(waiting_.begin(), refused_.begin(), refused_.end());
        refused_.clear();
        send_waiting();
    }

    void send(operation_t op)
    {
        px::ClientMessage request;
        request.set_tag(px::ClientMessage::THREAT_OP_REQUEST);
        request.set_serial(++act_serial_);
        request.set_threat_id(op.threat_id);
        request.set_op(static_cast<qm::ThreatOp>(act_));
        request.set_origin(px_client_origin);
        request.set_pid(static_cast<std::uint32_t>(::getpid()));
        acting_[act_serial_] = std::move(op);
        watcher_->send(request);
    }

    // Holds back an operation refused for a lasting bound, to be asked for
    // again after the pause (no later than the end of its wait limit), or
    // gives it up when it has been refused so for the wait limit already.
    void hold_back(operation_t op, std::string refusal)
    {
        clock_t::time_point const now = clock_t::now();
        if (!op.held_since)
            op.held_since = now;
        op.refusal = std::move(refusal);
        if (now >= *op.held_since + wait_limit_) {
            give_up(op);
            return;
        }
        if (!threats_asked_) {
            threats_asked_ = true;
            px::ClientMessage subscribe;
            subscribe.set_tag(px::ClientMessage::SUBSCRIBE_TO_THREATS);
            watcher_->send(subscribe);
        }
        held_back_.push_back(std::move(op));
        arm_hold(now);
    }

    // The next round of those held back: after the pause, which doubles at
    // each round, and no later than the earliest end of their wait limits.
    void arm_hold(clock_t::time_point now)
    {
        clock_t::time_point deadline = clock_t::time_point::max();
        for (auto const& op : held_back_)
            deadline = std::min(deadline, *op.held_since + wait_limit_);
        clock_t::time_point at = deadline;
        if (!hold_armed_) {
            at = std::min(now + hold_pause_, deadline);
            hold_pause_ = std::min(2 * hold_pause_, last_hold_pause);
        } else if (hold_timer_.expiry() <= deadline) {
            return;
        }
        hold_armed_ = true;
        // A wait already set is cancelled: its handler sees the abort.
        hold_timer_.expires_at(at);
        hold_timer_.async_wait([this](boost::system::error_code const& ec) {
            if (!ec && !session_.finished())
                retry_held();
        });
    }

    // Those held back go first again, each on its stored threat when the
    // threats database names it.
    void retry_held()
    {
        hold_armed_ = false;
        for (auto& op : held_back_) {
            if (op.threat_id > 0 || op.refused_event <= 0 || db_path_.empty())
                continue;
            if (!history_)
                history_.emplace(db_path_);
            std::string why;
            auto const stored = history_->threat_of(op.refused_event, why);
            if (stored && *stored > 0)
                op.threat_id = *stored;
        }
        waiting_.insert(waiting_.begin(), held_back_.begin(), held_back_.end());
        held_back_.clear();
        send_waiting();
    }

    void give_up(operation_t const& op)
    {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", std::chrono::duration<double>(wait_limit_).count());
        session_.line(op.path + ": " + op.refusal + " (refused for " + limit + " s, given up)");
        session_.found_error();
    }

    // "PATH: OPERATION done" or "PATH: OPERATION failed: ERROR TEXT", the
    // operation being the one the answer names (else the one asked for); a
    // cure says what became of the file: "PATH: cured", "PATH: cured by
    // deletion", "PATH: cured and moved to NEW PATH" or "PATH: not cured,
    // moved to NEW PATH"; the fallback of a cure that failed says both,
    // "PATH: not cured: REASON[, moved to NEW PATH]; quarantined" (or
    // "deleted", or "OPERATION failed: ERROR TEXT" after the "; "); an
    // ignore of a threat not recorded, "PATH: left alone, not recorded". One given up after the wait limit of refusals for
    // a lasting bound: "PATH: OPERATION failed: REASON (refused for S s,
    // given up)".
    void on_acted(px::ServerMessage const& m)
    {
        auto const it = acting_.find(m.serial());
        if (it == acting_.end())
            return;
        operation_t const asked = std::move(it->second);
        acting_.erase(it);
        int const done = m.has_op() ? m.op() : act_;
        std::string const op = nb_enum_text<qm::ThreatOp>(done);
        bool const taken = asked.held_since && asked.threat_id <= 0 && m.has_error()
                           && m.error().code() == qm::EC_RECORD_NOT_FOUND;
        if (taken || (m.has_error() && lasting_refusal(m.error()))) {
            operation_t held = asked;
            // The record the refusal left, which is this operation's own.
            if (!taken && m.threat_id() > 0)
                held.threat_id = m.threat_id();
            else if (!taken && m.history_id() > 0)
                held.refused_event = m.history_id();
            hold_back(held, taken ? asked.refusal : op + " failed: " + nb_error_text(m.error()));
            retry_refused();
            end_when_answered();
            return;
        }
        // The bound that held it back has passed.
        if (asked.held_since && !(m.has_error() && m.error().code() == qm::EC_LIMIT_REACHED))
            hold_pause_ = first_hold_pause;
        if (m.has_error() && in_flight_refusal(m.error())) {
            refused_.push_back(asked);
            if (acting_.empty()) {
                retry_timer_.expires_after(retry_pause);
                retry_timer_.async_wait([this](boost::system::error_code const& ec) {
                    if (!ec && !session_.finished())
                        retry_refused();
                });
            }
            return;
        }
        std::string const& path = asked.path;
        qm::ScanReport const& cure = m.scan_report();
        if (m.has_cure_error()) {
            // The fallback of a cure that failed first: both said.
            std::string const not_cured = path + ": not cured: " + nb_error_text(m.cure_error())
                                          + (cure.has_new_path() ? ", moved to " + cure.new_path() : std::string())
                                          + "; ";
            if (m.has_error()) {
                session_.line(not_cured + op + " failed: " + nb_error_text(m.error()));
                session_.found_error();
            } else {
                session_.line(not_cured + (done == qm::THREAT_OP_DELETE ? "deleted" : "quarantined"));
            }
        } else if (done == qm::THREAT_OP_CURE && !cure.cured() && cure.has_new_path()) {
            // The engine could not cure the file but moved it: a failure,
            // said as it is.
            session_.line(path + ": not cured, moved to " + cure.new_path());
            session_.found_error();
        } else if (m.has_error()) {
            session_.line(path + ": " + op + " failed: " + nb_error_text(m.error()));
            session_.found_error();
        } else if (done == qm::THREAT_OP_CURE) {
            session_.line(path + ": "
                          + (cure.cured_by_deletion() ? std::string("cured by deletion")
                             : cure.has_new_path()     ? "cured and moved to " + cure.new_path()
                                                       : std::string("cured")));
        } else if (done == qm::THREAT_OP_IGNORE && asked.threat_id <= 0) {
            // The daemon drops a threat of the scan that is ignored: nothing
            // is recorded, nothing is done to the file.
            session_.line(path + ": left alone, not recorded");
        } else {
            session_.line(path + ": " + op + " done");
        }
        retry_refused();
        end_when_answered();
    }

    // How long a refused operation waits when no other answer is to come.
    static constexpr std::chrono::milliseconds retry_pause{200};
    // The first and the longest pause before an operation refused for a
    // lasting bound is asked for again.
    static constexpr std::chrono::milliseconds first_hold_pause{250};
    static constexpr std::chrono::milliseconds last_hold_pause{10000};

    session_t& session_;
    px::ClientMessage start_;
    std::uint32_t progress_ms_;
    int act_;
    std::shared_ptr<client_link_t> watcher_;
    std::shared_ptr<client_link_t> starter_;
    std::uint32_t task_ = 0;
    // Records that came before the task's id was known.
    std::vector<px::ScanInfo> held_;
    // The operations in progress a user may have (of the kind asked for).
    std::size_t const bound_;
    // Operations asked for and not answered yet, by serial.
    std::map<std::uint32_t, operation_t> acting_;
    // Not asked for yet, in the order found.
    std::deque<operation_t> waiting_;
    // Refused for the bound, asked for again after the next answer.
    std::vector<operation_t> refused_;
    boost::asio::steady_timer retry_timer_;
    // Refused for a lasting bound, asked for again when hold_timer_ fires.
    std::vector<operation_t> held_back_;
    boost::asio::steady_timer hold_timer_;
    bool hold_armed_ = false;
    // The pause before the next round of those, doubled at each.
    std::chrono::milliseconds hold_pause_ = first_hold_pause;
    std::chrono::milliseconds const wait_limit_ = px_wait_limit();
    // The threats database, once the subscription to threats has named it,
    // and its reader once needed.
    std::string db_path_;
    std::optional<history_reader_t> history_;
    bool threats_asked_ = false;
    std::uint32_t act_serial_ = 0;
    bool task_ended_ = false;
};

} // namespace

std::shared_ptr<void> px_start_scan_run(session_t& session, px::ClientMessage start, std::uint32_t progress_ms,
                                        int act)
{
    return std::make_shared<scan_run_t>(session, std::move(start), progress_ms, act);
}
