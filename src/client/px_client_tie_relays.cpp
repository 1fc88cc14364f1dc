// The client link's side of the threats and quarantine engines: each answer
// or notice of an engine becomes one server message.
#include "client/px_client_tie.h"

#include <climits>

#include <boost/system/system_error.hpp>

#include "client/px_client_scan.h"
#include "flow/px_flow_cmds.h"
#include "framework/nb_error.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;
using R = px_engine_requests_t;

// The most directories one discovery may name.
int const max_discovery_roots = 4096;

// A required field is missing: EC_INVALID_ARGUMENT named after the tag.
void require(bool present, M const& message)
{
    // Throws a system_error that already names the tag, so dispatch's catch of a bare error_code
    // does not touch it.
    if (!present)
        throw boost::system::system_error(qm::make_error_code(qm::EC_INVALID_ARGUMENT),
                                          nb_enum_text<M::ClientMessageTag>(message.tag()));
}

S message_of(S::ServerMessageTag tag)
{
    S message;
    message.set_tag(tag);
    return message;
}

// `error` of the message, only when `ec` is a failure.
void set_failure(S& message, boost::system::error_code const& ec)
{
    // Leaves the field unset on success, so its presence alone tells the client that the operation
    // failed.
    if (ec)
        nb_set_error_from_code(*message.mutable_error(), ec);
}

} // namespace

// Logs after sending, so a send that throws leaves no line claiming that the answer went out.
void px_client_tie_t::answer(S const& message, std::string const& detail)
{
    send(message);
    debug("--> " + nb_enum_text<S::ServerMessageTag>(message.tag()) + detail);
}

// The caller fills in the tag, and the serial where the answer has one, beforehand; the error is
// written into the caller's own message.
void px_client_tie_t::answer_failed(S& message, boost::system::error_code const& ec)
{
    nb_set_error_from_code(*message.mutable_error(), ec);
    answer(message, " (" + ec.message() + ")");
}

// ---- Requests

void px_client_tie_t::subscribe_to_threats(M&)
{
    debug("<-- SUBSCRIBE_TO_THREATS");
    threats_->subscribe_to_threats();
}

void px_client_tie_t::unsubscribe_from_threats(M&)
{
    debug("<-- UNSUBSCRIBE_FROM_THREATS");
    threats_->unsubscribe_from_threats();
    // The end of the subscription is confirmed here, by an alarm without an error. For quarantine
    // the alarm is sent from quarantine_alarm instead.
    answer(message_of(S::THREATS_ALARM));
}

void px_client_tie_t::threat_op_request(M& m)
{
    debug("<-- THREAT_OP_REQUEST");
    // Checked before admission, so an incomplete message throws without having taken a place that
    // no answer would free.
    require(m.has_serial() && m.has_threat_id() && m.has_op() && m.has_origin() && m.has_pid(), m);
    // Bounded per link here; per uid over all its links, each operation
    // holding its own place, by the threats engine.
    if (!admit_engine_request(threat_requests_, R::THREAT_OP, m.serial(), m.token().size())) {
        S message = message_of(S::THREATS_OP_RESPONSE);
        message.set_serial(m.serial());
        return answer_failed(message, qm::make_error_code(qm::EC_LIMIT_REACHED));
    }
    // The place taken above is given back in threats_op_response under the same kind and serial.
    // The uid is the link's own, not a field of the message.
    threats_->op_request(m.serial(), m.threat_id(), m.op(), m.origin(), static_cast<std::int32_t>(m.pid()),
                         m.token(), m.shell_trace(), uid_);
}

void px_client_tie_t::threat_sync_request(M& m)
{
    debug("<-- THREAT_SYNC_REQUEST");
    require(m.has_serial() && m.has_threat_id() && m.has_origin() && m.has_pid(), m);
    // Counts no bytes, as the request holds no text of variable length.
    if (!admit_engine_request(threat_requests_, R::THREAT_SYNC, m.serial(), 0)) {
        S message = message_of(S::THREAT_SYNC_RESPONSE);
        message.set_serial(m.serial());
        return answer_failed(message, qm::make_error_code(qm::EC_LIMIT_REACHED));
    }
    threats_->sync_request(m.serial(), m.threat_id(), m.origin(), static_cast<std::int32_t>(m.pid()), uid_);
}

