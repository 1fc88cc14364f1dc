// The quarantine service. Bookkeeping (clients, subscriptions, the database
// path) lives on the event loop; the cache, the database and the directories
// are worked on the quarantine thread, one task at a time: cache work that
// may share a transaction runs in batches (one transaction, completions after
// the COMMIT); subscriptions, unsubscriptions, departures of subscribers and
// discoveries as tasks of their own. A discovery that clients' discovery
// handlers are to add to is two such tasks, with the handlers asked on the
// event loop between them. The
// quarantine thread reaches the event loop only through the task queue's
// post(), so the event loop never waits for it. Its tasks hold what they use
// (the thread's state, the actor) but never the service: they reach it
// only in functions posted to the event loop, which run nothing once stop()
// has abandoned the thread.
//
// Inside the quarantine engine; not for use outside its own sources
// (px_quarantine_engine.cpp, px_quarantine_service*.cpp).
//
// Sources: px_quarantine_service.cpp (startup, the database, clients,
// subscriptions, discovery), px_quarantine_service_ops.cpp (entry operations
// and locks), px_quarantine_service_lorvik.cpp (the storage monitor);
// the connections are made in px_quarantine_engine.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "core/px_lock_table.h"
#include "quarantine/px_quarantine_cache.h"
#include "quarantine/px_quarantine_engine.h"
#include "quarantine/px_quarantine_lorvik.h"
#include "quarantine/px_quarantine_relay.h"
#include "quarantine/px_quarantine_thread.h"
#include "threats/px_client_list.h"

class px_qdirs_pass_t;

namespace px_quarantine {

// Entry cures under way per requesting uid, each from its request until it
// is answered: a uid's cures wait for the healer one after the other, and
// one engine slow on a file would otherwise let a uid pile up without bound.
// take() on the event loop; a slot may be given back (dropped) on any thread.
class px_cure_slots_t
{
public:
    static constexpr unsigned per_uid = 4;

    // A slot, held until the cure is answered; none when `uid` has per_uid.
    std::shared_ptr<void> take(std::uint32_t uid);

private:
    struct counts_t
    {
        std::mutex mutex;
        std::map<std::uint32_t, unsigned> taken;
    };
    std::shared_ptr<counts_t> counts_ = std::make_shared<counts_t>();
};

class op_actor_t;
using client_t = px_quarantine_connection_t::delegate_t;

// One client connection's place in the service. Event loop only.
struct client_state_t
{
    std::weak_ptr<client_t> client;
    // Never `subscribing`: connected until its subscription is answered.
    px_client_list_t list = px_client_list_t::none;
    std::shared_ptr<px_quarantine_thread_t::held_t> subscription = std::make_shared<px_quarantine_thread_t::held_t>();
};

// Reports of one piece of cache work, read by its completion after the
// function has finished on the quarantine thread.
class actor_t : public px_quarantine_cache_t::delegate_t
{
public:
    explicit actor_t(std::shared_ptr<px_quarantine_engine_t::quarantine_t> quarantine)
        : quarantine_(std::move(quarantine))
    {
    }

    qm::FileStat select_qdir(std::string const& path) override { return quarantine_->select_qdir(path); }
    std::shared_ptr<qm::QEntry> read_entry(std::string const& id) override { return quarantine_->read_entry(id); }
    bool entry_busy(std::string const& id) override { return quarantine_->entry_busy(id); }
    std::vector<std::string> list_uuids() override { return quarantine_->list_uuids(); }
    void home_quarantines(std::vector<std::string>& paths) override { quarantine_->home_quarantines(paths); }
    void volume_quarantines(std::vector<std::string>& paths) override { quarantine_->volume_quarantines(paths); }
    bool is_lorvik_quarantine() override { return quarantine_->is_lorvik_quarantine(); }
    std::string canonical(std::string const& path) override { return quarantine_->canonical(path); }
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

protected:
    std::shared_ptr<px_quarantine_engine_t::quarantine_t> const quarantine_;
};

// ---------------------------------------------------------------------------
// The service

class service_t : public px_quarantine_thread_t::delegate_t, public std::enable_shared_from_this<service_t>
{
public:
    service_t(boost::asio::io_context& io, std::shared_ptr<px_quarantine_engine_t::delegate_t> delegate)
        : io_(io), thread_(io, *this), delegate_(std::move(delegate)), lorvik_(io), relay_(io)
    {
    }

