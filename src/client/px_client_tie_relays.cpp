// The client link's side of the threats and quarantine engines: each answer
// or notice of an engine becomes one server message.
#include "client/px_client_tie.h"

#include "framework/nb_error.h"

namespace {

using S = px::ServerMessage;

S message_of(S::ServerMessageTag tag)
{
    S message;
    message.set_tag(tag);
    return message;
}

// `error` of the message, only when `ec` is a failure.
void set_failure(S& message, boost::system::error_code const& ec)
{
    if (ec)
        nb_set_error_from_code(*message.mutable_error(), ec);
}

} // namespace

void px_client_tie_t::answer(S const& message, std::string const& detail)
{
    send(message);
    debug("--> " + nb_enum_text<S::ServerMessageTag>(message.tag()) + detail);
}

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

void px_client_tie_t::threats_alarm(boost::system::error_code const& ec)
{
    S message = message_of(S::THREATS_ALARM);
    nb_set_error_from_code(*message.mutable_error(), ec);
    answer(message);
}

void px_client_tie_t::threats_op_response(boost::system::error_code const& ec, std::uint32_t serial,
                                          boost::optional<qm::ThreatOp> op)
{
    S message = message_of(S::THREATS_OP_RESPONSE);
    message.set_serial(serial);
    if (op)
        message.set_op(*op);
    set_failure(message, ec);
    answer(message);
}

void px_client_tie_t::threat_sync_response(boost::system::error_code const& ec, std::uint32_t serial,
                                           std::int64_t history_id)
{
    S message = message_of(S::THREAT_SYNC_RESPONSE);
    message.set_serial(serial);
    if (ec)
        set_failure(message, ec);
    else
        message.set_history_id(history_id);
    answer(message);
}

// Scan tasks and flows of the link come later; until then there is nobody to
// tell that a threat was handled.
void px_client_tie_t::task_threat_handled(std::uint32_t) {}

void px_client_tie_t::path_threat_handled(std::string const&) {}

void px_client_tie_t::discovery_quarantine_response(boost::system::error_code const& ec,
                                                    std::vector<std::string> const& paths)
{
    S message = message_of(S::DISCOVERY_QUARANTINE_RESPONSE);
    if (ec)
        set_failure(message, ec);
    else
        for (auto const& path : paths)
            message.add_qpath(path);
    answer(message, ": " + ec.message());
}

void px_client_tie_t::quarantine_subscribed(std::string const& db_path)
{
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

void px_client_tie_t::quarantine_alarm(boost::system::error_code const& ec)
{
    S message = message_of(S::QUARANTINE_ALARM);
    set_failure(message, ec);
    answer(message);
}

void px_client_tie_t::quarantine_op_response(std::uint32_t serial, boost::system::error_code const& ec,
                                             boost::optional<qm::QEntryAction> action)
{
    S message = message_of(S::QUARANTINE_OP_RESPONSE);
    message.set_serial(serial);
    set_failure(message, ec);
    if (action)
        message.set_q_op(*action);
    answer(message);
}

void px_client_tie_t::quarantine_lock_response(std::uint32_t serial, boost::system::error_code const& ec,
                                               std::string const& path)
{
    S message = message_of(S::QUARANTINE_LOCK_RESPONSE);
    message.set_serial(serial);
    if (ec)
        set_failure(message, ec);
    else
        message.set_path(path);
    answer(message);
}
