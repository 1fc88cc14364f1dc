// The threats service: the database in use, clients and their
// subscriptions, the preparation, processing and storing of one threat.
#include "threats/px_threats_service.h"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>

#include "core/px_handed_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "scan/px_report.h"
#include "threats/px_sqlite.h"

namespace px_threats {

// ---- Client state

client_state_t::client_state_t(std::weak_ptr<client_t> l)
    : link(std::move(l))
    , tracker([this](std::uint32_t task_id) { tell([task_id](client_t& c) { c.task_threat_handled(task_id); }); })
{
}

// Erasing recomputes this figure for a pending threat, so it has to give the same result as when
// the threat was added.
std::uint64_t client_state_t::threat_bytes(px_threat_t const& threat)
{
    // The threat, its map node, and its report's strings and fields; a
    // pending threat has no history yet.
    return sizeof(px_threat_t) + 64 + threat.report.SpaceUsedLong() + threat.owner_user.capacity();
}

void client_state_t::hold_op(px_threat_t const& threat)
{
    // Keyed by address and not counted: a second hold of the same threat changes nothing, and a
    // single release_op() ends it.
    if (held_ops_.count(&threat) != 0)
        return;
    // A stored threat comes with its history, each event with its report.
    std::uint64_t bytes = threat_bytes(threat);
    for (nb_event_t const& event : threat.history)
        bytes += sizeof(nb_event_t) + event.report.SpaceUsedLong();
    // The size is kept with the entry because the operation may add events to the history. Release
    // subtracts exactly what was added here, not the size the threat has by then.
    held_ops_.emplace(&threat, bytes);
    op_bytes_ += bytes;
}

void client_state_t::release_op(px_threat_t const& threat)
{
    auto const it = held_ops_.find(&threat);
    // A threat that was never held, or was already released, is ignored, so a second release does
    // not subtract twice.
    if (it == held_ops_.end())
        return;
    op_bytes_ -= std::min(op_bytes_, it->second);
    held_ops_.erase(it);
}

void client_state_t::erase_pending(std::map<std::int64_t, threat_ptr_t, std::greater<std::int64_t>>::iterator it)
{
    std::uint64_t const bytes = threat_bytes(*it->second);
    // The subtraction stops at 0. If a threat's report or owner changed while it was pending, its
    // size now could exceed what was added, and the unsigned total would wrap to a huge number.
    pending_bytes_ -= std::min(pending_bytes_, bytes);
    pending.erase(it);
}

void client_state_t::add_pending(threat_ptr_t const& threat)
{
    // An entry with the same id is taken out first, so that its bytes leave the total before the
    // new threat's are added.
    auto const present = pending.find(threat->threat_id);
    if (present != pending.end())
        erase_pending(present);
    pending[threat->threat_id] = threat;
    pending_bytes_ += threat_bytes(*threat);
    if (!threat->has_task)
        droppable.insert(threat->threat_id);
    // Runs after the insertion, so the newcomer counts too. With ids -1 to -4096 pending and no
    // scan task holding them, adding -4097 drops -1, the greatest id and so the first in both
    // containers. Once droppable is empty the loop stops, even above the limit, because only
    // threats held by scan tasks remain.
    while (pending.size() > max_pending && !droppable.empty()) {
        std::int64_t const oldest = *droppable.begin();
        droppable.erase(droppable.begin());
        auto const it = pending.find(oldest);
        // The two containers are searched separately, so an id left in droppable without a pending
        // threat is simply discarded and the loop goes on.
        if (it != pending.end())
            erase_pending(it);
    }
}

threat_ptr_t client_state_t::take_pending(std::int64_t threat_id)
{
    auto const it = pending.find(threat_id);
    if (it == pending.end())
        return nullptr;
    // The pointer is copied before the erase, which destroys the map's own reference.
    threat_ptr_t threat = it->second;
    erase_pending(it);
    droppable.erase(threat_id);
    return threat;
}

void client_state_t::put_back(threat_ptr_t const& threat)
{
    // The limit of add_pending() applies here as well: an old threat without a task that is put
    // back into a full set has the greatest id and may be the one dropped at once.
    threat->history.clear();
    add_pending(threat);
}

void client_state_t::release(px_threat_t const& threat, std::int64_t history_id)
{
    // Only temporary ids, which are negative, are released to the tracker. A stored threat has a
    // positive id and is passed over even when has_task is set.
    if (threat.has_task && threat.threat_id < 0)
        tracker.release(threat.task_id, threat.threat_id, history_id);
}

void client_state_t::track(px_op_places_t::place_ptr_t const& place)
{
    // Those answered are forgotten as the list grows: it stays within twice
    // the operations in flight.
    if (places_.size() >= 16 && places_.size() == places_.capacity())
        places_.erase(std::remove_if(places_.begin(), places_.end(),
                                     [](std::weak_ptr<px_op_places_t::place_t> const& p) { return p.expired(); }),
                      places_.end());
    places_.push_back(place);
}

void client_state_t::drop_ops()
{
    // Strong references are collected and the list emptied before the first drop(), so whatever a
    // drop sets off can call track() without invalidating a loop over places_.
    std::vector<px_op_places_t::place_ptr_t> held;
    for (auto const& p : places_)
        if (auto place = p.lock())
            held.push_back(std::move(place));
    places_.clear();
    for (auto const& place : held)
        place->drop();
}

// ---- Life

service_t::service_t(boost::asio::io_context& io, std::shared_ptr<px_threats_engine_t::delegate_t> delegate)
    : io_(io)
    , delegate_(std::move(delegate))
    , neutralizer_(io, delegate_.get())
    , store_(io, this)
    , authorizer_(io)
    , lookups_(px_task_queue_t::create(io))
{
}

service_t::~service_t() = default;

void service_t::start()
{
    // shared_from_this() needs an owning shared_ptr, which does not exist yet in the constructor;
    // hence the separate start(). The handler holds a weak reference because the service owns the
    // connection, and a strong one would keep the service alive through its own member.
    std::weak_ptr<service_t> self = shared_from_this();
    config_connection_ = delegate_->connect_config([self] {
        if (auto s = self.lock())
            if (!s->stopped_)
                s->store_.set_trace(nb_log_threshold <= NB_LOG_DEBUG);
    });
    request_database();
}

void service_t::shutdown()
{
    // Set before anything is stopped, so that callbacks set off by the steps below already find
    // the service stopped and do nothing.
    stopped_ = true;
    // Forwarded requests are forgotten unanswered.
    if (lorvik_)
        for (auto& p : lorvik_->pending)
            p.timer->cancel();
    lorvik_.reset();
    store_.stop();
    neutralizer_.stop();
    authorizer_.stop();
    // Never joined: an lstat may hang on a dead mount.
    lookups_->abandon();
    // The waiting answers may hold a strong reference to this service, as those made by
    // process_threat() do. Clearing them breaks that cycle; otherwise a lookup that never returns
    // would keep the service alive.
    lookups_waiting_.clear();
    // Without this the guard would keep the event loop running for lookups nobody waits for any
    // more.
    lookup_guard_.reset();
    turns_.clear();
    delegate_->stop();
    config_connection_.disconnect();
}

void service_t::later(std::function<void()> f)
{
    // Posting makes sure the caller has returned before `f` runs. The strong reference keeps the
    // service alive until then, and stopped_ is read when `f` is due, not when it is posted.
    boost::asio::post(io_, [self = shared_from_this(), f = std::move(f)] {
        if (!self->stopped_)
            f();
    });
}

// ---- Database

void service_t::request_database()
{
    std::weak_ptr<service_t> self = shared_from_this();
    delegate_->async_get_database(
        [self](std::string const& path, std::shared_ptr<px_threats_data_base_t> const& database) {
            auto s = self.lock();
            if (!s || s->stopped_)
                return;
            if (!database) {
                s->database_unavailable();
                return;
            }
            // no_database() goes by this path alone: from here on requests are let through to the
            // store, until on_database_error() empties it again.
            s->dbpath_ = path;
            s->store_.use_database(database);
            if (s->lorvik_)
                if (auto link = s->lorvik_->link.lock())
                    link->sync_threat_db(path);
        });
}

void service_t::database_unavailable()
{
    // Success here means requests may still wait for a database, so nothing that waits is failed.
    auto const refused = no_database();
    if (!refused)
        return;
    store_.fail_waiting(refused);
    // move_to() unlinks a client from the list being walked, so the clients are copied out first;
    // the shared pointers also keep them alive through the calls.
    std::vector<client_ptr_t> waiting;
    for (auto& c : lists_[px_client_list_t::subscribing])
        waiting.push_back(c.shared_from_this());
    // All are moved before any is told. A client that subscribes again from within its alarm would
    // otherwise still count as subscribing, and its request would be passed over.
    for (auto const& c : waiting)
        move_to(*c, px_client_list_t::connected);
    for (auto const& c : waiting)
        c->tell([&](client_t& d) { d.threats_alarm(refused); });
}

// The database broke: subscribers lose their subscription, awaited history
// ids count as acknowledged (they will never be notified), and a new
// database is asked for.
void service_t::on_database_error(boost::system::error_code const& ec)
{
    if (stopped_)
        return;
    std::vector<client_ptr_t> alarmed, all;
    for (px_client_list_t l :
         {px_client_list_t::connected, px_client_list_t::subscribing, px_client_list_t::subscribed})
        for (auto& c : lists_[l]) {
            all.push_back(c.shared_from_this());
            if (l != px_client_list_t::connected)
                alarmed.push_back(c.shared_from_this());
        }
    for (auto const& c : alarmed)
        move_to(*c, px_client_list_t::connected);
    for (auto const& c : alarmed)
        c->tell([&](client_t& d) { d.threats_alarm(ec); });
    for (auto const& c : all) {
        // The set is taken out before the tracker is called, so acknowledging cannot disturb the
        // loop. If the client acknowledges one of these ids later, acknowledge() finds it unknown
        // and ignores it.
        std::set<std::int64_t> const awaited = std::move(c->awaited);
        c->awaited.clear();
        for (std::int64_t h : awaited)
            c->tracker.acknowledge(h);
    }
    dbpath_.clear();
    request_database();
}

void service_t::on_stored_late(std::int64_t history_id)
{
    if (!stopped_)
        notify(history_id);
}

// ---- Clients

void service_t::move_to(client_state_t& client, px_client_list_t list)
{
    // A node must be out of its old list before it is pushed into another. The auto-unlink hook
    // needs no list for that, and does nothing for a client that is in none.
    client.hook.unlink();
    lists_[list].push_back(client);
    client.list_index = list;
}

void service_t::leave(client_state_t& client)
{
    client.hook.unlink();
    client.list_index = px_client_list_t::none;
}

void service_t::subscribe_to_threats(client_state_t& client)
{
    if (auto const refused = no_database()) {
        later([c = client.shared_from_this(), refused] { c->tell([&](client_t& d) { d.threats_alarm(refused); }); });
        return;
    }
    if (client.list_index == px_client_list_t::subscribing)
        return;
    // Read before the move, which makes the list non-empty. If A subscribes and B follows before
    // the answer, only A starts a query, and its one result answers both. A client already
    // subscribed goes through the same steps, and gets no notifications until the answer arrives.
    bool const first = lists_[px_client_list_t::subscribing].empty();
    move_to(client, px_client_list_t::subscribing);
    if (!first)
        return;
    std::weak_ptr<service_t> self = shared_from_this();
    // Every waiting client is answered, so that the next subscription asks
    // again: a failed query leaves them connected, with the alarm.
    store_.async_get_max_history_id([self](boost::system::error_code const& ec, std::int64_t history_id) {
        auto s = self.lock();
        if (!s || s->stopped_)
            return;
        // The list is read when the answer arrives, not when the query was made: late joiners are
        // included, and clients that have left or were already failed are not.
        std::vector<client_ptr_t> answered;
        for (auto& c : s->lists_[px_client_list_t::subscribing])
            answered.push_back(c.shared_from_this());
        for (auto const& c : answered)
            s->move_to(*c, ec ? px_client_list_t::connected : px_client_list_t::subscribed);
        for (auto const& c : answered)
            c->tell([&](client_t& d) {
                if (ec)
                    d.threats_alarm(ec);
                else
                    d.threats_subscribed(px_var_lib_file_now(s->dbpath_), history_id);
            });
    });
}

void service_t::notify(std::int64_t history_id)
{
    // Works on a copy, since a client may leave or change lists while it is being told.
    std::vector<client_ptr_t> clients;
    for (auto& c : lists_[px_client_list_t::subscribed])
        clients.push_back(c.shared_from_this());
    for (auto const& c : clients)
        c->tell([&](client_t& d) { d.threats_notification(history_id); });
}

void service_t::acknowledge(client_state_t& client, std::int64_t history_id)
{
    // Subscribers hear of a history id handed out in a sync response only once the requester
    // acknowledges it. With 41 awaited, the first acknowledgement erases it and notifies; a second
    // erases nothing and ends here.
    if (client.awaited.erase(history_id) == 0) {
        // Once per link: a client repeating the mistake does not fill the log.
        if (client.unexpected_acks++ == 0)
            NB_LOG(NB_LOG_WARNING, "Threats: Unexpected history_id received");
        return;
    }
    notify(history_id);
    client.tracker.acknowledge(history_id);
}

// ---- One threat

void service_t::log_report_lines(px_threat_t const& threat, qm::Application origin, std::int32_t pid) const
{
    std::string const who = "Threats: " + nb_enum_text<qm::Application>(origin) + "-" + std::to_string(pid) + ": ";
    for (auto const& line : px_report_lines(threat.report))
        nb_log(NB_LOG_NOTICE, who + line);
}

void service_t::process_threat(threat_ptr_t const& threat, qm::ThreatOp op, qm::Application origin,
                               std::int32_t pid, bool shell_trace, std::uint32_t uid, done_t done,
                               px_op_places_t::place_ptr_t const& place)
{
    // Ids of 0 or below belong to threats not stored yet; a stored threat's report is not logged
    // again for a further operation.
    if (threat->threat_id <= 0)
        log_report_lines(*threat, origin, pid);
    auto self = shared_from_this();
    async_prepare(threat, uid, [self, op, origin, pid, shell_trace, uid, done, place](
                                   boost::system::error_code const& ec, threat_ptr_t const& t) {
        if (ec) {
            done(ec, t);
            return;
        }
        // Counted before the detection is added. A new threat goes from 0 to at least 1 event and
        // so succeeds even if the operation adds none. A stored threat with 3 events that still
        // has 3 afterwards ends with EC_INVALID_OPERATION.
        std::size_t const before = t->history.size();
        if (t->history.empty()) {
            nb_event_t& e = t->add_event(static_cast<std::int32_t>(px_threat_event_t::detected));
            e.origin = origin;
            e.origin_pid = pid;
        }
        self->run_operation(t, op, origin, pid, shell_trace, uid, place,
                            [before, done](threat_ptr_t const& t, boost::system::error_code const& unrecorded) {
                                if (unrecorded)
                                    done(unrecorded, t);
                                else if (t->history.size() == before)
                                    done(qm::make_error_code(qm::EC_INVALID_OPERATION), t);
                                else
                                    done({}, t);
                            });
    });
}

// Owner, identity and digests: a registered threat knows only its dev and
// ino until here.
void service_t::async_prepare(threat_ptr_t const& threat, std::uint32_t uid, done_t done)
{
    // The change time serves as the mark of a completed lookup, since registration does not supply
    // it. A threat that already has one goes straight to its digests.
    if (!threat->stat.has_ctime())
        look_up_owner(threat, uid, std::move(done));
    else
        compute_hashes(threat, uid, std::move(done));
}

void service_t::look_up_owner(threat_ptr_t const& threat, std::uint32_t uid, done_t done)
{
    // The worker holds neither the threat nor the answer, only what it needs
    // to look: one left behind at shutdown keeps nothing of the engine alive.
    std::uint64_t const id = next_lookup_++;
    // Entered before the work is queued, so the answer finds its entry by number.
    lookups_waiting_.emplace(id, lookup_t{threat, uid, std::move(done)});
    // The loop does not count work on another thread, and could run out of handlers and return
    // before the answer is posted. One guard serves all lookups under way.
    if (!lookup_guard_)
        lookup_guard_.emplace(io_.get_executor());
    std::weak_ptr<service_t> self = shared_from_this();
    std::weak_ptr<px_task_queue_t> queue = lookups_;
    try {
        // The path is copied and the delegate shared, because the worker may still be running
        // after the service is gone.
        lookups_->enqueue([self, queue, id, delegate = delegate_, path = threat->report.object()] {
            qm::FileStat stat;
            std::string user, text;
            boost::system::error_code ec;
            try {
                delegate->get_owner(boost::filesystem::path(path), stat, user);
            } catch (boost::system::system_error const& e) {
                ec = e.code();
                text = nb_exception_text(e);
            }
            // Runs nothing once the queue has been abandoned.
            if (auto q = queue.lock())
                q->post([self, id, ec, text, stat, user]() mutable {
                    if (auto s = self.lock())
                        s->owner_looked_up(id, ec, text, std::move(stat), std::move(user));
                });
        });
    } catch (...) {
        // Nothing was queued, so no answer will come: the entry and, if it was the last, the guard
        // are withdrawn before the caller gets the exception.
        lookups_waiting_.erase(id);
        if (lookups_waiting_.empty())
            lookup_guard_.reset();
        throw;
    }
}

void service_t::owner_looked_up(std::uint64_t id, boost::system::error_code const& ec, std::string const& text,
                                qm::FileStat&& stat, std::string&& user)
{
    auto const i = lookups_waiting_.find(id);
    if (i == lookups_waiting_.end())
        return;
    // The entry is moved out and erased before the answer is passed on, because that may start
    // another lookup and change the map.
    lookup_t const lookup = std::move(i->second);
    lookups_waiting_.erase(i);
    if (lookups_waiting_.empty())
        lookup_guard_.reset();
    if (!stopped_)
        owner_found(lookup.threat, lookup.uid, ec, text, std::move(stat), std::move(user), lookup.done);
}

void service_t::owner_found(threat_ptr_t const& threat, std::uint32_t uid, boost::system::error_code const& ec,
                            std::string const& text, qm::FileStat&& stat, std::string&& user, done_t const& done)
{
    if (ec) {
        // A file that no longer exists is reported to the requester but not logged.
        if (ec != boost::system::errc::no_such_file_or_directory)
            nb_log(NB_LOG_WARNING, "Threats: " + text);
        done(ec, threat);
        return;
    }
    // The path must still name the file that was registered. If inode 500 was registered and the
    // lookup finds 612, the file was replaced, and acting on it would hit the wrong one. The
    // threat's stat is left as it was, so a later attempt looks again.
    if (!threat->report.boot() && (stat.dev() != threat->stat.dev() || stat.ino() != threat->stat.ino())) {
        done(qm::make_error_code(qm::EC_FILE_WAS_CHANGED), threat);
        return;
    }
    threat->stat = std::move(stat);
    threat->owner_user = std::move(user);
    compute_hashes(threat, uid, done);
}

// Digests of a file whose digests are not both known yet; a boot record has
// none.
void service_t::compute_hashes(threat_ptr_t const& threat, std::uint32_t uid, done_t done)
{
    // Both digests must be present to skip the work; with only one known, both are computed again.
    // The answer is posted so that `done` never runs inside the caller.
    if (threat->report.boot() || (!threat->sha1.empty() && !threat->sha256.empty())) {
        later([done, threat] { done({}, threat); });
        return;
    }
    std::weak_ptr<service_t> self = shared_from_this();
    delegate_->async_compute_hashes(threat, uid, [self, threat, done](boost::system::error_code const& ec,
                                                                 px_hash_set_t const& hashes) {
        auto s = self.lock();
        if (!s || s->stopped_)
            return;
        // On an error the digests stay as they were, and the error goes on to `done`.
        if (!ec) {
            threat->sha1 = hashes.sha1;
            threat->sha256 = hashes.sha256;
        }
        done(ec, threat);
    });
}

void service_t::store_threat(threat_ptr_t const& threat, stored_t done)
{
    std::weak_ptr<service_t> self = shared_from_this();
    // The path is taken now, for the log lines: the threat is shared and its current path may
    // differ by the time the store answers.
    auto stored = [self, done, path = threat->current_path()](boost::system::error_code const& ec,
                                                              std::int64_t history_id) {
        auto s = self.lock();
        if (!s || s->stopped_)
            return;
        // One held by another's lock is kept and written once the lock goes;
        // the store says the lock once.
        if (px_sqlite_held(ec))
            NB_LOG(NB_LOG_DEBUG, "Threats: Record kept until the lock goes: " + nb_log_quoted(path));
        else if (ec)
            NB_LOG(NB_LOG_ERROR, "Threats: Record not written: " + ec.message() + ": " + nb_log_quoted(path));
        // The requester gets every outcome, a held record included; the history id of one written
        // later arrives through on_stored_late().
        done(ec, history_id);
    };
    // No database is to be had for now: the record waits for none.
    if (auto const refused = no_database())
        later([stored, refused] { stored(refused, 0); });
    else
        store_.async_store(threat, stored);
}

} // namespace px_threats
