// The quarantine service: startup, the database, clients, subscriptions and
// discovery.
#include "quarantine/px_quarantine_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_handed_dir.h"
#include "core/px_wait_limit.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_identity.h"
#include "framework/nb_log.h"
#include "scan/px_known_qdirs.h"
#include "threats/px_sqlite.h"

using px_quarantine::client_t;
using px_quarantine::service_t;

namespace {

// The most entry ids in one QUARANTINE_NOTIFICATION (about 4 MiB).
std::size_t const notification_ids = 65536;

// How long a discovery waits for clients' discovery handlers at most: each
// handler gives a request up after the wait limit, and that counts as its
// answer, so this is only a backstop beyond it.
std::chrono::milliseconds discovery_time_limit()
{
    return std::chrono::milliseconds(2 * px_wait_limit().count() + 5000);
}

}  // namespace

void service_t::startup()
{
    std::weak_ptr<service_t> weak = shared_from_this();
    quarantine_ = delegate_->create_quarantine(
        [weak](std::shared_ptr<qm::QEntry> const& entry) {
            if (auto self = weak.lock())
                self->on_new_entry(entry);
        },
        [weak](std::string const& qdir, record_done_t const& done) {
            if (auto self = weak.lock())
                self->record_qdir(qdir, done);
        },
        thread_.queue());
    config_connection_ = delegate_->connect_config([weak] {
        auto self = weak.lock();
        if (!self || self->stopping_)
            return;
        bool const trace = nb_log_threshold <= NB_LOG_DEBUG;
        self->thread_.post([trace](px_quarantine_cache_t& cache) { cache.set_trace(trace); },
                           [](boost::system::error_code const&) {});
    });
    // Walks wait for the recorded qdirs to be noted while the first
    // request is under way (or dropped unrun).
    request_data_base(std::make_shared<px_qdirs_pass_t>());
}

void service_t::stop()
{
    stopping_ = true;
    discovery_waits_.clear();
    lorvik_.stop();
    relay_.stop();
    thread_.stop();
    config_connection_.disconnect();
    quarantine_.reset();
    delegate_->stop();
}

void service_t::request_data_base(std::shared_ptr<px_qdirs_pass_t> const& pass)
{
    auto actor = std::make_shared<discovery_actor_t>(quarantine_);
    if (!delegate_->has_discovery_handlers())
        return thread_.request_data_base(
            [actor, pass](px_quarantine_cache_t& cache) { cache.initial_discovery(*actor); });
    std::weak_ptr<service_t> const weak = shared_from_this();
    auto const worker = thread_.worker();
    thread_.request_data_base([weak, worker, actor, pass](px_quarantine_cache_t& cache) {
        if (!cache.new_database()) {
            cache.note_recorded_quarantines(*actor);
            return;
        }
        actor->paths = cache.discovery_paths({}, *actor);
        worker->post_to_loop([weak, actor] {
            auto self = weak.lock();
            if (!self || self->stopping_)
                return;
            // Tasks queued meanwhile (a subscription after the failure that
            // asked for this database) ran over the index as it was: what
            // the visit adds is announced, as a client's discovery does.
            self->ask_discovery_handlers({}, actor, [self, actor] {
                std::weak_ptr<service_t> const weak = self;
                self->thread_.post_single(
                    [actor](px_quarantine_cache_t& cache) {
                        try {
                            cache.discover(actor->paths, *actor);
                        } catch (boost::system::system_error const& e) {
                            NB_LOG(NB_LOG_WARNING, std::string("Quarantine: ") + nb_exception_text(e));
                        }
                    },
                    [weak, actor](boost::system::error_code const& ec) {
                        auto self = weak.lock();
                        if (self && !self->stopping_ && !ec)
                            self->report(*actor);
                    });
            });
        });
    });
}

void service_t::answer_later(std::shared_ptr<client_state_t> const& state, std::function<void(client_t&)> answer)
{
    std::weak_ptr<service_t> const weak = shared_from_this();
    boost::asio::post(io_, [weak, state, answer = std::move(answer)] {
        auto self = weak.lock();
        if (!self || self->stopping_)
            return;
        if (auto client = state->client.lock())
            answer(*client);
    });
}

