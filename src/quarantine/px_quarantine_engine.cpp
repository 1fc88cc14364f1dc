// The quarantine service. Bookkeeping (clients, subscriptions, the database
// path) lives on the event loop; the cache, the database and the directories
// are worked on the quarantine thread, one task at a time: cache work that
// may share a transaction runs in batches (one transaction, completions after
// the COMMIT), subscriptions and discoveries as tasks of their own. The
// quarantine thread reaches the event loop only through the task queue's
// post(), so the event loop never waits for it.
#include "quarantine/px_quarantine_engine.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/optional.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/future.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "core/px_lock_table.h"
#include "core/px_wait_limit.h"
#include "quarantine/px_quarantine_cache.h"
#include "quarantine/px_quarantine_lorvik.h"
#include "quarantine/px_quarantine_thread.h"

namespace {

using client_t = px_quarantine_connection_t::delegate_t;

// The most entry ids in one QUARANTINE_NOTIFICATION (about 4 MiB).
std::size_t const notification_ids = 65536;

// How long the quarantine thread waits for clients' discovery handlers, and
// for the configuration daemon's word on a token.
auto const discovery_time_limit = std::chrono::seconds(60);
auto const token_time_limit = std::chrono::seconds(60);

// One client connection's place in the service. Event loop only.
struct client_state_t
{
    std::weak_ptr<client_t> client;
    int list = -1;  // -1 none, 0 connected, 1 subscribed
    std::shared_ptr<px_quarantine_thread_t::held_t> subscription = std::make_shared<px_quarantine_thread_t::held_t>();
};

// Reports of one piece of cache work, read by its completion after the
// function has finished on the quarantine thread.
class actor_t : public px_quarantine_cache_t::delegate_t
{
public:
    explicit actor_t(px_quarantine_engine_t::quarantine_t& quarantine) : quarantine_(quarantine) {}

    qm::FileStat select_qdir(std::string const& path) override { return quarantine_.select_qdir(path); }
    std::shared_ptr<qm::QEntry> read_entry(std::string const& id) override { return quarantine_.read_entry(id); }
    std::vector<std::string> list_uuids() override { return quarantine_.list_uuids(); }
    void home_quarantines(std::vector<std::string>& paths) override { quarantine_.home_quarantines(paths); }
    void volume_quarantines(std::vector<std::string>& paths) override { quarantine_.volume_quarantines(paths); }
    bool is_lorvik_quarantine() override { return quarantine_.is_lorvik_quarantine(); }
    std::string canonical(std::string const& path) override { return quarantine_.canonical(path); }
    void entry_changed(px::QEntryId const& id) override { changed.push_back(id); }
    void quarantine_found(std::string const& path) override { found.push_back(path); }
    void quarantine_removed(std::string const& path) override { removed.push_back(path); }
    void lorvik_sync_wanted() override { sync_wanted = true; }

