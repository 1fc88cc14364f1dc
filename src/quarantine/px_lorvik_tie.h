// The storage-monitor link: the daemon's end of one connection from the
// network-storage monitor on the "lorvik" socket.
//
// px_server_t accepts the connection and hands it to create(). The link
// reads one px.LORVIK2PellaxMessage frame at a time and passes it to the
// threats engine's or the quarantine engine's monitor connection, both made
// when the link starts; it sends px.Pellax2LORVIKMessage requests when those
// connections call its two delegate interfaces. It keeps no threat or
// quarantine state of its own: it checks the fields a message needs, traces
// the traffic (at Debug, with debug_client_ipc on) and ends on any fault:
// a frame that does not parse (EC_BAD_MESSAGE_FORMAT), a message without
// what its tag needs (EC_INVALID_ARGUMENT), an answer nobody expects
// (EC_PROTOCOL_VIOLATION), a read or write failure. Ending, both connections
// are told the error (their waiting requests fail with it) and destroyed,
// the socket is closed, and link_count is emitted with -1; the monitor is
// sent nothing. The link logs nothing about it: the connections do. While
// the quarantine engine's relay to the subscribers is full, the link reads
// nothing from the monitor (read_on() goes on).
//
// Requests of both kinds share one serial counter per link: 1, 2, ...,
// 4294967295, 1, ...
//
// Ownership: only the link's pending reads and writes hold it, and the link
// itself while it waits for read_on(); the connections hold it weakly. Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "framework/nb_ipc_link.h"
#include "pellax_lorvik_ipc.pb.h"
#include "quarantine/px_quarantine_connection_lorvik.h"
#include "threats/px_threats_connection_lorvik.h"

class px_inventory_t;

class px_lorvik_tie_t : public nb_ipc_link_t,
                        public px_threats_connection_lorvik_t::delegate_t,
                        public px_quarantine_connection_lorvik_t::delegate_t,
                        public std::enable_shared_from_this<px_lorvik_tie_t>
{
public:
    using socket_t = boost::asio::local::stream_protocol::socket;

    // +1 when a link has started, -1 when it ends after a failure (not when
    // the daemon ends). The statistics count storage-monitor links from it.
    static boost::signals2::signal<void(int)>& link_count;

    // Makes the link on the accepted socket and starts it (reading, both
    // connections made, link_count +1).
    static std::shared_ptr<px_lorvik_tie_t> create(px_inventory_t& registry, std::shared_ptr<socket_t> const& socket);
    ~px_lorvik_tie_t() override;

    // The serial that follows `serial`: 0 is never used.
    static std::uint32_t serial_after(std::uint32_t serial) { return serial == UINT32_MAX ? 1 : serial + 1; }

    // The connections' delegates: one request each.
    void sync_threat_db(std::string const& db_path) override;
    std::uint32_t threat_op_request(std::int64_t threat_id, qm::ThreatOp op, qm::Application origin,
                                    std::uint32_t pid) override;
    void sync_quarantine_db(std::string const& db_path) override;
    std::uint32_t quarantine_op_request(qm::QEntryAction action, std::int64_t file_id,
                                        std::string const& restore_path) override;
    void read_on() override;

private:
    explicit px_lorvik_tie_t(px_inventory_t& registry);

    void start(std::shared_ptr<socket_t> const& socket);
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override;

    void dispatch(px::LORVIK2PellaxMessage& message);
    // Connections destroyed (the quarantine one first), socket closed.
    void shutdown();
    // Debug "PELLAX_LORVIK_IPC: <text>" with debug_client_ipc on.
    bool tracing() const;
    void trace(std::string const& text) const;
    void send(px::Pellax2LORVIKMessage const& message);

    px_inventory_t& registry_;
    std::unique_ptr<px_threats_connection_lorvik_t> threats_;
    std::unique_ptr<px_quarantine_connection_lorvik_t> quarantine_;
    // The serial of the last request sent.
    std::uint32_t next_serial_ = 0;
    boost::signals2::scoped_connection stop_connection_;
    bool down_ = false;
    // The link itself while it reads nothing, waiting for read_on().
    std::shared_ptr<px_lorvik_tie_t> paused_self_;
};
