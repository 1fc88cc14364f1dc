/*
 * Tracks what the current monitor connection still owes: answers to synchronisations, matched by
 * order, and to forwarded operations, matched by serial. Each request gets a timer, and whichever
 * comes first of answer, failure and timeout removes it from its container before telling the
 * requester, which keeps the answer single. Connection states are shared with the callers, and
 * calls made with a replaced state are recognised by comparing it with current_ and have no
 * effect. Timers hold their state weakly, so a waiting timer does not prolong its life.
 */
#include "quarantine/px_quarantine_lorvik.h"

#include <algorithm>
#include <deque>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_wait_limit.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"

namespace {

// The most serials of timed-out operations remembered.
std::size_t const max_expired = 1024;

boost::system::error_code canceled()
{
    return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}

void warning(std::string const& text)
{
    NB_LOG(NB_LOG_WARNING, "Quarantine: " + text);
}

} // namespace

struct px_quarantine_lorvik_t::state_t
{
    struct pending_t
    {
        // Weak: a client that has left is not answered, but its request is still taken off the
        // list.
        std::weak_ptr<client_t> client;
        // The client's own number for the request, unlike the map key, which the link gave out.
        std::uint32_t client_serial;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    // A synchronisation asked for a requester, in the order asked, until
    // the monitor or the time limit answers it.
    struct sync_t
    {
        std::uint64_t id;
        answer_t answer;
        std::shared_ptr<boost::asio::steady_timer> timer;
    };

    std::weak_ptr<link_t> link;
    bool synchronising = false;
    std::deque<sync_t> syncs;
    // Gives each synchronisation an id for its timer to find it by, since positions in the queue
    // shift as earlier ones are answered.
    std::uint64_t next_sync = 0;
    // Forwarded operations by the serial the monitor answers with.
    std::map<std::uint32_t, pending_t> pending;
    // Serials answered ECANCELED after the time limit.
    std::deque<std::uint32_t> expired;
};

px_quarantine_lorvik_t::px_quarantine_lorvik_t(boost::asio::io_context& io)
    : io_(io)
{
}

px_quarantine_lorvik_t::~px_quarantine_lorvik_t() = default;

std::shared_ptr<px_quarantine_lorvik_t::state_t> px_quarantine_lorvik_t::attach(std::weak_ptr<link_t> const& link)
{
    if (current_)
        detach(*current_);
    auto state = std::make_shared<state_t>();
    state->link = link;
    // After stop() the new connection still gets a state, but one that is never current, so its
    // calls are ignored.
    if (!stopped_)
        current_ = state;
    return state;
}

void px_quarantine_lorvik_t::detach(state_t& state)
{
    if (!is_current(state))
        return;
    // attach() and stop() pass *current_ itself, so without this copy the reset below, or an
    // answer that leads back here, could destroy `state` while it is in use.
    auto const keep = current_;
    fail_requests(state, canceled());
    current_.reset();
}

bool px_quarantine_lorvik_t::is_current(state_t const& state) const
{
    return current_.get() == &state;
}

void px_quarantine_lorvik_t::fail(state_t& state, boost::system::error_code const& ec)
{
    if (is_current(state))
        fail_requests(state, ec);
}

void px_quarantine_lorvik_t::stop()
{
    if (current_)
        detach(*current_);
    stopped_ = true;
}

void px_quarantine_lorvik_t::fail_requests(state_t& state, boost::system::error_code const& ec)
{
    std::map<std::uint32_t, state_t::pending_t> pending;
    // Both containers are emptied before anyone is told, so a requester that asks again from its
    // answer does not change the one being walked. A timer that had already fired no longer finds
    // its request and does nothing.
    pending.swap(state.pending);
    for (auto const& p : pending) {
        p.second.timer->cancel();
        if (auto client = p.second.client.lock())
            client->quarantine_op_response(p.second.client_serial, ec, boost::none);
    }
    std::deque<state_t::sync_t> syncs;
    syncs.swap(state.syncs);
    for (auto& sync : syncs) {
        sync.timer->cancel();
        sync.answer(ec);
    }
}

// ---- Synchronisations

void px_quarantine_lorvik_t::synchronise(std::string const& db_path)
{
    if (!current_)
        return;
    // Set even without a path: if no database is open yet, database_opened() sends the path later.
    // No requester waits for this synchronisation, so it gets no queue entry and no timer.
    current_->synchronising = true;
    if (db_path.empty())
        return;
    if (auto link = current_->link.lock())
        link->sync_quarantine_db(db_path);
}

void px_quarantine_lorvik_t::database_opened(std::string const& db_path)
{
    if (current_ && current_->synchronising)
        if (auto link = current_->link.lock())
            link->sync_quarantine_db(db_path);
}

bool px_quarantine_lorvik_t::ask_sync(std::string const& db_path, answer_t answer)
{
    auto const state = current_;
    auto const link = state ? state->link.lock() : nullptr;
    if (!link)
        return false;
    // Sent before anything is queued, so a send that throws leaves no request waiting.
    link->sync_quarantine_db(db_path);
    state->synchronising = true;
    std::uint64_t const id = state->next_sync++;
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, px_wait_limit());
    state->syncs.push_back({ id, std::move(answer), timer });
    std::weak_ptr<state_t> weak = state;
    timer->async_wait([weak, id](boost::system::error_code const& ec) {
        auto const s = weak.lock();
        // Cancelling the timer ends the wait with an error, which is not a timeout.
        if (!ec && s)
            expire_sync(*s, id);
    });
    return true;
}

