// The threats service and the network-storage monitor: its connection,
// the operations forwarded to it on the threats it manages, its answers and
// notifications. A forwarded request waits for the monitor's answer at most
// px_wait_limit(); then the requester gets ECANCELED and the monitor's late
// answer is dropped.
#include <algorithm>
#include <sstream>
#include <utility>

#include <boost/system/system_error.hpp>

#include "core/px_wait_limit.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "threats/px_threats_service.h"

namespace px_threats {

namespace {

// A forwarded request's answer goes out: its place is free.
void give_back(lorvik_client_state_t::pending_t const& p)
{
    // The place is optional: an answer can carry a null one, and then there is nothing to free.
    if (p.place)
        p.place->give_back();
}

boost::system::error_code canceled()
{
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

// The monitor's connection: inert once a newer one is current.
class connection_lorvik_t : public px_threats_connection_lorvik_t
{
public:
    // The connection owns the service, so the service outlives it, while the delegate is held only
    // weakly. The state is shared with the service, which compares its address to tell the current
    // connection from a superseded one.
    connection_lorvik_t(std::shared_ptr<service_t> service, std::weak_ptr<delegate_t> link)
        : service_(std::move(service))
        , state_(std::make_shared<lorvik_client_state_t>(std::move(link)))
    {
        service_->attach_lorvik(state_);
        debug("created");
    }

    ~connection_lorvik_t() override
    {
        // Must come before the reset below, because the service identifies the connection by this
        // state object.
        service_->release_lorvik(*state_);
        state_.reset();
        debug("destroyed");
    }

    void my_threat_notification(std::int64_t history_id) override
    {
        debug("my_threat_notification: history_id=" + std::to_string(history_id));
        service_->lorvik_notification(*state_, history_id);
    }

    bool threat_op_response(boost::system::error_code const& ec, std::uint32_t serial,
                            boost::optional<qm::ThreatOp> op) override
    {
        // Checked here as well as in debug(), so that the text is not built for each answer when
        // debug lines are off.
        if (nb_log_threshold <= NB_LOG_DEBUG)
            debug("threat_op_response: serial=" + std::to_string(serial) +
                  (op ? " op=" + nb_enum_text<qm::ThreatOp>(*op) : std::string()) + " " + ec.message());
        return service_->lorvik_op_response(*state_, ec, serial, op);
    }

    void ipc_error(boost::system::error_code const& ec) override
    {
        debug("ipc_error: " + ec.message());
        service_->lorvik_ipc_error(*state_, ec);
    }

private:
    void debug(std::string const& text) const
    {
        if (nb_log_threshold > NB_LOG_DEBUG)
            return;
        std::ostringstream s;
        s << "Threats LORVIK connection " << static_cast<void const*>(this) << ": " << text;
        nb_log(NB_LOG_DEBUG, s.str());
    }

    std::shared_ptr<service_t> service_;
    std::shared_ptr<lorvik_client_state_t> state_;
};

} // namespace

std::unique_ptr<px_threats_connection_lorvik_t> make_lorvik_connection(
    std::shared_ptr<service_t> const& service, std::weak_ptr<px_threats_connection_lorvik_t::delegate_t> const& link)
{
    return std::make_unique<connection_lorvik_t>(service, link);
}

// ---- The monitor's connection

void service_t::attach_lorvik(std::shared_ptr<lorvik_client_state_t> const& state)
{
    // The old connection's waiting requests are answered with ECANCELED before the new state takes
    // over. An answer to them can no longer arrive, since calls from the old connection are
    // ignored from here on.
    if (lorvik_)
        release_lorvik(*lorvik_);
    lorvik_ = state;
    // The state is attached even so; only the database path is not announced.
    if (stopped_ || dbpath_.empty())
        return;
    if (auto link = state->link.lock())
        link->sync_threat_db(dbpath_);
}

void service_t::release_lorvik(lorvik_client_state_t& state)
{
    // A superseded connection ends up here when it is destroyed: if B has replaced A, lorvik_
    // holds B's state and A's destructor must not detach it.
    if (lorvik_.get() != &state)
        return;
    // Holds the state until the return: `state` may refer to the object lorvik_ owns, which the
    // reset below could otherwise destroy.
    auto const keep = lorvik_;
    if (!stopped_)
        fail_lorvik_requests(state, canceled());
    state.link.reset();
    lorvik_.reset();
}

void service_t::lorvik_notification(lorvik_client_state_t& state, std::int64_t history_id)
{
    if (lorvik_.get() == &state && !stopped_)
        notify(history_id);
}

// Returns true when the serial belongs to a request that is waiting or has timed out, and false
// for an unknown serial, a superseded connection or a stopped service.
bool service_t::lorvik_op_response(lorvik_client_state_t& state, boost::system::error_code const& ec,
                                   std::uint32_t serial, boost::optional<qm::ThreatOp> op)
{
    if (lorvik_.get() != &state || stopped_)
        return false;
    auto const it = std::find_if(state.pending.begin(), state.pending.end(),
                                 [serial](lorvik_client_state_t::pending_t const& p) { return p.serial == serial; });
    if (it != state.pending.end()) {
        // If the timer has already fired and its handler is queued, cancelling does not stop it;
        // lorvik_expired() then finds no entry and returns.
        it->timer->cancel();
        // Copied out because erasing the entry invalidates `it`. The client is told last, when the
        // place is free and the list no longer holds the request.
        client_ptr_t const client = it->client;
        std::uint32_t const client_serial = it->client_serial;
        give_back(*it);
        state.pending.erase(it);
        client->tell([&](client_t& d) { d.threats_op_response(ec, client_serial, op, nullptr, {}, {}); });
        return true;
    }
    // The requester already got ECANCELED, so the answer is accepted without telling anyone. The
    // serial is forgotten with it: a second answer to it counts as unexpected.
    auto const late = std::find(state.expired.begin(), state.expired.end(), serial);
    if (late != state.expired.end()) {
        state.expired.erase(late);
        return true;
    }
    NB_LOG(NB_LOG_WARNING, "Threats: Unexpected LORVIK threat operation response serial: " + std::to_string(serial));
    return false;
}

void service_t::lorvik_ipc_error(lorvik_client_state_t& state, boost::system::error_code const& ec)
{
    // Fails the waiting requests only. The connection stays attached, and later operations are
    // still forwarded through it.
    if (lorvik_.get() == &state && !stopped_)
        fail_lorvik_requests(state, ec);
}

void service_t::fail_lorvik_requests(lorvik_client_state_t& state, boost::system::error_code const& ec)
{
    std::list<lorvik_client_state_t::pending_t> pending;
    // Emptied before any client is told, so that nothing a client does in response can disturb the
    // loop. These serials do not go into `expired`: an answer to one of them is reported as
    // unexpected.
    pending.swap(state.pending);
    for (auto const& p : pending) {
        p.timer->cancel();
        give_back(p);
        p.client->tell(
            [&](client_t& d) { d.threats_op_response(ec, p.client_serial, boost::none, nullptr, {}, {}); });
    }
}

// ---- Forwarded operations

void service_t::authorize_forward(threat_ptr_t const& threat, qm::ThreatOp op, std::string const& token,
                                  std::uint32_t uid, answer_t const& answer)
{
    auto self = shared_from_this();
    // Answers with put_back set, so a registered threat, whose id is negative, returns to the
    // client's pending threats and can be asked for again.
    auto refuse = [self, answer, threat](boost::system::error_code const& ec) {
        self->answer_op(answer, ec, boost::none, threat, true);
    };
    // A token decides alone: a valid one forwards the operation without looking at the uid, and an
    // invalid one is refused without falling back to the uid's own rights.
    if (!token.empty()) {
        delegate_->async_check_token(token, [self, threat, op, answer, refuse](bool valid) {
            if (self->stopped_)
                return;
            if (valid)
                self->forward_op(threat, op, answer);
            else
                refuse(qm::make_error_code(qm::EC_PERMISSION_DENIED));
        });
        return;
    }
    authorize(threat, op, uid,
              [self, threat, op, answer, refuse](boost::optional<std::int32_t> refused,
                                                 boost::system::error_code const& ec) {
                  if (self->stopped_)
                      return;
                  // `refused` carries the history event of the need that failed. Here it only
                  // selects the wording of the log line; nothing is added to the threat's history.
                  if (refused) {
                      log_refusal(static_cast<px_threat_event_t>(*refused), ec, threat->current_path());
                      refuse(ec);
                  } else {
                      self->forward_op(threat, op, answer);
                  }
              });
}

void service_t::forward_op(threat_ptr_t const& threat, qm::ThreatOp op, answer_t const& answer)
{
    auto const state = lorvik_;
    auto const link = state ? state->link.lock() : nullptr;
    if (!link) {
        answer_op(answer, qm::make_error_code(qm::EC_NO_LORVIK), boost::none, threat, true);
        return;
    }
    // At the monitor: a link that goes leaves it there, holding its place
    // until the answer or the time limit. One whose requester went while it
    // was looked up and authorized goes no further.
    if (answer.place && !answer.place->enter()) {
        answer_op(answer, canceled(), boost::none, threat, true);
        return;
    }
    std::uint32_t serial = 0;
    // A request that could not be sent gets no pending entry and no timer; answer_op() reports the
    // error and frees the place.
    try {
        serial = link->threat_op_request(threat->threat_id, op, answer.origin, static_cast<std::uint32_t>(answer.pid));
    } catch (boost::system::system_error const& e) {
        answer_op(answer, e.code(), boost::none, threat, true);
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, px_wait_limit());
    // Two serials are kept: the client's, and the one the link returned. If the client asked with
    // 7 and the link gave 42, the monitor's answer to 42 finds this entry and the client is
    // answered under 7.
    state->pending.push_back({answer.client, answer.serial, serial, timer, answer.place});
    // The state owns the entry, the entry owns the timer, and the timer holds this handler: a
    // strong pointer to the state would close a cycle that keeps it alive until the wait ends.
    std::weak_ptr<service_t> self = shared_from_this();
    std::weak_ptr<lorvik_client_state_t> weak_state = state;
    timer->async_wait([self, weak_state, serial](boost::system::error_code const& ec) {
        auto s = self.lock();
        auto st = weak_state.lock();
        // `ec` is set when the wait was cancelled, which means that the request has been answered
        // or failed elsewhere.
        if (!ec && s && st && !s->stopped_)
            s->lorvik_expired(*st, serial);
    });
}

void service_t::lorvik_expired(lorvik_client_state_t& state, std::uint32_t serial)
{
    auto const it = std::find_if(state.pending.begin(), state.pending.end(),
                                 [serial](lorvik_client_state_t::pending_t const& p) { return p.serial == serial; });
    // Answered or failed after the timer fired but before its handler ran.
    if (it == state.pending.end())
        return;
    NB_LOG(NB_LOG_WARNING, "Threats: LORVIK did not answer the threat operation request of serial " +
                               std::to_string(serial) + " in time");
    client_ptr_t const client = it->client;
    std::uint32_t const client_serial = it->client_serial;
    give_back(*it);
    state.pending.erase(it);
    // Remembered so that the late answer is recognised. The list is bounded: beyond max_expired
    // the oldest serial is dropped, and an answer to that one is logged as unexpected.
    state.expired.push_back(serial);
    if (state.expired.size() > lorvik_client_state_t::max_expired)
        state.expired.pop_front();
    client->tell([&](client_t& d) { d.threats_op_response(canceled(), client_serial, boost::none, nullptr, {}, {}); });
}

} // namespace px_threats
