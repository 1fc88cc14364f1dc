/*
 * Turns the client's flow requests into calls on the one flow held in flow_, and the flow's
 * callbacks into server messages sent over the link. Handlers that need fields check them before
 * they look at the flow, so a malformed message throws even when the flow is closed. Holding no
 * flow makes a request throw, while a closed flow that is still held makes it a quiet no-op, apart
 * from the ids of late events. Callbacks can run inside a call into the flow and reset flow_, so
 * the calls that may lead there keep a second reference.
 */
#include "flow/px_flow_cmds.h"

#include <stdexcept>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"

px_flow_cmds_t::px_flow_cmds_t(px_flow_link_t& link)
    : link_(link)
{
}

px_flow_cmds_t::~px_flow_cmds_t()
{
    // Does nothing after an earlier stop(), which left flow_ empty.
    stop();
}

void px_flow_cmds_t::stop()
{
    // Posted handlers hold their own references to the flow, so dropping this one need not destroy
    // it. It is stopped first because this object is its delegate.
    if (flow_) {
        flow_->stop();
        flow_.reset();
    }
}

bool px_flow_cmds_t::debug() const
{
    // Callers ask this before they build a log text, so the strings cost nothing while logging is
    // off.
    return nb_log_threshold <= NB_LOG_DEBUG && link_.registry().config.debug_client_ipc();
}

void px_flow_cmds_t::log(std::string const& text) const
{
    nb_log(NB_LOG_DEBUG, link_.prefix() + " " + text);
}

// --- Requests ---------------------------------------------------------------

void px_flow_cmds_t::open_flow(px::ClientMessage const& message)
{
    if (!message.has_origin() || !message.has_pid())
        throw qm::make_error_code(qm::EC_PROTOCOL_VIOLATION);
    // A pid that is present but zero gets a different error from one that is absent.
    if (message.pid() == 0)
        throw qm::make_error_code(qm::EC_INVALID_ARGUMENT);
    if (debug())
        log("<-- OPEN_FLOW " + nb_enum_text<qm::Application>(message.origin()) + "-" + std::to_string(message.pid()));
    if (flow_ && flow_->is_open())
        throw std::runtime_error("Flow has already opened");
    // A closed flow (after its alarm) is replaced.
    flow_.reset();
    // Should create() throw, flow_ is already empty from the reset above and later notifications
    // throw as if no flow had been opened.
    flow_ = px_flow_t::create(link_.registry(), message.origin(), link_.uid(), static_cast<int>(message.pid()),
                              *this);
}

px_flow_t* px_flow_cmds_t::open_flow_for_request()
{
    // The pointer returned is not owning: it lasts only while flow_ or a copy of it holds the
    // flow.
    if (!flow_)
        throw std::runtime_error("Flow has not opened yet");
    return flow_->is_open() ? flow_.get() : nullptr;
}

void px_flow_cmds_t::flow_options_notification(px::ClientMessage& message)
{
    if (debug())
        log("<-- FLOW_OPTIONS_NOTIFICATION n=" + std::to_string(message.flow_options_size()));
    if (message.flow_options_size() == 0)
        throw qm::make_error_code(qm::EC_PROTOCOL_VIOLATION);
    px_flow_t* const flow = open_flow_for_request();
    if (!flow)
        return;
    // Last to first: of two sets with one number the first one stays.
    auto& list = *message.mutable_flow_options();
    while (!list.empty())
        flow->set_options(std::unique_ptr<px::FlowOptions>(list.ReleaseLast()));
}

