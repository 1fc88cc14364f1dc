// The client link: the daemon's end of one connection on a client socket.
//
// px_server_t accepts a connection on the socket made for one uid and hands it
// to create(). The link then reads one px.ClientMessage frame at a time,
// passes it by its tag to one handler, and sends px.ServerMessage answers and
// notifications on the same socket. It acts for the socket's uid; it never
// asks the peer for credentials. It owns its connections to the threats and
// quarantine engines and implements their delegates. Everything runs on the
// event-loop thread.
//
// Handlers
// --------
// Each client tag has one row in the dispatch table (px_client_tie_dispatch.cpp)
// naming a member `void handler(px::ClientMessage& message)`. A handler group
// (scan commands, subscriptions, flows, proxies, disks, threats and quarantine
// relays, ...) lives in its own source file px_client_tie_<group>.cpp, with
// its members declared in the group's section below. Adding a handler: declare
// it, define it in the group's file, point the tag's row at it. Tags whose row
// names `unexpected` have no handler yet.
//
// A handler may take fields out of the message (it is not used afterwards).
// It answers by itself through send(); the link sends nothing on its behalf.
// What a handler may use: registry(), uid(), prefix(), debug_ipc(), debug(),
// warning(), send(), is_open(), threats(), quarantine(), fail().
//
// Failure policy: a handler that throws closes the link without an answer. A
// boost::system::error_code thrown by value becomes a system error named after
// the tag. Every std::exception is logged at Warning with its text, then the
// link fails with the mapped error (a second Warning with its message) and is
// torn down. Anything else is not caught and leaves the event loop. A request
// failure that the handler answers in its response's `error` keeps the link.
// Work that ends later (a posted job, a peer's answer) tests is_open() first
// and reports its failures with fail(), which applies the same policy.
//
// Memory: a frame is at most nb_ipc_max_message_size bytes; a client whose
// unread answers pass max_queued_bytes is closed as too slow (a Warning naming
// the link), since it would otherwise make the daemon hold them without limit.
// All links together stay within the daemon's link quota (px_link_quota_t),
// shared per uid: the room its read buffer grew by for an unfinished frame,
// its unread answers and its registered threats (their reports and paths)
// are what a link holds. A link whose holding would take its uid past its
// share, or the links past the quota's bytes, is closed (a Warning saying
// so), and the quota may close a link of a uid that holds more than its
// share to make room for another uid. The read buffer gives that room back
// once the frame is handed over. An unfinished frame of which no byte
// arrives for the wait limit (px_wait_limit()) closes its link: the link is
// checked once in each wait limit, so it goes between one and two wait
// limits after the frame's last byte. However it trickles, a frame not
// complete within frame_deadline() of its first byte closes its link at that
// deadline (a Warning saying so). The storage
// monitor's notifications are not counted there: the relay that hands them
// on counts them in its own budget (px_quarantine_relay_t).
// Requests that wait for a worker or a token check take a place in a bound of
// their kind (px_request_bound_t): listings, disk lists, scan commands with a
// token, the open proxy's scans, the quarantine engine's requests and the
// threats engine's operations and syncs (px_engine_requests_t, their bytes
// counted in the link's holding). One beyond is answered at once with
// EC_LIMIT_REACHED, as is a start beyond the link's unfinished scan tasks
// (px_client_scan_t::max_tasks).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>

#include "application.pb.h"
#include "client/px_client_scan.h"
#include "client/px_disk_lister.h"
#include "client/px_list_dir.h"
#include "client/px_engine_requests.h"
#include "client/px_link_quota.h"
#include "core/px_request_bound.h"
#include "client/px_scan_nexus.h"
#include "flow/px_flow_link.h"
#include "flow/px_proxy_cmds.h"
#include "framework/nb_ipc_link.h"
#include "pellax_client_ipc.pb.h"
#include "quarantine/px_quarantine_connection.h"
#include "threats/px_op_handler.h"
#include "threats/px_threats_connection.h"

class px_inventory_t;
class px_flow_cmds_t;
class px_task_queue_t;