    std::vector<px::QEntryId> changed;
    std::vector<std::string> found;
    std::vector<std::string> removed;
    // The storage monitor is to synchronise the database before the answer;
    // it was asked to, and has answered the requester itself.
    bool sync_wanted = false;
    bool synced = false;

private:
    px_quarantine_engine_t::quarantine_t& quarantine_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The service

class px_quarantine_engine_t::impl_t : public px_quarantine_thread_t::delegate_t,
                                       public std::enable_shared_from_this<impl_t>
{
public:
    impl_t(boost::asio::io_context& io, std::shared_ptr<px_quarantine_engine_t::delegate_t> delegate)
        : io_(io), thread_(io, *this), delegate_(std::move(delegate)), lorvik_(io)
    {
    }

    void startup();
    void stop();

    void add_client(std::shared_ptr<client_state_t> const& state) { move_to(*state, 0); }
    void remove_client(std::shared_ptr<client_state_t> const& state);
    void subscribe_to_quarantine(std::shared_ptr<client_state_t> const& state);
    void unsubscribe_from_quarantine(std::shared_ptr<client_state_t> const& state);
    void discovery_quarantine_request(std::shared_ptr<client_state_t> const& state,
                                      std::vector<std::string> const& roots);

    // Quarantine thread: the directories clients' discovery handlers add.
    void find_additional_quarantines(std::vector<std::string> const& roots, std::vector<std::string>& paths);

    // Entry operations and locks; `owner` is the client's connection.
    void quarantine_op_request(std::shared_ptr<client_state_t> const& state, std::uint32_t serial,
                               qm::QEntryAction action, std::int64_t file_id, std::string const& restore_path,
                               std::string const& token, std::uint32_t uid);
    void quarantine_lock_request(std::shared_ptr<client_state_t> const& state, void const* owner,
                                 std::uint32_t serial, std::int64_t file_id);
    void quarantine_unlock(void const* owner, std::int64_t file_id) { locks_.unlock(owner, file_id); }
    // The client left: its locks go, the operations waiting for them start.
    void release_locks(void const* owner);
    // Quarantine thread: whether the configuration daemon knows the token.
    bool check_token(std::string const& token);

    // The storage monitor (px_quarantine_lorvik_t), for its connection.
    std::shared_ptr<px_quarantine_lorvik_t::state_t> attach_lorvik(
        std::weak_ptr<px_quarantine_lorvik_t::link_t> const& link);
    px_quarantine_lorvik_t& lorvik() { return lorvik_; }
    void lorvik_notification(px_quarantine_lorvik_t::state_t const& state, std::vector<px::QEntryId> const& ids);
    // Quarantine thread: an entry operation forwarded to the monitor, or
    // its failure thrown.
    void lorvik_op_request(std::shared_ptr<client_state_t> const& state, std::uint32_t serial,
                           qm::QEntryAction action, std::int64_t file_id, std::string const& restore_path);

    boost::asio::io_context& io() { return io_; }

private:
    void on_database_error(boost::system::error_code const& ec) override;
    void on_quarantine_db_request(
        std::shared_ptr<px_quarantine_thread_t::database_promise_t> const& promise) override;

    void request_data_base();
    void on_new_entry(std::shared_ptr<qm::QEntry> const& entry);
    void on_quarantine_removed(std::string const& path);
    // Notifies the changed entries and looks again at the directories the
    // actor found gone.
    void report(actor_t const& actor);
    void notify_subscribers(std::vector<px::QEntryId> const& ids);
    void move_to(client_state_t& state, int list);
    // Quarantine thread: has the storage monitor synchronise the database
    // before `state` is answered (a subscription, or a discovery with the
    // directories it found), the entries changed so far notified first.
    // False when no monitor is connected; true once the requester has been
    // answered: by the monitor, a failure of its link or the time limit.
    bool lorvik_sync_db(std::shared_ptr<client_state_t> const& state,
                        boost::optional<std::vector<std::string>> const& found, std::vector<px::QEntryId>& changed);
    void answer_synced(client_state_t& state, boost::optional<std::vector<std::string>> const& found,
                       boost::system::error_code const& ec);

    // A discovery's reports, with the directories that clients' discovery
    // handlers add below its roots.
    class discovery_actor_t : public actor_t
    {
    public:
        discovery_actor_t(impl_t& service, std::vector<std::string> roots)
            : actor_t(*service.quarantine_), service_(service), roots_(std::move(roots))
        {
        }
        void find_additional_quarantines(std::vector<std::string>& paths) override
        {
            service_.find_additional_quarantines(roots_, paths);
        }

    private:
        impl_t& service_;
        std::vector<std::string> roots_;
    };

    boost::asio::io_context& io_;
    std::string database_path_;
    std::vector<client_state_t*> lists_[2];  // connected, subscribed; in order of arrival
    px_quarantine_thread_t thread_;
    std::shared_ptr<px_quarantine_engine_t::delegate_t> delegate_;
    std::unique_ptr<px_quarantine_engine_t::quarantine_t> quarantine_;
    boost::signals2::scoped_connection config_connection_;
    // Locked file ids with the operations waiting for them.
    px_lock_table_t locks_;
    px_quarantine_lorvik_t lorvik_;
    bool stopping_ = false;
};

void px_quarantine_engine_t::impl_t::startup()
{
    std::weak_ptr<impl_t> weak = shared_from_this();
    quarantine_ = delegate_->create_quarantine([weak](std::shared_ptr<qm::QEntry> const& entry) {
        if (auto self = weak.lock())
            self->on_new_entry(entry);
    });
    config_connection_ = delegate_->connect_config([weak] {
        auto self = weak.lock();
        if (!self || self->stopping_)
            return;
        bool const trace = nb_log_threshold <= NB_LOG_DEBUG;
        self->thread_.post([trace](px_quarantine_cache_t& cache) { cache.set_trace(trace); },
                           [](boost::system::error_code const&) {});
    });
    request_data_base();
}

void px_quarantine_engine_t::impl_t::stop()
{
    stopping_ = true;
    lorvik_.stop();
    thread_.stop();
    config_connection_.disconnect();
    quarantine_.reset();
    delegate_->stop();
}

void px_quarantine_engine_t::impl_t::request_data_base()
{
    auto actor = std::make_shared<discovery_actor_t>(*this, std::vector<std::string>());
    thread_.request_data_base([actor](px_quarantine_cache_t& cache) { cache.initial_discovery(*actor); });
}

void px_quarantine_engine_t::impl_t::on_quarantine_db_request(
    std::shared_ptr<px_quarantine_thread_t::database_promise_t> const& promise)
{
    std::weak_ptr<impl_t> weak = shared_from_this();
    delegate_->async_get_database(
        [weak, promise](std::string const& path, std::shared_ptr<px_quarantine_data_base_t> const& database) {
            auto self = weak.lock();
            if (self && !self->stopping_) {
                self->database_path_ = path;
                self->lorvik_.database_opened(path);
            }
            promise->set_value(database);
        });
}

void px_quarantine_engine_t::impl_t::on_database_error(boost::system::error_code const& ec)
{
    if (stopping_)
        return;
    while (!lists_[1].empty()) {
        client_state_t& state = *lists_[1].front();
        move_to(state, 0);
        if (auto client = state.client.lock())
            client->quarantine_alarm(ec);
    }
    database_path_.clear();
    request_data_base();
}

void px_quarantine_engine_t::impl_t::move_to(client_state_t& state, int list)
{
    if (state.list >= 0) {
        auto& from = lists_[state.list];
        from.erase(std::find(from.begin(), from.end(), &state));
    }
    state.list = list;
    if (list >= 0)
        lists_[list].push_back(&state);
}

// A synchronisation may change every entry of a big quarantine: the ids go
// out in messages of at most notification_ids each, far below the frame
// limit of a link.
void px_quarantine_engine_t::impl_t::notify_subscribers(std::vector<px::QEntryId> const& ids)
{
    // A client may leave while it is told: go through a copy.
    std::vector<std::weak_ptr<client_t>> clients;
    for (client_state_t const* state : lists_[1])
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

void px_quarantine_engine_t::impl_t::report(actor_t const& actor)
{
    if (!actor.changed.empty())
        notify_subscribers(actor.changed);
    for (auto const& path : actor.removed)
        on_quarantine_removed(path);
}

void px_quarantine_engine_t::impl_t::on_new_entry(std::shared_ptr<qm::QEntry> const& entry)
{
    if (stopping_)
        return;
    auto actor = std::make_shared<actor_t>(*quarantine_);
    auto self = shared_from_this();
    thread_.post([actor, entry](px_quarantine_cache_t& cache) { cache.quarantine(*entry, *actor); },
                 [self, actor](boost::system::error_code const& ec) {
                     if (!self->stopping_ && !ec)
                         self->report(*actor);
                 });
}

void px_quarantine_engine_t::impl_t::on_quarantine_removed(std::string const& path)
{
    auto actor = std::make_shared<actor_t>(*quarantine_);
    auto self = shared_from_this();
    thread_.post([actor, path](px_quarantine_cache_t& cache) { cache.quarantine_removed(path, *actor); },
                 [self, actor](boost::system::error_code const& ec) {
                     if (!self->stopping_ && !ec)
                         self->report(*actor);
                 });
}

// Each client holds at most one subscription in the cache: subscribing again
// keeps it, unsubscribing without one is refused, leaving gives it back.
void px_quarantine_engine_t::impl_t::subscribe_to_quarantine(std::shared_ptr<client_state_t> const& state)
{
    auto actor = std::make_shared<actor_t>(*quarantine_);
    auto self = shared_from_this();
    auto held = state->subscription;
    thread_.post_single(
        [self, actor, held, state](px_quarantine_cache_t& cache) {
            bool const again = self->thread_.holds(*held);
            cache.subscribe(*actor);
            if (again)
                cache.unsubscribe();
            self->thread_.set_held(*held, true);
            if (actor->sync_wanted)
                actor->synced = self->lorvik_sync_db(state, boost::none, actor->changed);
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
            self->move_to(*state, 1);
            client->quarantine_subscribed(self->database_path_);
        });
}

void px_quarantine_engine_t::impl_t::unsubscribe_from_quarantine(std::shared_ptr<client_state_t> const& state)
{
    auto self = shared_from_this();
    auto held = state->subscription;
    thread_.post(
        [self, held](px_quarantine_cache_t& cache) {
            if (!self->thread_.holds(*held))
                throw boost::system::system_error(qm::make_error_code(qm::EC_PROTOCOL_VIOLATION), "unsubscribe");
            self->thread_.set_held(*held, false);
            cache.unsubscribe();
        },
        [self, state](boost::system::error_code const& ec) {
            auto client = state->client.lock();
            if (self->stopping_ || !client)
                return;
            if (!ec)
                self->move_to(*state, 0);
            client->quarantine_alarm(ec);
        });
}

void px_quarantine_engine_t::impl_t::remove_client(std::shared_ptr<client_state_t> const& state)
{
    if (!stopping_) {
        auto self = shared_from_this();
        auto held = state->subscription;
        // Also gives back a subscription still on its way.
        thread_.post(
            [self, held](px_quarantine_cache_t& cache) {
                if (!self->thread_.holds(*held))
                    return;
                self->thread_.set_held(*held, false);
                cache.unsubscribe();
            },
            [](boost::system::error_code const&) {});
    }
    move_to(*state, -1);
    state->client.reset();
}

void px_quarantine_engine_t::impl_t::discovery_quarantine_request(std::shared_ptr<client_state_t> const& state,
                                                                  std::vector<std::string> const& roots)
{
    auto actor = std::make_shared<discovery_actor_t>(*this, roots);
    auto self = shared_from_this();
    thread_.post_single([self, actor, roots, state](px_quarantine_cache_t& cache) {
                            cache.discovery(roots, *actor);
                            if (actor->sync_wanted)
                                actor->synced = self->lorvik_sync_db(state, actor->found, actor->changed);
                        },
                        [self, actor, state](boost::system::error_code const& ec) {
                            if (self->stopping_)
                                return;
                            self->report(*actor);
                            if (actor->synced)
                                return;
                            if (auto client = state->client.lock())
                                client->discovery_quarantine_response(ec, ec ? std::vector<std::string>()
                                                                             : actor->found);
                        });
}

void px_quarantine_engine_t::impl_t::find_additional_quarantines(std::vector<std::string> const& roots,
                                                                 std::vector<std::string>& paths)
{
    auto promise = std::make_shared<boost::promise<std::vector<std::string>>>();
    auto future = promise->get_future();
    std::vector<std::string> const known = paths;
    thread_.post_to_loop([&] {
        if (!stopping_)
            delegate_->async_handle_discovery(roots, known, [promise](std::vector<std::string> found) {
                promise->set_value(std::move(found));
            });
    });
    if (future.wait_for(boost::chrono::seconds(discovery_time_limit.count())) != boost::future_status::ready) {
        if (nb_log_threshold <= NB_LOG_WARNING)
            nb_log(NB_LOG_WARNING, "Quarantine: Discovery: no answer of the discovery handlers in time");
        return;
    }
    for (auto& path : future.get())
        paths.push_back(std::move(path));
}

// ---------------------------------------------------------------------------
// Entry operations and locks

namespace {

// One operation request as the cache sees it; read by its completion.
class op_actor_t : public actor_t
{
public:
    op_actor_t(px_quarantine_engine_t::impl_t& service, px_quarantine_engine_t::quarantine_t& quarantine,
               qm::QEntryAction action, std::string restore_path, std::string token, std::uint32_t uid)
        : actor_t(quarantine), service_(service), quarantine_(quarantine), action_(action),
          restore_path_(std::move(restore_path)), token_(std::move(token)), uid_(uid)
    {
    }

    void lorvik_entry() override { forwarded = true; }

    // An entry of the storage monitor: forwarded without the token, only
    // for root or a token the configuration daemon knows.
    void forward(std::shared_ptr<client_state_t> const& state, std::uint32_t serial, std::int64_t file_id)
    {
        if (token_.empty() && uid_ != 0)
            throw boost::system::system_error(qm::make_error_code(qm::EC_PERMISSION_DENIED), "op_request");
        check_token();
        service_.lorvik_op_request(state, serial, action_, file_id, restore_path_);
    }

    void check_token() override
    {
        if (token_.empty())
            return;
        if (!service_.check_token(token_))
            throw boost::system::system_error(qm::make_error_code(qm::EC_PERMISSION_DENIED), "check_token");
        uid_ = 0;
    }

    bool op_request(qm::QEntry& entry) override
    {
        bool const keep = quarantine_.op_request(entry, action_, restore_path_, uid_);
        if (entry.history_size() > 0) {
            auto const& last = entry.history(entry.history_size() - 1);
            resulting = last.action();
            result = qm::make_error_code(static_cast<qm::ErrorCode>(last.result()));
        }
        return keep;
    }

    boost::optional<qm::QEntryAction> resulting;
    boost::system::error_code result;
    bool forwarded = false;

private:
    px_quarantine_engine_t::impl_t& service_;
    px_quarantine_engine_t::quarantine_t& quarantine_;
    qm::QEntryAction const action_;
    std::string const restore_path_;
    std::string const token_;
    std::uint32_t uid_;
};

}  // namespace

void px_quarantine_engine_t::impl_t::quarantine_op_request(std::shared_ptr<client_state_t> const& state,
                                                           std::uint32_t serial, qm::QEntryAction action,
                                                           std::int64_t file_id, std::string const& restore_path,
                                                           std::string const& token, std::uint32_t uid)
{
    auto actor = std::make_shared<op_actor_t>(*this, *quarantine_, action, restore_path, token, uid);
    std::weak_ptr<impl_t> weak = shared_from_this();
    auto start = [weak, actor, state, serial, file_id] {
        auto self = weak.lock();
        if (!self || self->stopping_)
            return;
        self->thread_.post(
            [actor, file_id, state, serial](px_quarantine_cache_t& cache) {
                cache.op_request(file_id, *actor);
                // Entries of the storage monitor's quarantines go to the
                // monitor, which answers later.
                if (actor->forwarded)
                    actor->forward(state, serial, file_id);
            },
            [self, actor, state, serial](boost::system::error_code const& ec) {
                if (self->stopping_ || (actor->forwarded && !ec))
                    return;
                if (auto client = state->client.lock())
                    client->quarantine_op_response(serial, ec ? ec : actor->result,
                                                   ec ? boost::none : actor->resulting);
                if (ec)
                    actor->changed.clear();
                self->report(*actor);
            });
    };
    if (locks_.is_locked(file_id))
        locks_.wait(file_id, start);
    else
        start();
}

void px_quarantine_engine_t::impl_t::quarantine_lock_request(std::shared_ptr<client_state_t> const& state,
                                                             void const* owner, std::uint32_t serial,
                                                             std::int64_t file_id)
{
    struct lock_data_t
    {
        std::string path;
        boost::system::error_code lock;
    };
    auto data = std::make_shared<lock_data_t>();
    data->lock = locks_.lock(owner, file_id);
    auto self = shared_from_this();
    thread_.post(
        [data, file_id](px_quarantine_cache_t& cache) {
            if (!data->lock)
                cache.quarantine_file_path(file_id, data->path);
        },
        [self, data, state, serial](boost::system::error_code const& ec) {
            auto client = state->client.lock();
            if (self->stopping_ || !client)
                return;
            client->quarantine_lock_response(serial, ec ? ec : data->lock, ec ? std::string() : data->path);
        });
}

void px_quarantine_engine_t::impl_t::release_locks(void const* owner)
{
    if (!stopping_)
        locks_.unlock_all(owner);
}

bool px_quarantine_engine_t::impl_t::check_token(std::string const& token)
{
    auto promise = std::make_shared<boost::promise<bool>>();
    auto future = promise->get_future();
    thread_.post_to_loop([&] {
        if (!stopping_)
            delegate_->async_check_token(token, [promise](bool known) { promise->set_value(known); });
    });
    if (future.wait_for(boost::chrono::seconds(token_time_limit.count())) != boost::future_status::ready) {
        if (nb_log_threshold <= NB_LOG_WARNING)
            nb_log(NB_LOG_WARNING, "Quarantine: no answer about a token in time");
        return false;
    }
    return future.get();
}

// ---------------------------------------------------------------------------
// The storage monitor

std::shared_ptr<px_quarantine_lorvik_t::state_t> px_quarantine_engine_t::impl_t::attach_lorvik(
    std::weak_ptr<px_quarantine_lorvik_t::link_t> const& link)
{
    auto state = lorvik_.attach(link);
    if (!stopping_ && !lists_[1].empty())
        lorvik_.synchronise(database_path_);
    return state;
}

void px_quarantine_engine_t::impl_t::lorvik_notification(px_quarantine_lorvik_t::state_t const& state,
                                                         std::vector<px::QEntryId> const& ids)
{
    if (!stopping_ && lorvik_.is_current(state))
        notify_subscribers(ids);
}

void px_quarantine_engine_t::impl_t::lorvik_op_request(std::shared_ptr<client_state_t> const& state,
                                                       std::uint32_t serial, qm::QEntryAction action,
                                                       std::int64_t file_id, std::string const& restore_path)
{
    boost::system::error_code ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    thread_.post_to_loop([&] {
        if (stopping_)
            return;
        try {
            lorvik_.forward(state->client, serial, action, file_id, restore_path);
            ec.clear();
        } catch (boost::system::system_error const& e) {
            ec = e.code();
        }
    });
    if (ec)
        throw boost::system::system_error(ec, "op_request");
}

bool px_quarantine_engine_t::impl_t::lorvik_sync_db(std::shared_ptr<client_state_t> const& state,
                                                    boost::optional<std::vector<std::string>> const& found,
                                                    std::vector<px::QEntryId>& changed)
{
    auto promise = std::make_shared<boost::promise<void>>();
    auto future = promise->get_future();
    bool asked = false;
    bool canceled = true;
    thread_.post_to_loop([&] {
        if (stopping_)
            return;
        canceled = false;
        auto self = shared_from_this();
        asked = lorvik_.ask_sync(database_path_, promise.get(),
                                 [self, state, found, promise](boost::system::error_code const& ec) {
                                     self->answer_synced(*state, found, ec);
                                     promise->set_value();
                                 });
        if (asked && !changed.empty()) {
            notify_subscribers(changed);
            changed.clear();
        }
    });
    if (canceled)
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::operation_canceled), "lorvik_sync_db");
    if (!asked)
        return false;
    if (future.wait_for(boost::chrono::milliseconds(px_wait_limit().count())) != boost::future_status::ready)
        thread_.post_to_loop([&] { lorvik_.expire_sync(promise.get()); });
    return true;
}

// The monitor synchronised for a subscription or discovery, or failed to.
void px_quarantine_engine_t::impl_t::answer_synced(client_state_t& state,
                                                   boost::optional<std::vector<std::string>> const& found,
                                                   boost::system::error_code const& ec)
{
    auto client = state.client.lock();
    if (!client)
        return;
    if (found) {
        client->discovery_quarantine_response(ec, ec ? std::vector<std::string>() : *found);
    } else if (ec) {
        client->quarantine_alarm(ec);
    } else {
        move_to(state, 1);
        client->quarantine_subscribed(database_path_);
    }
}

namespace {

class connection_lorvik_t : public px_quarantine_connection_lorvik_t
{
public:
    connection_lorvik_t(std::shared_ptr<px_quarantine_engine_t::impl_t> service,
                        std::weak_ptr<px_quarantine_lorvik_t::link_t> const& link)
        : service_(std::move(service)), state_(service_->attach_lorvik(link))
    {
        debug("created");
    }