void px_flow_cmds_t::flow_data_notification(px::ClientMessage& message)
{
    if (debug())
        log("<-- FLOW_DATA_NOTIFICATION n=" + std::to_string(message.flow_path_size()));
    if (message.flow_path_size() == 0)
        throw qm::make_error_code(qm::EC_PROTOCOL_VIOLATION);
    px_flow_t* const flow = open_flow_for_request();
    if (!flow) {
        // After FLOW_ALARM the events are not scanned, yet each is answered:
        // the monitor never waits on one.
        px_flow_t::ask_ids_t ids;
        // Events without an ask id expect no answer. A batch with ids 5, none and 7 yields one
        // FLOW_ANSWER allowing 5 and 7.
        for (px::FlowPath const& event : message.flow_path())
            if (event.has_ask_id())
                ids.push_back(event.ask_id());
        if (!ids.empty())
            send_answer(ids, true);
        return;
    }
    // The flow may close (and be dropped) while it takes the events.
    auto const keep = flow_;
    auto& list = *message.mutable_flow_path();
    while (!list.empty()) {
        std::unique_ptr<px::FlowPath> const event(list.ReleaseLast());
        keep->process_path(*event);
    }
}

void px_flow_cmds_t::close_flow_request()
{
    if (debug())
        log("<-- CLOSE_FLOW_REQUEST");
    px_flow_t* const flow = open_flow_for_request();
    if (!flow)
        return;
    // flow_closed() resets flow_; if close() gets there before it returns, this copy keeps the
    // flow alive.
    auto const keep = flow_;
    keep->close();
}

void px_flow_cmds_t::path_threat_handled(std::string const& path)
{
    // Having no flow is no error here, unlike in the requests: the flow may have gone since the
    // threat was handed over.
    if (flow_) {
        auto const keep = flow_;
        keep->on_threat_handled(path);
    }
}

// --- The flow's answers -----------------------------------------------------

void px_flow_cmds_t::flow_ready()
{
    if (!link_.link_open())
        return;
    px::ServerMessage message;
    message.set_tag(px::ServerMessage::FLOW_READY);
    link_.send(message);
    if (debug())
        log("--> FLOW_READY");
}

// Leaves flow_ in place, so that later notifications find a closed flow instead of none and do not
// throw.
void px_flow_cmds_t::flow_alarm(boost::system::error_code const& error)
{
    if (!link_.link_open())
        return;
    px::ServerMessage message;
    message.set_tag(px::ServerMessage::FLOW_ALARM);
    nb_set_error_from_code(*message.mutable_error(), error);
    link_.send(message);
    if (debug())
        log("--> FLOW_ALARM: " + error.message());
}

void px_flow_cmds_t::flow_closed()
{
    if (!link_.link_open())
        return;
    // From here on notifications throw until the next OPEN_FLOW. This may be the last reference,
    // so code running inside the flow needs one of its own.
    flow_.reset();
    px::ServerMessage message;
    message.set_tag(px::ServerMessage::CLOSE_FLOW_RESPONSE);
    link_.send(message);
    if (debug())
        log("--> CLOSE_FLOW_RESPONSE");
}

void px_flow_cmds_t::flow_allow(px_flow_t::ask_ids_t const& ids)
{
    send_answer(ids, true);
}

void px_flow_cmds_t::flow_deny(px_flow_t::ask_ids_t const& ids)
{
    send_answer(ids, false);
}

void px_flow_cmds_t::send_answer(px_flow_t::ask_ids_t const& ids, bool allow)
{
    if (!link_.link_open())
        return;
    answer_.set_tag(px::ServerMessage::FLOW_ANSWER);
    // Both lists are emptied because the message is reused: after a deny of id 4, an allow of id 9
    // would otherwise carry the 4 again.
    answer_.mutable_allow()->Clear();
    answer_.mutable_deny()->Clear();
    auto& list = allow ? *answer_.mutable_allow() : *answer_.mutable_deny();
    list.Add(ids.begin(), ids.end());
    link_.send(answer_);
    if (debug())
        log(allow ? "--> FLOW_ANSWER allow" : "--> FLOW_ANSWER deny");
}

void px_flow_cmds_t::flow_threat(qm::Application origin, int pid, qm::ThreatOp op, qm::ScanReport const& report,
                                 std::uint64_t st_dev, std::uint64_t st_ino, px_hash_set_t hashes)
{
    link_.neutralize(op, report, st_dev, st_ino, origin, pid, link_.uid(), std::move(hashes));
}