class px_client_tie_t : public std::enable_shared_from_this<px_client_tie_t>,
                        public nb_ipc_link_t,
                        public px_threats_connection_t::delegate_t,
                        public px_quarantine_connection_t::delegate_t,
                        public px_scan_nexus_t::delegate,
                        public px_op_handler_t::delegate_t,
                        private px_flow_link_t
{
public:
    using socket_t = boost::asio::local::stream_protocol::socket;
    using handler_t = void (px_client_tie_t::*)(px::ClientMessage& message);

    // Frames with bodies this large or larger are parsed on the server's
    // frame checker, not on the event loop; the link reads no further
    // frame meanwhile.
    static constexpr std::uint64_t large_body = 1048576;
    // The longest comment a scan request may carry.
    static constexpr std::size_t max_comment_size = 4096;
    // Unread answers above this close the link as too slow.
    static constexpr std::uint64_t max_queued_bytes = 2 * nb_ipc_max_message_size;
    // The time a frame has from its first byte to be complete, in wait
    // limits: the largest frame then needs about 64 MiB in eight minutes at
    // the standard wait limit, which any local client sends in far less.
    static constexpr int frame_deadline_limits = 8;
    static std::chrono::milliseconds frame_deadline();

    // Makes the link on the connected socket and starts it; the link keeps
    // itself alive through its pending operations.
    static std::shared_ptr<px_client_tie_t> create(px_inventory_t& registry, std::uint32_t uid,
                                                   std::shared_ptr<socket_t> const& socket);
    ~px_client_tie_t() override;

    // ---- What handlers use

    px_inventory_t& registry() const override { return registry_; }
    // The uid the socket was made for; every request acts for it.
    std::uint32_t uid() const override { return uid_; }
    // "Client 0x" and the link's number in lower-case hex; numbers are never reused.
    std::string const& prefix() const override { return prefix_; }
    // debug_client_ipc of the current configuration.
    bool debug_ipc() const;
    // Debug "<prefix> <text>", written only with debug_ipc() on.
    void debug(std::string const& text) const;
    // Warning "<prefix>: <text>".
    void warning(std::string const& text) const;
    // Queues the message; throws boost::system::system_error when it is larger
    // than a frame may be. Nothing is sent once the link is closed. A client
    // that lets more than max_queued_bytes wait is closed (torn down on the
    // next turn of the event loop, so the caller may go on using the link).
    void send(px::ServerMessage const& message) override;
    // Queues frames made ahead (nb_ipc_append_frame) as send() queues a
    // message, taking the bytes out of `frames`.
    void send_frames(nb_ipc_buffer_t& frames);
    // The engines' connections; they exist from start to teardown.
    px_threats_connection_t& threats() { return *threats_; }
    px_quarantine_connection_t& quarantine() { return *quarantine_; }
    // The scan tasks this client started.
    px_client_scan_t& client_scan() { return client_scan_; }
    // The failure policy for failures outside a handler: Warning with the
    // exception's text, then the link fails with the mapped error. Nothing
    // when the link is already torn down.
    void fail(std::exception const& e);

private:
    px_client_tie_t(px_inventory_t& registry, std::uint32_t uid);

    void start(std::shared_ptr<socket_t> const& socket);
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override;
    // Runs once: count, socket, connections, then "Destroyed".
    void disconnect();
    void close_as_too_slow();
    // Warning `reason`, then the socket is closed and the link torn down on
    // the next turn of the event loop.
    void close_for(std::string const& reason);
    // What the link holds now: its read buffer beyond its first chunk, a
    // large frame being parsed, and its unread answers.
    std::uint64_t holding(std::uint64_t read_capacity) const;
    // Takes the link's holding to `bytes` in the quota; false, nothing
    // changed, when the quota refused it (the reason in refused_).
    bool hold(std::uint64_t bytes);
    // Closes the link whose holding the quota refused.
    void close_over_quota(std::uint64_t wanted);
    // The quota takes the room of this link: it closes.
    void evicted(px_link_quota_t::over_t why, std::uint64_t held);
    // The Warning of a link closed by the quota.
    std::string over_quota_text(px_link_quota_t::over_t why, std::uint64_t bytes) const;
    // Checks once in each wait limit whether an unfinished frame made no
    // progress since the last check, and at an unfinished frame's deadline
    // whether it is still unfinished; closes the link then.
    void check_stall_later();
    void check_stall();
    // Bytes the client sent wait in the socket, unread by the daemon.
    bool unread_bytes_wait() const;
    // Whether the link holds part of a frame from the client, and when the
    // first byte of that frame arrived.
    bool frame_unfinished() const;
    boost::optional<std::chrono::steady_clock::time_point> unfinished_frame_begun() const;
    void on_read_reserve(std::uint64_t capacity) override;
    // A large frame taken over from the link's reads: what has arrived of
    // it, and a duplicate of the socket that the frame checker reads the
    // rest from.
    struct large_frame_t;
    void on_large_frame(nb_ipc_buffer_t& frame) override;
    // Event loop: has the frame checker read on once the socket has bytes.
    void wait_large_frame(std::shared_ptr<large_frame_t> const& large);
    // Event loop: a frame given up is freed on the frame checker.
    void free_large_frame(std::shared_ptr<large_frame_t>&& large);
    // Event loop: queues the frame's next turn on the frame checker.
    void read_large_frame_later(std::shared_ptr<large_frame_t> const& large);
    // Frame checker: reads what has arrived of the frame, never past its
    // end, its room growing as the quota allows; once it is whole, checks it.
    void read_large_frame(std::shared_ptr<px_task_queue_t> const& checker, std::shared_ptr<large_frame_t> const& large);
    // Event loop: the room of the frame being read grows to `capacity`
    // bytes; false when the link is gone or the quota refused it (the link
    // is closed then).
    bool grow_large_frame(std::uint64_t capacity);
    // Frame checker: parses a large frame's body and frees it, then hands
    // the message to on_large_parsed() on the event loop.
    void check_large_frame(std::shared_ptr<px_task_queue_t> const& checker, nb_ipc_buffer_t& frame);
    // Event loop: dispatches a large frame's message (none: it did not
    // parse; `missing` names the required fields it lacks), then reads on.
    void on_large_parsed(std::shared_ptr<px::ClientMessage> const& message, std::string const& missing);
    void on_write_begin() override;
    void on_write_end() override;

    // ---- Dispatch (px_client_tie_dispatch.cpp)

    static handler_t handler_of(px::ClientMessage::ClientMessageTag tag);
    void dispatch(px::ClientMessage& message);
    // A tag without a handler: throws EC_UNEXPECTED_MESSAGE.
    void unexpected(px::ClientMessage& message);

    // ---- Scan-information subscription (px_client_tie_scan_info.cpp)

    void subscribe_to_scan_info(px::ClientMessage& message);
    void unsubscribe_from_scan_info(px::ClientMessage& message);

    void scan_info_notification(px::ScanInfo const& info) override;
    std::int64_t register_task_threat(std::uint32_t task_id, qm::ScanReport const& report, std::uint64_t st_dev,
                                      std::uint64_t st_ino) override;
    bool started_task(std::uint32_t task_id) const override;

    // ---- Directory listing (px_client_tie_list_dir.cpp)

    void list_dir_request(px::ClientMessage& message);
    // Lists `dir` for `uid` on the listing worker, in the place `ticket`
    // holds; answers on the event loop.
    void list_directory(px_list_dir_t::ticket_ptr_t const& ticket, std::uint32_t serial,
                        std::uint32_t uid, boost::filesystem::path const& dir);
    // The Debug lines of a listing, as the configuration stands now.
    px_list_dir_log_t list_dir_log() const;
    // Sends one listing answer when the link is still up.
    px_list_dir_t::answer_t list_dir_answer();

    // ---- Disks (px_client_tie_disks.cpp)

    // Lists the disks on the disk worker; answers on the event loop.
    void enumerate_disks_request(px::ClientMessage& message);

    // ---- File-event flows (px_client_tie_flows.cpp): the link's flow
    // commands own its one flow and reach the link as a px_flow_link_t
    // (registry(), uid(), prefix() and send() above, and the two below).

    void open_flow(px::ClientMessage& message);
    void flow_options_notification(px::ClientMessage& message);
    void flow_data_notification(px::ClientMessage& message);
    void close_flow_request(px::ClientMessage& message);

    bool link_open() const override;
    void neutralize(qm::ThreatOp op, qm::ScanReport const& report, std::uint64_t st_dev, std::uint64_t st_ino,
                    qm::Application origin, std::int32_t pid, std::uint32_t uid, px_hash_set_t hashes) override;

    // ---- Scan commands (px_client_tie_scan.cpp)

    void start_scan(px::ClientMessage& message);
    void interrupt_scan(px::ClientMessage& message);
    // The configuration daemon's answer for the token of a request.
    void on_start_scan_token(std::uint32_t serial, px::ScanRequest const& request,
                             boost::optional<qm::Application> const& app);
    void on_interrupt_scan_token(std::uint32_t task_id, boost::optional<qm::Application> const& app);
    // Registers the task for `uid` and answers START_SCAN_RESPONSE; refuses
    // it with EC_LIMIT_REACHED when the link has as many unfinished tasks as
    // it may.
    void start_task(std::uint32_t serial, px::ScanRequest const& request, std::uint32_t uid);
    // Answers START_SCAN_RESPONSE with `serial` and the error `code`.
    void refuse_start(std::uint32_t serial, qm::ErrorCode code);
    // Runs `check` (which throws the refusal, if any), then interrupts the
    // task; answers INTERRUPT_SCAN_RESPONSE with the outcome either way.
    void interrupt_task(std::uint32_t task_id, std::function<void()> const& check);

    // ---- Threats and quarantine relays (px_client_tie_relays.cpp)

    void subscribe_to_threats(px::ClientMessage& message);
    void unsubscribe_from_threats(px::ClientMessage& message);
    void threat_op_request(px::ClientMessage& message);
    void threat_sync_request(px::ClientMessage& message);
    void my_threat_notification(px::ClientMessage& message);
    void discovery_quarantine_request(px::ClientMessage& message);
    void subscribe_to_quarantine(px::ClientMessage& message);
    void unsubscribe_from_quarantine(px::ClientMessage& message);
    void quarantine_op_request(px::ClientMessage& message);
    void quarantine_lock_request(px::ClientMessage& message);
    void quarantine_unlock_request(px::ClientMessage& message);

    void threats_subscribed(std::string const& db_path, std::int64_t history_id) override;
    void threats_notification(std::int64_t history_id) override;
    void threats_alarm(boost::system::error_code const& ec) override;
    void threats_op_response(boost::system::error_code const& ec, std::uint32_t serial,
                             boost::optional<qm::ThreatOp> op, qm::ScanReport const* cured,
                             boost::system::error_code const& cure_failed, px_op_record_t const& record) override;
    void threat_sync_response(boost::system::error_code const& ec, std::uint32_t serial,
                              std::int64_t history_id) override;
    void task_threat_handled(std::uint32_t task_id) override;
    void path_threat_handled(std::string const& path) override;

    void discovery_quarantine_response(boost::system::error_code const& ec,
                                       std::vector<std::string> const& paths) override;
    void quarantine_subscribed(std::string const& db_path) override;
    void quarantine_notification(std::vector<px::QEntryId> const& ids) override;
    std::uint64_t relayed_notification(std::vector<px::QEntryId> const& ids) override;
    void relay_stalled() override;
    void quarantine_alarm(boost::system::error_code const& ec) override;
    void quarantine_op_response(std::uint32_t serial, boost::system::error_code const& ec,
                                boost::optional<qm::QEntryAction> action, qm::ScanReport const* cured) override;
    void quarantine_lock_response(std::uint32_t serial, boost::system::error_code const& ec,
                                  std::string const& path) override;

    // ---- Operation handlers (px_client_tie_op_handlers.cpp): a root client
    // takes over operations on files below its prefixes.

    void register_handlers_request(px::ClientMessage& message);
    void handle_cure_response(px::ClientMessage& message);
    void handle_quarantine_response(px::ClientMessage& message);
    void handle_delete_response(px::ClientMessage& message);
    void handle_restore_qentry_response(px::ClientMessage& message);
    void handle_discovery_response(px::ClientMessage& message);
    void handle_update_qentry_response(px::ClientMessage& message);
    // The link's handler for a response; throws EC_UNEXPECTED_MESSAGE when
    // the client never registered.
    px_op_handler_t& op_handler() const;
    // At teardown: the registry forgets the handler and fails what it holds.
    void unregister_op_handler();

    void handle_cure_request(std::uint32_t serial, std::string const& path) override;
    void handle_quarantine_request(std::uint32_t serial, qm::QEntry qentry) override;
    void handle_delete_request(std::uint32_t serial, std::string const& path, qm::FileStat stat) override;
    void handle_restore_qentry_request(std::uint32_t serial, qm::QEntry qentry, std::string const& restore_path,
                                       qm::FileStat dir_stat) override;
    void handle_discovery_request(std::uint32_t serial, std::vector<std::string> const& site,
                                  std::vector<std::string> const& qpath) override;
    void handle_update_qentry_request(std::uint32_t serial, qm::QEntry qentry) override;
    std::string const& handler_name() const override { return prefix_; }

    // ---- Open proxy (px_client_tie_proxies.cpp)

    // What the open proxy sees of this link.
    class proxy_link_t : public px_proxy_link_t
    {
    public:
        explicit proxy_link_t(px_client_tie_t& link)
            : link_(link)
        {
        }
        px_inventory_t& registry() override { return link_.registry(); }
        void send(px::ServerMessage const& message) override;
        std::uint32_t uid() const override { return link_.uid(); }
        std::string const& prefix() const override { return link_.prefix(); }
        px_threats_connection_t& threats() override { return link_.threats(); }

    private:
        px_client_tie_t& link_;
    };

    void open_proxy(px::ClientMessage& message);
    void proxy_options_notification(px::ClientMessage& message);
    void proxy_scan_request(px::ClientMessage& message);
    void close_proxy_request(px::ClientMessage& message);

    static constexpr unsigned max_threat_requests = 4096;

    // A place in `requests` for a request keeping `bytes`, counted in the
    // link's holding; false when there is none (EC_LIMIT_REACHED).
    bool admit_engine_request(px_engine_requests_t& requests, px_engine_requests_t::kind_t kind,
                              std::uint32_t serial, std::uint64_t bytes);
    // Sends `message` and logs "--> <its tag>" and `detail`.
    void answer(px::ServerMessage const& message, std::string const& detail = std::string());
    // Answers with `message` failed with `ec`: "--> <its tag> (<message of ec>)".
    void answer_failed(px::ServerMessage& message, boost::system::error_code const& ec);

    px_inventory_t& registry_;
    std::uint32_t uid_;
    std::unique_ptr<px_threats_connection_t> threats_;
    std::unique_ptr<px_quarantine_connection_t> quarantine_;
    // The scan-information subscription, while there is one.
    std::shared_ptr<px_scan_nexus_t> nexus_;

    // Reads directories on a worker of its own; stopped at teardown.
    std::unique_ptr<px_list_dir_t> list_dir_;
    // Enumerates disks on a worker of its own; stopped at teardown.
    std::unique_ptr<px_disk_lister_t> disk_lister_;
    // Scan commands waiting for their token checks, and the bytes of their
    // scan requests and tokens.
    px_request_bound_t scan_bound_;
    // Requests waiting on the quarantine engine, and threat operations and
    // syncs waiting on the threats engine: a client may ask for each threat
    // it may have registered (px_threats_engine_t keeps 4096 of a link).
    px_engine_requests_t quarantine_requests_;
    px_engine_requests_t threat_requests_{ max_threat_requests };
    proxy_link_t proxy_link_{*this};
    px_proxy_cmds_t proxy_{proxy_link_};
    px_client_scan_t client_scan_;
    // While the registry makes a task this client starts.
    bool starting_task_ = false;
    std::string prefix_;
    std::unique_ptr<px_flow_cmds_t> flows_;
    // Empty until the client registers operation handlers.
    std::shared_ptr<px_op_handler_t> op_handler_;
    bool counted_ = false;
    // The link's number in the quota, and the reason of its last refusal.
    px_link_quota_t::member_t member_ = 0;
    px_link_quota_t::over_t refused_ = px_link_quota_t::over_t::pool;
    // The storage monitor's notification handed on by the relay and not
    // yet written (counted in the relay's budget, not in the quota), and
    // whether it is in the write under way.
    std::uint64_t relayed_ = 0;
    bool relayed_in_flight_ = false;
    // The wait for more of a large frame the frame checker reads, if any.
    std::shared_ptr<boost::asio::posix::stream_descriptor> frame_waiter_;
    // The capacity of a large frame being read or parsed off the event
    // loop, held as if still read.
    std::uint64_t parsing_ = 0;
    // The large frame being read, until it is whole, and the bytes the
    // frame checker has read of large frames (written there).
    std::shared_ptr<large_frame_t> reading_;
    std::atomic<std::uint64_t> large_read_{0};
    // The stall check, and what it saw last: the bytes read, and whether a
    // frame was unfinished.
    std::unique_ptr<boost::asio::steady_timer> stall_timer_;
    std::uint64_t stall_mark_ = 0;
    bool stall_unfinished_ = false;
    // When the stall check last saw progress or a change.
    std::chrono::steady_clock::time_point stall_checked_ = std::chrono::steady_clock::now();
    bool torn_down_ = false;
    boost::signals2::scoped_connection stop_connection_;
};
