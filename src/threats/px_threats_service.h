// Inside the threats engine: the service every client connection talks to,
// and the state it keeps per client. Not for use outside the engine's own
// sources (px_threats_engine*.cpp, px_threats_service*.cpp).
//
// The service keeps the threats database in use through its store, prepares
// threats (owner, file identity, digests), has the neutraliser run the
// operations clients and flows ask for, stores the results, answers the
// requesters and notifies the subscribed clients. Before the daemon changes
// a file for a client of another uid, the kernel is asked, as that uid,
// whether the client could have made the change itself.
//
// Threads: everything here runs on the event-loop thread but the owner
// lookups, which run on a worker of the service's own (left to end on its
// own at shutdown, never joined); the store, the
// neutraliser, the authorizer and the delegate do their work elsewhere and
// call back there. Answers that are known at once are posted, never called
// inside the request. Once shut down, nothing the service posted or was
// called back with does anything.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "core/px_op_places.h"
#include "core/px_task_queue.h"
#include "threats/px_client_list.h"
#include "threats/px_threat_authorizer.h"
#include "threats/px_threat_neutralizer.h"
#include "threats/px_threat_task_tracker.h"
#include "threats/px_threats_connection_lorvik.h"
#include "threats/px_threats_engine.h"
#include "threats/px_threats_store.h"

namespace px_threats {

// The Error line of the step a refusal stopped ("Delete failed: " and the
// error's message and the quoted path, and so on), at Error.
void log_refusal(px_threat_event_t event, boost::system::error_code const& ec, std::string const& path);

using threat_ptr_t = std::shared_ptr<px_threat_t>;
using client_t = px_threats_connection_t::delegate_t;
using list_hook_t = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// One client connection's state; shared by the connection and by every
// operation of the client still running.
struct client_state_t : std::enable_shared_from_this<client_state_t>
{
    explicit client_state_t(std::weak_ptr<client_t> link);

    // Calls `f` with the client link while it exists.
    template <class F>
    void tell(F&& f) const
    {
        if (auto l = link.lock())
            f(*l);
    }

    // The most threats one client may have registered and not yet asked an
    // operation or sync for. Past it the oldest that no scan task holds is
    // dropped (its id then answers EC_RECORD_NOT_FOUND); a task's threats
    // stay until they are answered.
    static constexpr std::size_t max_pending = 4096;

    // A registered threat waits for the client's request.
    void add_pending(threat_ptr_t const& threat);
    // Takes the pending threat with that id out; null when none.
    threat_ptr_t take_pending(std::int64_t threat_id);
    // Back among the pending threats, with an empty history, so that a
    // later request starts again from its detection.
    void put_back(threat_ptr_t const& threat);
    std::size_t pending_count() const { return pending.size(); }
    // About the memory the pending threats take.
    std::uint64_t pending_bytes() const { return pending_bytes_; }
    static std::uint64_t threat_bytes(px_threat_t const& threat);
    // An operation or sync of the client holds the threat until it is
    // answered: its bytes count with the client's (once per threat).
    void hold_op(px_threat_t const& threat);
    void release_op(px_threat_t const& threat);
    // About the memory the threats of the client's operations in flight take.
    std::uint64_t op_bytes() const { return op_bytes_; }
    // Whether the client's link is gone: its operations still waiting for
    // their turn on a stored threat are dropped.
    bool gone() const { return link.expired(); }
    // A threat of a scan task has been answered (history id 0: none to
    // acknowledge).
    void release(px_threat_t const& threat, std::int64_t history_id);
    // An operation of the client holds `place` until it is answered or
    // dropped.
    void track(px_op_places_t::place_ptr_t const& place);
    // The client's link has gone: its operations are dropped (px_op_places.h).
    void drop_ops();