void px_client_tie_t::my_threat_notification(M& m)
{
    // Takes no place in threat_requests_ and sends no answer.
    require(m.has_history_id(), m);
    threats_->my_threat_notification(m.history_id());
    debug("--> MY_THREAT_NOTIFICATION");
}

// The request is matched without a serial, so its refusals and its response carry none either.
void px_client_tie_t::discovery_quarantine_request(M& m)
{
    debug("<-- DISCOVERY_QUARANTINE_REQUEST");
    S refusal = message_of(S::DISCOVERY_QUARANTINE_RESPONSE);
    // Caps the count before the loop walks the list: 4096 roots go on, 4097 are refused.
    if (m.qpath_size() > max_discovery_roots)
        return answer_failed(refusal, qm::make_error_code(qm::EC_INVALID_ARGUMENT));
    std::uint64_t bytes = 0;
    // Each root costs its text plus a string object, so many empty roots still count. Where a
    // std::string takes 32 bytes, roots of 10 and 20 characters come to 10 + 20 + 2 * 32 = 94.
    for (auto const& root : m.qpath())
        bytes += root.size() + sizeof(std::string);
    // Serial 0 stands in for the missing one; discovery_quarantine_response frees the place by
    // kind alone.
    if (!admit_engine_request(quarantine_requests_, R::DISCOVERY, 0, bytes))
        return answer_failed(refusal, qm::make_error_code(qm::EC_LIMIT_REACHED));
    quarantine_->discovery_quarantine_request(std::vector<std::string>(m.qpath().begin(), m.qpath().end()), uid_);
}

void px_client_tie_t::subscribe_to_quarantine(M&)
{
    debug("<-- SUBSCRIBE_TO_QUARANTINE");
    // Subscribing and unsubscribing draw on the same SUBSCRIPTION places, which
    // quarantine_subscribed and quarantine_alarm give back.
    if (!admit_engine_request(quarantine_requests_, R::SUBSCRIPTION, 0, 0)) {
        S refusal = message_of(S::QUARANTINE_ALARM);
        return answer_failed(refusal, qm::make_error_code(qm::EC_LIMIT_REACHED));
    }
    quarantine_->subscribe_to_quarantine();
}

void px_client_tie_t::unsubscribe_from_quarantine(M&)
{
    debug("<-- UNSUBSCRIBE_FROM_QUARANTINE");
    // A refused request never reaches the engine, so an existing subscription stays as it was.
    if (!admit_engine_request(quarantine_requests_, R::SUBSCRIPTION, 0, 0)) {
        S refusal = message_of(S::QUARANTINE_ALARM);
        return answer_failed(refusal, qm::make_error_code(qm::EC_LIMIT_REACHED));
    }
    quarantine_->unsubscribe_from_quarantine();
}

// The checks run from cheap to costly: required fields, path length, then admission. PATH_MAX
// includes the terminating null, so where it is 4096 a restore path of 4095 bytes passes and one
// of 4096 is refused.
void px_client_tie_t::quarantine_op_request(M& m)
{
    debug("<-- QUARANTINE_OP_REQUEST");
    require(m.has_serial() && m.has_q_op() && m.has_file_id(), m);
    S refusal = message_of(S::QUARANTINE_OP_RESPONSE);
    refusal.set_serial(m.serial());
    // No path that long can be restored to: refused before anything is
    // kept or resolved.
    if (m.restore_path().size() >= PATH_MAX)
        return answer_failed(refusal, qm::make_error_code(qm::EC_INVALID_ARGUMENT));
    // The restore path and the token are what the waiting request keeps in memory, so their sizes
    // count against the bound.
    if (!admit_engine_request(quarantine_requests_, R::QUARANTINE_OP, m.serial(),
                              m.restore_path().size() + m.token().size()))
        return answer_failed(refusal, qm::make_error_code(qm::EC_LIMIT_REACHED));
    quarantine_->quarantine_op_request(m.serial(), m.q_op(), m.file_id(), m.restore_path(), m.token(), uid_);
}