    ~connection_lorvik_t() override
    {
        service_->lorvik().detach(*state_);
        state_.reset();
        debug("destroyed");
    }

    bool quarantine_db_synced() override
    {
        debug("quarantine_db_synced");
        return service_->lorvik().synced(*state_);
    }

    void my_quarantine_notification(std::vector<px::QEntryId> const& ids) override
    {
        debug("my_quarantine_notification");
        service_->lorvik_notification(*state_, ids);
    }

    bool quarantine_op_response(std::uint32_t serial, boost::system::error_code const& ec,
                                boost::optional<qm::QEntryAction> action) override
    {
        if (nb_log_threshold <= NB_LOG_DEBUG)
            debug("quarantine_op_response: serial=" + std::to_string(serial) +
                  (action ? " action=" + nb_enum_text<qm::QEntryAction>(*action) : std::string()) + " " +
                  ec.message());
        return service_->lorvik().answered(*state_, serial, ec, action);
    }

    void ipc_error(boost::system::error_code const& ec) override
    {
        debug("ipc_error: " + ec.message());
        service_->lorvik().fail(*state_, ec);
    }

private:
    void debug(std::string const& text) const
    {
        if (nb_log_threshold > NB_LOG_DEBUG)
            return;
        std::ostringstream s;
        s << "Quarantine LORVIK connection " << static_cast<void const*>(this) << ": " << text;
        nb_log(NB_LOG_DEBUG, s.str());
    }