void px_quarantine_lorvik_t::expire_sync(state_t& state, std::uint64_t id)
{
    for (auto it = state.syncs.begin(); it != state.syncs.end(); ++it) {
        if (it->id != id)
            continue;
        warning("LORVIK did not answer the quarantine database sync in time");
        // Moved out and erased first, because the answer may change the queue and make `it`
        // invalid.
        answer_t const answer = std::move(it->answer);
        state.syncs.erase(it);
        answer(canceled());
        return;
    }
}

bool px_quarantine_lorvik_t::synced(state_t& state)
{
    if (!is_current(state))
        return false;
    if (!state.synchronising) {
        warning("Unexpected quarantine database sync response");
        return false;
    }
    // An empty queue is no error: synchronise() and database_opened() also cause responses, with
    // nobody waiting for them.
    if (!state.syncs.empty()) {
        state_t::sync_t sync = std::move(state.syncs.front());
        state.syncs.pop_front();
        sync.timer->cancel();
        sync.answer({});
    }
    return true;
}

// ---- Forwarded operations

void px_quarantine_lorvik_t::forward(std::weak_ptr<client_t> const& client, std::uint32_t client_serial,
                                     qm::QEntryAction action, std::int64_t file_id, std::string const& restore_path)
{
    auto const state = current_;
    auto const link = state ? state->link.lock() : nullptr;
    if (!link)
        throw boost::system::system_error(qm::make_error_code(qm::EC_NO_LORVIK), "op_request");
    // The link picks the serial. If the client's request 7 goes out as 41, pending[41] holds 7,
    // and the monitor's answer to 41 reaches the client as 7. A throw here leaves nothing pending.
    std::uint32_t const serial = link->quarantine_op_request(action, file_id, restore_path);
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, px_wait_limit());
    auto& entry = state->pending[serial];
    if (entry.timer)
        entry.timer->cancel();  // a serial used again after 2^32 requests replaces its entry
    entry = {client, client_serial, timer};
    std::weak_ptr<state_t> weak = state;
    timer->async_wait([weak, serial](boost::system::error_code const& ec) {
        auto const s = weak.lock();
        if (!ec && s)
            expire_op(s, serial);
    });
}

void px_quarantine_lorvik_t::expire_op(std::shared_ptr<state_t> const& state, std::uint32_t serial)
{
    auto const it = state->pending.find(serial);
    if (it == state->pending.end())
        return;
    warning("LORVIK did not answer the quarantine operation request of serial " + std::to_string(serial) +
            " in time");
    // Taken out before the erase, which destroys the record they are read from.
    auto const client = it->second.client.lock();
    std::uint32_t const client_serial = it->second.client_serial;
    state->pending.erase(it);
    state->expired.push_back(serial);
    // With 1024 serials remembered, one more drops the oldest; an answer to that one would then
    // count as unexpected.
    if (state->expired.size() > max_expired)
        state->expired.pop_front();
    if (client)
        client->quarantine_op_response(client_serial, canceled(), boost::none);
}

bool px_quarantine_lorvik_t::answered(state_t& state, std::uint32_t serial, boost::system::error_code const& ec,
                                      boost::optional<qm::QEntryAction> action)
{
    if (!is_current(state))
        return false;
    auto const it = state.pending.find(serial);
    if (it != state.pending.end()) {
        it->second.timer->cancel();
        // The result is true even when the client has left, since the monitor's answer was a
        // proper one.
        auto const client = it->second.client.lock();
        std::uint32_t const client_serial = it->second.client_serial;
        state.pending.erase(it);
        if (client)
            client->quarantine_op_response(client_serial, ec, action);
        return true;
    }
    auto const late = std::find(state.expired.begin(), state.expired.end(), serial);
    if (late != state.expired.end()) {
        // Forgotten once used, so a second answer to the same serial is reported as unexpected.
        state.expired.erase(late);
        return true;
    }
    warning("Unexpected LORVIK quarantine operation response");
    return false;
}