// Only root may lock or unlock quarantine entries; another uid is refused at
// once for a lock and ignored for an unlock.
void px_client_tie_t::quarantine_lock_request(M& m)
{
    debug("<-- QUARANTINE_LOCK_REQUEST");
    require(m.has_serial() && m.has_file_id(), m);
    // Admission comes before the uid check because a refusal for the uid leaves through
    // quarantine_lock_response, which frees a place and so needs one to have been taken.
    if (!admit_engine_request(quarantine_requests_, R::QUARANTINE_LOCK, m.serial(), 0)) {
        S refusal = message_of(S::QUARANTINE_LOCK_RESPONSE);
        refusal.set_serial(m.serial());
        return answer_failed(refusal, qm::make_error_code(qm::EC_LIMIT_REACHED));
    }
    if (uid_ != 0)
        quarantine_lock_response(m.serial(), qm::make_error_code(qm::EC_PERMISSION_DENIED), std::string());
    else
        quarantine_->quarantine_lock_request(m.serial(), m.file_id());
}

void px_client_tie_t::quarantine_unlock_request(M& m)
{
    debug("<-- QUARANTINE_UNLOCK_REQUEST");
    require(m.has_serial() && m.has_file_id(), m);
    // An unlock takes no place and is sent no answer from here, so a client cannot tell an ignored
    // one from one passed on.
    if (uid_ == 0)
        quarantine_->quarantine_unlock_request(m.serial(), m.file_id());
}

// ---- Answers of the engines

void px_client_tie_t::threats_subscribed(std::string const& db_path, std::int64_t history_id)
{
    S message = message_of(S::THREATS_SUBSCRIBED);
    message.set_dbpath(db_path);
    message.set_history_id(history_id);
    answer(message);
}

void px_client_tie_t::threats_notification(std::int64_t history_id)
{
    S message = message_of(S::THREATS_NOTIFICATION);
    message.set_history_id(history_id);
    answer(message);
}

// Writes the error without testing the code, unlike quarantine_alarm. The alarm without an error
// that confirms the end of a subscription is sent by unsubscribe_from_threats.
void px_client_tie_t::threats_alarm(boost::system::error_code const& ec)
{
    S message = message_of(S::THREATS_ALARM);
    nb_set_error_from_code(*message.mutable_error(), ec);
    answer(message);
}

void px_client_tie_t::threats_op_response(boost::system::error_code const& ec, std::uint32_t serial,
                                          boost::optional<qm::ThreatOp> op, qm::ScanReport const* cured,
                                          boost::system::error_code const& cure_failed, px_op_record_t const& record)
{
    // The place is freed before the answer is built and sent, so it is not lost when sending
    // throws.
    threat_requests_.answered(R::THREAT_OP, serial);
    S message = message_of(S::THREATS_OP_RESPONSE);
    message.set_serial(serial);
    // Left out when the engine names no operation, so the client does not read a default value as
    // the one carried out.
    if (op)
        message.set_op(*op);
    if (cured) {
        // What became of the file, and no more of the engine's report.
        qm::ScanReport& outcome = *message.mutable_scan_report();
        outcome.set_object(cured->object());
        outcome.set_cured(cured->cured());
        // Set only when true, so the field is absent after an ordinary cure.
        if (cured->cured_by_deletion())
            outcome.set_cured_by_deletion(true);
        if (cured->has_new_path())
            outcome.set_new_path(cured->new_path());
    }
    // Ids of zero or below mean that there is no record and stay unset: a threat_id of 7 with a
    // history_id of 0 sends only the threat.
    if (record.threat_id > 0)
        message.set_threat_id(record.threat_id);
    if (record.history_id > 0)
        message.set_history_id(record.history_id);
    // A failed cure has its own field beside the error of the operation, so one answer can carry
    // both.
    if (cure_failed.failed())
        nb_set_error_from_code(*message.mutable_cure_error(), cure_failed);
    set_failure(message, ec);
    answer(message);
}

void px_client_tie_t::threat_sync_response(boost::system::error_code const& ec, std::uint32_t serial,
                                           std::int64_t history_id)
{
    threat_requests_.answered(R::THREAT_SYNC, serial);
    S message = message_of(S::THREAT_SYNC_RESPONSE);
    message.set_serial(serial);
    // The answer holds either an error or a history id, never both.
    if (ec)
        set_failure(message, ec);
    else
        message.set_history_id(history_id);
    answer(message);
}

// Every threat a scan task of the link registered has been answered: a task
// held in FINISHING for them may finish.
void px_client_tie_t::task_threat_handled(std::uint32_t task_id)
{
    client_scan_.task_threat_handled(task_id);
}

// A flow's threat has been neutralised (or failed to be): the flow may
// answer the paths that waited for it.
void px_client_tie_t::path_threat_handled(std::string const& path)
{
    // The link may have no flow commands, in which case no path is waiting for this notice.
    if (flows_)
        flows_->path_threat_handled(path);
}