    std::shared_ptr<px_quarantine_engine_t::impl_t> service_;
    std::shared_ptr<px_quarantine_lorvik_t::state_t> state_;
};

}  // namespace

// ---------------------------------------------------------------------------
// A client's connection

namespace {

class connection_t : public px_quarantine_connection_t
{
public:
    connection_t(std::shared_ptr<px_quarantine_engine_t::impl_t> service, std::weak_ptr<client_t> const& client)
        : service_(std::move(service)), state_(std::make_shared<client_state_t>())
    {
        state_->client = client;
        service_->add_client(state_);
        debug("created");
    }

    ~connection_t() override
    {
        service_->release_locks(this);
        service_->remove_client(state_);
        state_.reset();
        debug("destroyed");
    }

    void discovery_quarantine_request(std::vector<std::string> const& roots) override
    {
        std::string text = "discovery_quarantine_request";
        for (std::size_t i = 0; i < roots.size(); ++i)
            text += (i == 0 ? ": " : ", ") + nb_log_quoted(roots[i]);
        debug(text);
        service_->discovery_quarantine_request(state_, roots);
    }

    void subscribe_to_quarantine() override
    {
        debug("subscribe_to_quarantine");
        service_->subscribe_to_quarantine(state_);
    }

    void unsubscribe_from_quarantine() override
    {
        debug("unsubscribe_from_quarantine");
        service_->unsubscribe_from_quarantine(state_);
    }