void service_t::on_quarantine_db_request(
    std::shared_ptr<px_quarantine_thread_t::database_promise_t> const& promise)
{
    std::weak_ptr<service_t> weak = shared_from_this();
    delegate_->async_get_database(
        [weak, promise](std::string const& path, std::shared_ptr<px_quarantine_data_base_t> const& database) {
            auto self = weak.lock();
            if (self && !self->stopping_) {
                self->database_path_ = path;
                self->database_records_ = std::make_unique<px_lifetime_t>();
                self->lorvik_.database_opened(path);
            }
            promise->set_value(database);
        });
}

void service_t::on_database_error(boost::system::error_code const& ec)
{
    if (stopping_)
        return;
    while (!lists_[px_client_list_t::subscribed].empty()) {
        client_state_t& state = *lists_[px_client_list_t::subscribed].front();
        move_to(state, px_client_list_t::connected);
        if (auto client = state.client.lock())
            client->quarantine_alarm(ec);
    }
    database_path_.clear();
    database_records_.reset();
    request_data_base();
}

void service_t::move_to(client_state_t& state, px_client_list_t list)
{
    auto const subscribed = px_client_list_t::subscribed;
    if (state.list == subscribed && list != subscribed)
        relay_.leave(&state);
    else if (state.list != subscribed && list == subscribed)
        relay_.join(&state, state.client);
    if (state.list != px_client_list_t::none) {
        auto& from = lists_[state.list];
        from.erase(std::find(from.begin(), from.end(), &state));
    }
    state.list = list;
    if (list != px_client_list_t::none)
        lists_[list].push_back(&state);
}

// A synchronisation may change every entry of a big quarantine: the ids go
// out in messages of at most notification_ids each, far below the frame
// limit of a link.
void service_t::notify_subscribers(std::vector<px::QEntryId> const& ids)
{
    // A client may leave while it is told: go through a copy.
    std::vector<std::weak_ptr<client_t>> clients;
    for (client_state_t const* state : lists_[px_client_list_t::subscribed])
        clients.push_back(state->client);
    auto tell = [&clients](std::vector<px::QEntryId> const& part) {
        for (auto const& weak : clients)
            if (auto client = weak.lock())
                client->quarantine_notification(part);
    };
    if (ids.size() <= notification_ids)
        return tell(ids);
    for (std::size_t first = 0; first < ids.size(); first += notification_ids)
        tell(std::vector<px::QEntryId>(ids.begin() + first,
                                       ids.begin() + std::min(ids.size(), first + notification_ids)));
}

void service_t::report(actor_t const& actor)
{
    if (!actor.changed.empty())
        notify_subscribers(actor.changed);
    for (auto const& path : actor.removed)
        on_quarantine_removed(path);
}

void service_t::on_new_entry(std::shared_ptr<qm::QEntry> const& entry)
{
    if (stopping_)
        return;
    auto actor = std::make_shared<actor_t>(quarantine_);
    auto self = shared_from_this();
    // A failed entry may have found its directory gone: that is looked at
    // whatever the result. Its rows were not committed: nobody is told. One
    // held by another's lock is tried again a second later, until the lock
    // goes (the worker says the lock once).
    thread_.post([actor, entry](px_quarantine_cache_t& cache) { cache.quarantine(*entry, *actor); },
                 [self, actor, entry](boost::system::error_code const& ec) {
                     if (self->stopping_)
                         return;
                     if (!ec)
                         return self->report(*actor);
                     for (auto const& path : actor->removed)
                         self->on_quarantine_removed(path);
                     if (px_sqlite_held(ec)) {
                         auto const retry = std::make_shared<boost::asio::steady_timer>(self->io_);
                         retry->expires_after(std::chrono::seconds(1));
                         retry->async_wait([self, entry, retry](boost::system::error_code const& waited) {
                             if (!waited)
                                 self->on_new_entry(entry);
                         });
                     }
                 });
}