void px_client_tie_t::discovery_quarantine_response(boost::system::error_code const& ec,
                                                    std::vector<std::string> const& paths)
{
    quarantine_requests_.answered(R::DISCOVERY);
    S message = message_of(S::DISCOVERY_QUARANTINE_RESPONSE);
    // A failure drops the paths, even if some were passed in; a success without paths sends an
    // empty list.
    if (ec)
        set_failure(message, ec);
    else
        for (auto const& path : paths)
            message.add_qpath(path);
    answer(message, ": " + ec.message());
}

void px_client_tie_t::quarantine_subscribed(std::string const& db_path)
{
    quarantine_requests_.answered(R::SUBSCRIPTION);
    S message = message_of(S::QUARANTINE_SUBSCRIBED);
    message.set_dbpath(db_path);
    answer(message);
}

void px_client_tie_t::quarantine_notification(std::vector<px::QEntryId> const& ids)
{
    S message = message_of(S::QUARANTINE_NOTIFICATION);
    for (auto const& id : ids)
        *message.add_qentry_ids() = id;
    answer(message);
}

// Returns the bytes that the notice added to the link's send queue, or 0 when the link is closed
// or torn down and nothing was queued.
std::uint64_t px_client_tie_t::relayed_notification(std::vector<px::QEntryId> const& ids)
{
    if (torn_down_ || !is_open())
        return 0;
    S message = message_of(S::QUARANTINE_NOTIFICATION);
    for (auto const& id : ids)
        *message.add_qentry_ids() = id;
    // The size is measured as the growth of the queue: 1000 bytes before and 1240 after make
    // relayed_ 240. Nothing else may be queued between the two readings, or it would be counted as
    // well.
    std::uint64_t const before = queued_bytes();
    async_send_message(message);
    relayed_ = queued_bytes() - before;
    debug("--> QUARANTINE_NOTIFICATION");
    // Tested after queueing, so the notice itself can push the client over the limit; a queue of
    // exactly max_queued_bytes is still accepted.
    if (queued_bytes() > max_queued_bytes)
        close_as_too_slow();
    return relayed_;
}

// Does nothing on a link already closed or torn down, so a late call is harmless.
void px_client_tie_t::relay_stalled()
{
    if (!torn_down_ && is_open())
        close_as_too_slow();
}

// Serves failures and plain endings alike: with a success code the message goes out without an
// error.
void px_client_tie_t::quarantine_alarm(boost::system::error_code const& ec)
{
    quarantine_requests_.answered(R::SUBSCRIPTION);
    S message = message_of(S::QUARANTINE_ALARM);
    set_failure(message, ec);
    answer(message);
}

void px_client_tie_t::quarantine_op_response(std::uint32_t serial, boost::system::error_code const& ec,
                                             boost::optional<qm::QEntryAction> action, qm::ScanReport const* cured)
{
    // The kind and serial must match those given at admission in quarantine_op_request, or the
    // place stays taken.
    quarantine_requests_.answered(R::QUARANTINE_OP, serial);
    S message = message_of(S::QUARANTINE_OP_RESPONSE);
    message.set_serial(serial);
    set_failure(message, ec);
    if (action)
        message.set_q_op(*action);
    // Independent of the error above: an answer can carry both a failure and the report. Unlike
    // threats_op_response, no new path is passed on.
    if (cured) {
        // What became of the entry's file, and no more of the engine's report.
        qm::ScanReport& outcome = *message.mutable_scan_report();
        outcome.set_object(cured->object());
        outcome.set_cured(cured->cured());
        if (cured->cured_by_deletion())
            outcome.set_cured_by_deletion(true);
    }
    answer(message);
}

// Reached from the engine and also straight from quarantine_lock_request for a uid other than
// root; both ways a place was taken before.
void px_client_tie_t::quarantine_lock_response(std::uint32_t serial, boost::system::error_code const& ec,
                                               std::string const& path)
{
    quarantine_requests_.answered(R::QUARANTINE_LOCK, serial);
    S message = message_of(S::QUARANTINE_LOCK_RESPONSE);
    message.set_serial(serial);
    // The path goes out only on success, so the empty one passed with EC_PERMISSION_DENIED does
    // not reach the client.
    if (ec)
        set_failure(message, ec);
    else
        message.set_path(path);
    answer(message);
}