    void startup();
    void stop();

    void add_client(std::shared_ptr<client_state_t> const& state) { move_to(*state, px_client_list_t::connected); }
    void remove_client(std::shared_ptr<client_state_t> const& state);
    void subscribe_to_quarantine(std::shared_ptr<client_state_t> const& state);
    void unsubscribe_from_quarantine(std::shared_ptr<client_state_t> const& state);
    void discovery_quarantine_request(std::shared_ptr<client_state_t> const& state,
                                      std::vector<std::string> const& roots, std::uint32_t uid);

    // Entry operations and locks; `owner` is the client's connection. An
    // operation that waits for a lock does nothing once its client has left
    // (remove_client).
    void quarantine_op_request(std::shared_ptr<client_state_t> const& state, std::uint32_t serial,
                               qm::QEntryAction action, std::int64_t file_id, std::string const& restore_path,
                               std::string const& token, std::uint32_t uid);
    void start_op(std::shared_ptr<px_quarantine::op_actor_t> const& actor,
                  std::shared_ptr<client_state_t> const& state, std::uint32_t serial, std::int64_t file_id);
    // A restore handed to a client's restore handler: sent to it, and
    // recorded in a new batch once it agrees. The requester is answered then,
    // or with the client's refusal; its file id stays locked meanwhile.
    void hand_restore(std::shared_ptr<px_quarantine::op_actor_t> const& actor,
                      std::shared_ptr<client_state_t> const& state, std::uint32_t serial, std::int64_t file_id);
    // A cure handed to the healer: recorded in a new batch once the healer
    // has answered, and the requester answered then, or with the failure;
    // its file id stays locked meanwhile.
    void await_cure(std::shared_ptr<px_quarantine::op_actor_t> const& actor,
                    std::shared_ptr<client_state_t> const& state, std::uint32_t serial, std::int64_t file_id);
    void quarantine_lock_request(std::shared_ptr<client_state_t> const& state, void const* owner,
                                 std::uint32_t serial, std::int64_t file_id);
    void quarantine_unlock(void const* owner, std::int64_t file_id) { locks_.unlock(owner, file_id); }
    // The client left: its locks go, the operations waiting for them start.
    void release_locks(void const* owner);
    using worker_t = std::shared_ptr<px_quarantine_thread_t::worker_t>;
    // Quarantine thread: whether the configuration daemon knows the token.
    static bool check_token(worker_t const& worker, std::weak_ptr<service_t> const& service, std::string const& token);

    // The storage monitor (px_quarantine_lorvik_t), for its connection.
    std::shared_ptr<px_quarantine_lorvik_t::state_t> attach_lorvik(
        std::weak_ptr<px_quarantine_lorvik_t::link_t> const& link);
    px_quarantine_lorvik_t& lorvik() { return lorvik_; }
    // The monitor's ids go to the relay; false when it is full (`room` is
    // called once it has room again).
    bool lorvik_notification(px_quarantine_lorvik_t::state_t const& state, std::vector<px::QEntryId> ids,
                             std::function<void()> room);
    // The monitor's notifications on their way to subscribers.
    px_quarantine_relay_t& relay() { return relay_; }
    // Quarantine thread: an entry operation forwarded to the monitor, or
    // its failure thrown.
    static void lorvik_op_request(worker_t const& worker, std::weak_ptr<service_t> const& service,
                                  std::shared_ptr<client_state_t> const& state, std::uint32_t serial,
                                  qm::QEntryAction action, std::int64_t file_id, std::string const& restore_path);

    boost::asio::io_context& io() { return io_; }

private:
    void on_database_error(boost::system::error_code const& ec) override;
    void on_quarantine_db_request(
        std::shared_ptr<px_quarantine_thread_t::database_promise_t> const& promise) override;