void service_t::record_qdir(std::string const& qdir, record_done_t const& done)
{
    if (stopping_)
        return;  // `done` goes unanswered: the mover sees a broken promise
    if (!database_records_)
        return done(qm::make_error_code(qm::EC_NOT_READY), px_lifetime_t::guard_t());  // no database (yet)
    // The database in use when asked: a row that went to a later one is
    // recorded again next time, which does no harm.
    px_lifetime_t::guard_t const valid = database_records_->guard();
    thread_.post([qdir](px_quarantine_cache_t& cache) { cache.remember_quarantine(qdir); },
                 [done, valid](boost::system::error_code const& ec) {
                     done(ec, ec ? px_lifetime_t::guard_t() : valid);
                 });
}

void service_t::on_quarantine_removed(std::string const& path)
{
    auto actor = std::make_shared<actor_t>(quarantine_);
    auto self = shared_from_this();
    thread_.post([actor, path](px_quarantine_cache_t& cache) { cache.quarantine_removed(path, *actor); },
                 [self, actor](boost::system::error_code const& ec) {
                     if (!self->stopping_ && !ec)
                         self->report(*actor);
                 });
}

// Each client holds at most one subscription in the cache: subscribing again
// keeps it, unsubscribing without one is refused, leaving gives it back.
// The three run as tasks of their own, so they take effect in the order the
// client sent them: a batched task could join a batch queued before the
// subscription and overtake it.
void service_t::subscribe_to_quarantine(std::shared_ptr<client_state_t> const& state)
{
    if (auto const refused = no_database())
        return answer_later(state, [refused](client_t& c) { c.quarantine_alarm(refused); });
    auto actor = std::make_shared<actor_t>(quarantine_);
    auto self = shared_from_this();
    std::weak_ptr<service_t> const weak = self;
    auto const worker = thread_.worker();
    auto held = state->subscription;
    thread_.post_single(
        [weak, worker, actor, held, state](px_quarantine_cache_t& cache) {
            bool const again = worker->holds(*held);
            cache.subscribe(*actor);
            if (again)
                cache.unsubscribe();
            worker->set_held(*held, true);
            if (actor->sync_wanted)
                actor->synced = lorvik_sync_db(worker, weak, state, boost::none, actor->changed);
        },
        [self, actor, state](boost::system::error_code const& ec) {
            auto client = state->client.lock();
            if (self->stopping_ || !client)
                return;
            if (ec)
                return client->quarantine_alarm(ec);
            if (actor->synced)
                return;
            if (!actor->changed.empty())
                self->notify_subscribers(actor->changed);
            self->move_to(*state, px_client_list_t::subscribed);
            client->quarantine_subscribed(px_var_lib_file_now(self->database_path_));
        });
}

void service_t::unsubscribe_from_quarantine(std::shared_ptr<client_state_t> const& state)
{
    // No cache holds a subscription now, nor will the next database's.
    if (auto const refused = no_database()) {
        move_to(*state, px_client_list_t::connected);
        return answer_later(state, [refused](client_t& c) { c.quarantine_alarm(refused); });
    }
    auto self = shared_from_this();
    auto const worker = thread_.worker();
    auto held = state->subscription;
    thread_.post_single(
        [worker, held](px_quarantine_cache_t& cache) {
            if (!worker->holds(*held))
                throw boost::system::system_error(qm::make_error_code(qm::EC_PROTOCOL_VIOLATION), "unsubscribe");
            worker->set_held(*held, false);
            cache.unsubscribe();
        },
        [self, state](boost::system::error_code const& ec) {
            auto client = state->client.lock();
            if (self->stopping_ || !client)
                return;
            if (!ec)
                self->move_to(*state, px_client_list_t::connected);
            client->quarantine_alarm(ec);
        });
}

void service_t::remove_client(std::shared_ptr<client_state_t> const& state)
{
    // Without a database no cache holds the subscription, and none will:
    // nothing waits behind the database request for every departure.
    if (!stopping_ && !no_database()) {
        auto const worker = thread_.worker();
        auto held = state->subscription;
        // Also gives back a subscription still on its way.
        thread_.post_single(
            [worker, held](px_quarantine_cache_t& cache) {
                if (!worker->holds(*held))
                    return;
                worker->set_held(*held, false);
                cache.unsubscribe();
            },
            [](boost::system::error_code const&) {});
    }
    move_to(*state, px_client_list_t::none);
    state->client.reset();
}