    list_hook_t hook;
    std::weak_ptr<client_t> link;
    std::int64_t next_temporary_id = -1;
    // By temporary id, oldest (closest to 0) first; and the ids of those no
    // scan task holds.
    std::map<std::int64_t, threat_ptr_t, std::greater<std::int64_t>> pending;
    std::set<std::int64_t, std::greater<std::int64_t>> droppable;
    // Handed out by sync responses, not acknowledged yet.
    std::set<std::int64_t> awaited;
    // Acknowledgements of history ids never handed out (logged only once).
    std::uint64_t unexpected_acks = 0;
    px_client_list_t list_index = px_client_list_t::none;
    px_threat_task_tracker_t tracker;

private:
    // Takes the pending threat `it` points to out.
    void erase_pending(std::map<std::int64_t, threat_ptr_t, std::greater<std::int64_t>>::iterator it);

    std::uint64_t pending_bytes_ = 0;
    std::map<px_threat_t const*, std::uint64_t> held_ops_;
    // The places of the client's operations not answered yet.
    std::vector<std::weak_ptr<px_op_places_t::place_t>> places_;
    std::uint64_t op_bytes_ = 0;
};

using client_ptr_t = std::shared_ptr<client_state_t>;

// The network-storage monitor's connection: its link and the operation
// requests forwarded to it. Shared by the connection and, while it is the
// current one, by the service. Event loop only.
struct lorvik_client_state_t
{
    // A forwarded request: the requesting client, its serial, the serial
    // the monitor answers with, and the time limit of the answer.
    struct pending_t
    {
        client_ptr_t client;
        std::uint32_t client_serial;
        std::uint32_t serial;
        std::shared_ptr<boost::asio::steady_timer> timer;
        // The operation's place, held until the monitor's answer is passed on.
        px_op_places_t::place_ptr_t place;
    };

    // The most serials of timed-out requests remembered.
    static constexpr std::size_t max_expired = 1024;

    explicit lorvik_client_state_t(std::weak_ptr<px_threats_connection_lorvik_t::delegate_t> l)
        : link(std::move(l))
    {
    }