    // `pass`: the start's, held until the recorded qdirs are noted (walks
    // wait for it); none for a database asked for again after a failure.
    void request_data_base(std::shared_ptr<px_qdirs_pass_t> const& pass = nullptr);
    // No database is in use and the configuration places none (var_lib_dir
    // unset, missing or refused by its checks): requests are
    // answered EC_NOT_READY at once instead of waiting behind the database
    // request. While a configured database is being opened they wait.
    // Returns EC_NOT_READY with its reason then, success otherwise.
    boost::system::error_code no_database() const
    {
        return database_path_.empty() ? delegate_->database_refusal() : boost::system::error_code();
    }
    // Calls `state`'s client on a later turn of the loop, unless stopped.
    void answer_later(std::shared_ptr<client_state_t> const& state, std::function<void(client_t&)> answer);
    using record_done_t = std::function<void(boost::system::error_code const&, px_lifetime_t::guard_t const&)>;
    // The mover's qdir recorder: `qdir` in `persistent`, committed, before
    // `done` is told; the record holds while database_records_ lives.
    void record_qdir(std::string const& qdir, record_done_t const& done);
    void on_new_entry(std::shared_ptr<qm::QEntry> const& entry);
    void on_quarantine_removed(std::string const& path);
    // Notifies the changed entries and looks again at the directories the
    // actor found gone.
    void report(actor_t const& actor);
    void notify_subscribers(std::vector<px::QEntryId> const& ids);
    void move_to(client_state_t& state, px_client_list_t list);
    // Quarantine thread: has the storage monitor synchronise the database
    // before `state` is answered (a subscription, or a discovery with the
    // directories it found), the entries changed so far notified first.
    // False when no monitor is connected; true when the requester is to be
    // answered by the monitor, a failure of its link or the time limit,
    // later on the event loop: nothing waits for it on the quarantine thread.
    static bool lorvik_sync_db(worker_t const& worker, std::weak_ptr<service_t> const& service,
                               std::shared_ptr<client_state_t> const& state,
                               boost::optional<std::vector<std::string>> const& found,
                               std::vector<px::QEntryId>& changed);
    void answer_synced(client_state_t& state, boost::optional<std::vector<std::string>> const& found,
                       boost::system::error_code const& ec);

    // A discovery's reports, and the directories it looks at.
    struct discovery_actor_t : public actor_t
    {
        using actor_t::actor_t;

        std::vector<std::string> paths;
        // The clients' discovery handlers are to add theirs first.
        bool ask = false;
    };
    // The handlers' answers, or the time limit that gives up a handler that
    // never answers (each gives a request up at the wait limit already).
    struct discovery_wait_t
    {
        explicit discovery_wait_t(boost::asio::io_context& io) : timer(io) {}
        boost::asio::steady_timer timer;
    };
    // Asks the clients' discovery handlers with the discovery's roots and
    // the directories it has found; `then` runs once they have all answered
    // (or been given up), their directories added to the actor's. The
    // quarantine thread does not wait meanwhile. Nothing runs after stop().
    void ask_discovery_handlers(std::vector<std::string> const& roots,
                                std::shared_ptr<discovery_actor_t> const& actor, std::function<void()> const& then);

    boost::asio::io_context& io_;
    std::string database_path_;
    // Lasts as long as the database in use: the mover's records of qdirs
    // hold as long as it does. None while there is no database.
    std::unique_ptr<px_lifetime_t> database_records_;
    px_client_lists_t<std::vector<client_state_t*>> lists_;  // in order of arrival
    px_quarantine_thread_t thread_;
    std::shared_ptr<px_quarantine_engine_t::delegate_t> delegate_;
    // Shared with the actors of the tasks on their way.
    std::shared_ptr<px_quarantine_engine_t::quarantine_t> quarantine_;
    boost::signals2::scoped_connection config_connection_;
    // Locked file ids with the operations waiting for them.
    px_lock_table_t locks_;
    px_cure_slots_t cure_slots_;
    px_quarantine_lorvik_t lorvik_;
    // Discoveries waiting for the clients' discovery handlers.
    std::set<std::shared_ptr<discovery_wait_t>> discovery_waits_;
    px_quarantine_relay_t relay_;
    bool stopping_ = false;
};

}  // namespace px_quarantine