    void quarantine_op_request(std::uint32_t serial, qm::QEntryAction action, std::int64_t file_id,
                               std::string const& restore_path, std::string const& token, std::uint32_t uid) override
    {
        debug("quarantine_op_request: file_id=" + std::to_string(file_id));
        service_->quarantine_op_request(state_, serial, action, file_id, restore_path, token, uid);
    }

    void quarantine_lock_request(std::uint32_t serial, std::int64_t file_id) override
    {
        debug("quarantine_lock_request: file_id=" + std::to_string(file_id));
        service_->quarantine_lock_request(state_, this, serial, file_id);
    }

    void quarantine_unlock_request(std::uint32_t, std::int64_t file_id) override
    {
        debug("quarantine_unlock_request: file_id=" + std::to_string(file_id));
        service_->quarantine_unlock(this, file_id);
    }

private:
    void debug(std::string const& text) const
    {
        if (nb_log_threshold > NB_LOG_DEBUG)
            return;
        std::ostringstream s;
        s << "Quarantine connection " << static_cast<void const*>(this) << ": " << text;
        nb_log(NB_LOG_DEBUG, s.str());
    }

    std::shared_ptr<px_quarantine_engine_t::impl_t> service_;
    std::shared_ptr<client_state_t> state_;
};

}  // namespace

// ---------------------------------------------------------------------------

px_quarantine_engine_t::px_quarantine_engine_t(boost::asio::io_context& io, std::shared_ptr<delegate_t> const& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate))
{
    impl_->startup();
}

px_quarantine_engine_t::~px_quarantine_engine_t() { impl_->stop(); }

std::unique_ptr<px_quarantine_connection_t> px_quarantine_engine_t::create_connection(
    std::weak_ptr<client_t> const& client)
{
    return std::make_unique<connection_t>(impl_, client);
}

std::unique_ptr<px_quarantine_connection_lorvik_t> px_quarantine_engine_t::create_lorvik_connection(
    std::weak_ptr<px_quarantine_connection_lorvik_t::delegate_t> const& link)
{
    return std::make_unique<connection_lorvik_t>(impl_, link);
}