namespace {

// The roots a user may reach, as the kernel decides for it: a directory
// below one it cannot search is not looked into for it. Relative ones stay,
// for the discovery to refuse.
std::vector<std::string> reachable_roots(std::vector<std::string> const& roots, std::uint32_t uid)
{
    if (uid == 0)
        return roots;
    nb_fs_identity_t const identity(uid);
    nb_fs_identity_scope_t const as(&identity);
    std::vector<std::string> reachable;
    for (auto const& root : roots) {
        struct stat st;
        if (root.empty() || root[0] != '/' || ::stat(root.c_str(), &st) == 0)
            reachable.push_back(root);
    }
    return reachable;
}

}  // namespace

void service_t::discovery_quarantine_request(std::shared_ptr<client_state_t> const& state,
                                             std::vector<std::string> const& roots,
                                             std::uint32_t uid)
{
    if (auto const refused = no_database())
        return answer_later(state, [refused](client_t& c) { c.discovery_quarantine_response(refused, {}); });
    auto actor = std::make_shared<discovery_actor_t>(quarantine_);
    auto self = shared_from_this();
    std::weak_ptr<service_t> const weak = self;
    auto const worker = thread_.worker();
    // The directories looked at, and the storage monitor asked to
    // synchronise when one of them is its own.
    auto discover = [weak, worker, actor, state](px_quarantine_cache_t& cache) {
        cache.discover(actor->paths, *actor);
        if (actor->sync_wanted)
            actor->synced = lorvik_sync_db(worker, weak, state, actor->found, actor->changed);
    };
    auto answer = [self, actor, state](boost::system::error_code const& ec) {
        if (self->stopping_)
            return;
        self->report(*actor);
        if (actor->synced)
            return;
        if (auto client = state->client.lock())
            client->discovery_quarantine_response(ec, ec ? std::vector<std::string>() : actor->found);
    };
    bool const ask = delegate_->has_discovery_handlers();
    thread_.post_single(
        [actor, roots, uid, ask, discover](px_quarantine_cache_t& cache) {
            std::vector<std::string> const reachable = reachable_roots(roots, uid);
            // No roots means every quarantine: a user that reaches none of
            // its own finds nothing.
            if (reachable.empty() && !roots.empty())
                return;
            actor->paths = cache.discovery_paths(reachable, *actor);
            actor->ask = ask;
            if (!ask)
                discover(cache);
        },
        [self, actor, roots, discover, answer](boost::system::error_code const& ec) {
            if (self->stopping_)
                return;
            if (ec || !actor->ask)
                return answer(ec);
            // The quarantine thread goes on meanwhile; the directories are
            // looked at in a task of their own once the handlers answered.
            self->ask_discovery_handlers(roots, actor, [self, discover, answer] {
                self->thread_.post_single(discover, answer);
            });
        });
}

void service_t::ask_discovery_handlers(std::vector<std::string> const& roots,
                                       std::shared_ptr<discovery_actor_t> const& actor,
                                       std::function<void()> const& then)
{
    if (stopping_)
        return;
    auto const wait = std::make_shared<discovery_wait_t>(io_);
    discovery_waits_.insert(wait);
    std::weak_ptr<service_t> const weak = shared_from_this();
    std::weak_ptr<discovery_wait_t> const weak_wait = wait;
    // The first of the answers and the time limit goes on; the wait is
    // done with then.
    auto done = [weak, weak_wait]() -> std::shared_ptr<service_t> {
        auto self = weak.lock();
        auto wait = weak_wait.lock();
        if (!self || !wait || self->stopping_)
            return nullptr;
        self->discovery_waits_.erase(wait);
        return self;
    };
    wait->timer.expires_after(discovery_time_limit());
    wait->timer.async_wait([done, then](boost::system::error_code const& ec) {
        if (ec)
            return;
        if (!done())
            return;
        NB_LOG(NB_LOG_WARNING, "Quarantine: Discovery: no answer of the discovery handlers in time");
        then();
    });
    delegate_->async_handle_discovery(roots, actor->paths, [done, actor, then](std::vector<std::string> found) {
        if (!done())
            return;
        for (auto& path : found)
            actor->paths.push_back(std::move(path));
        then();
    });
}