    std::weak_ptr<px_threats_connection_lorvik_t::delegate_t> link;
    std::list<pending_t> pending;
    // Serials of requests answered for the monitor after the time limit:
    // the monitor's late answers to them are dropped.
    std::deque<std::uint32_t> expired;
};

using client_list_t = boost::intrusive::list<
    client_state_t, boost::intrusive::member_hook<client_state_t, list_hook_t, &client_state_t::hook>,
    boost::intrusive::constant_time_size<false>>;

class service_t : public px_threats_store_t::delegate_t,
                  public std::enable_shared_from_this<service_t>
{
public:
    using done_t = std::function<void(boost::system::error_code const&, threat_ptr_t const&)>;
    using stored_t = std::function<void(boost::system::error_code const&, std::int64_t)>;

    service_t(boost::asio::io_context& io, std::shared_ptr<px_threats_engine_t::delegate_t> delegate);
    ~service_t() override;

    // After construction, once the service is shared: configuration and
    // database.
    void start();
    // The engine's end: nothing runs or answers afterwards.
    void shutdown();

    // Clients, for their connections.
    void move_to(client_state_t& client, px_client_list_t list);
    void leave(client_state_t& client);
    void subscribe_to_threats(client_state_t& client);
    void acknowledge(client_state_t& client, std::int64_t history_id);

    // Requests.
    void op_request(client_ptr_t const& client, std::uint32_t serial, std::int64_t threat_id, qm::ThreatOp op,
                    qm::Application origin, std::int32_t pid, std::string const& token, bool shell_trace,
                    std::uint32_t uid);
    void sync_request(client_ptr_t const& client, std::uint32_t serial, std::int64_t threat_id,
                      qm::Application origin, std::int32_t pid, std::uint32_t uid);
    void neutralize(client_ptr_t const& client, qm::ThreatOp op, qm::ScanReport const& report, std::uint64_t st_dev,
                    std::uint64_t st_ino, qm::Application origin, std::int32_t pid, std::uint32_t uid,
                    px_hash_set_t const& hashes);

    // The storage monitor, for its connection (px_threats_service_lorvik.cpp).
    // A new state becomes the current one (the previous one is released);
    // the others act only on the current state.
    void attach_lorvik(std::shared_ptr<lorvik_client_state_t> const& state);
    void release_lorvik(lorvik_client_state_t& state);
    void lorvik_notification(lorvik_client_state_t& state, std::int64_t history_id);
    bool lorvik_op_response(lorvik_client_state_t& state, boost::system::error_code const& ec,
                            std::uint32_t serial, boost::optional<qm::ThreatOp> op);
    void lorvik_ipc_error(lorvik_client_state_t& state, boost::system::error_code const& ec);

    // The store's delegate.
    void on_database_error(boost::system::error_code const& ec) override;
    // A record kept while the database was locked is written: its
    // subscribers are told as of any other.
    void on_stored_late(std::int64_t history_id) override;

    boost::asio::io_context& io() { return io_; }

private:
    // What an operation request answers with, once known.
    struct answer_t
    {
        client_ptr_t client;
        std::uint32_t serial;
        qm::Application origin;
        std::int32_t pid;
        // Held until the request has ended, stored result included: the
        // later operations on the same stored threat wait for it.
        std::shared_ptr<void> turn;
        // The operation's place in its uid's bounds, given back with the
        // answer; null for a request refused at admission.
        px_op_places_t::place_ptr_t place;
    };

    // Runs `f` on a later turn of the loop, unless shut down by then.
    void later(std::function<void()> f);
    // No database is in use and the configuration places none (var_lib_dir
    // unset, missing or refused by its checks), or the last try to open one
    // failed: what would record or act is refused at once with EC_NOT_READY,
    // not kept waiting. While a configured database is being opened,
    // requests wait for it.
    // Returns EC_NOT_READY with its reason then, success otherwise.
    boost::system::error_code no_database() const
    {
        return dbpath_.empty() ? delegate_->database_refusal() : boost::system::error_code();
    }

    void request_database();
    // A try to open the database failed: what waits for one is answered with
    // the reason, as later requests are until one opens.
    void database_unavailable();
    // `place`: the operation's, when a client's request holds one; a dropped
    // operation stops before its next step.
    void process_threat(threat_ptr_t const& threat, qm::ThreatOp op, qm::Application origin, std::int32_t pid,
                        bool shell_trace, std::uint32_t uid, done_t done,
                        px_op_places_t::place_ptr_t const& place = nullptr);
    // `uid`: whose share of the digest work the digests count in.
    void async_prepare(threat_ptr_t const& threat, std::uint32_t uid, done_t done);
    // The owner lookup, an lstat and a user-database query, on the lookup
    // worker; the rest of the preparation back on the loop.
    void look_up_owner(threat_ptr_t const& threat, std::uint32_t uid, done_t done);
    void owner_looked_up(std::uint64_t id, boost::system::error_code const& ec, std::string const& text,
                         qm::FileStat&& stat, std::string&& user);
    void owner_found(threat_ptr_t const& threat, std::uint32_t uid, boost::system::error_code const& ec,
                     std::string const& text, qm::FileStat&& stat, std::string&& user, done_t const& done);
    void compute_hashes(threat_ptr_t const& threat, std::uint32_t uid, done_t done);
    void authorize(threat_ptr_t const& threat, qm::ThreatOp op, std::uint32_t uid,
                   std::function<void(boost::optional<std::int32_t> refused_event,
                                      boost::system::error_code const& ec)> done);
    // The operation's end: the threat, and the refusal that stopped it when
    // the refusal was not recorded in its history.
    using ran_t = std::function<void(threat_ptr_t const&, boost::system::error_code const& unrecorded)>;
    void run_operation(threat_ptr_t const& threat, qm::ThreatOp op, qm::Application origin, std::int32_t pid,
                       bool shell_trace, std::uint32_t uid, px_op_places_t::place_ptr_t const& place, ran_t done);
    void store_threat(threat_ptr_t const& threat, stored_t done);
    void notify(std::int64_t history_id);
    void log_report_lines(px_threat_t const& threat, qm::Application origin, std::int32_t pid) const;

    // Operations on one stored threat run one at a time, in arrival order:
    // `start` runs now, or once the operations before it have ended, with
    // the turn it holds until it has ended itself.
    // An operation whose place is dropped while it waits leaves the line.
    using turn_start_t = std::function<void(std::shared_ptr<void> const& turn)>;
    void in_turn(std::int64_t threat_id, px_op_places_t::place_ptr_t const& place, turn_start_t start);
    std::shared_ptr<void> take_turn(std::int64_t threat_id);
    void pass_turn(std::int64_t threat_id);

    void start_op_request(answer_t const& answer, std::int64_t threat_id, qm::ThreatOp op, std::string const& token,
                          bool shell_trace, std::uint32_t uid);
    void async_get_threat(client_ptr_t const& client, std::int64_t threat_id, done_t done);
    void continue_op_request(threat_ptr_t const& threat, qm::ThreatOp op, bool shell_trace, std::uint32_t uid,
                             answer_t const& answer);
    // `fell_back`: the threat's last event is the fallback of a cure that
    // failed just before it (a cure-or-quarantine's quarantine), which the
    // answer says too.
    void answer_op(answer_t const& answer, boost::system::error_code const& ec,
                   boost::optional<std::int32_t> event_code, threat_ptr_t const& threat, bool put_back,
                   px_op_record_t const& record = {}, bool fell_back = false);
    void answer_op_later(answer_t const& answer, boost::system::error_code const& ec,
                         boost::optional<std::int32_t> event_code = boost::none, threat_ptr_t const& threat = nullptr);

    // An operation on a threat the storage monitor manages: authorized as a
    // local one, then forwarded without the token.
    void authorize_forward(threat_ptr_t const& threat, qm::ThreatOp op, std::string const& token, std::uint32_t uid,
                           answer_t const& answer);
    void forward_op(threat_ptr_t const& threat, qm::ThreatOp op, answer_t const& answer);
    void lorvik_expired(lorvik_client_state_t& state, std::uint32_t serial);
    // Answers every forwarded request of `state` with `ec` and forgets them.
    void fail_lorvik_requests(lorvik_client_state_t& state, boost::system::error_code const& ec);

    boost::asio::io_context& io_;
    std::shared_ptr<px_threats_engine_t::delegate_t> delegate_;
    px_threat_neutralizer_t neutralizer_;
    px_threats_store_t store_;
    px_threat_authorizer_t authorizer_;
    std::shared_ptr<px_task_queue_t> lookups_;
    // The owner lookups under way, by number, and the hold on the loop while
    // there are any. Event loop only.
    struct lookup_t
    {
        threat_ptr_t threat;
        std::uint32_t uid;
        done_t done;
    };
    std::uint64_t next_lookup_ = 0;
    std::map<std::uint64_t, lookup_t> lookups_waiting_;
    boost::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> lookup_guard_;
    boost::signals2::scoped_connection config_connection_;
    std::string dbpath_;
    bool stopped_ = false;
    px_client_lists_t<client_list_t> lists_;
    // Stored threats with an operation under way, and the operations
    // waiting for their turn, oldest first, each with its number.
    std::map<std::int64_t, std::deque<std::pair<std::uint64_t, turn_start_t>>> turns_;
    std::uint64_t next_waiting_ = 0;
    // The places of client operations, per uid.
    px_op_places_t places_;
    // The current storage monitor's state; empty while none is connected.
    std::shared_ptr<lorvik_client_state_t> lorvik_;
};

// The storage monitor's connection to `service` (px_threats_service_lorvik.cpp).
std::unique_ptr<px_threats_connection_lorvik_t> make_lorvik_connection(
    std::shared_ptr<service_t> const& service, std::weak_ptr<px_threats_connection_lorvik_t::delegate_t> const& link);

} // namespace px_threats
