// A client on a client socket of the daemon, driven synchronously by a test:
// px.ClientMessage frames (or raw bytes) out, px.ServerMessage frames in with
// a time limit.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/monitor_peer.h"
#include "pellax_client_ipc.pb.h"

class client_peer_t
{
public:
    // Connects to the socket at `path`; a failure is a test failure.
    explicit client_peer_t(std::string const& path);
    // Takes over a connected descriptor (the client's end of a socketpair).
    explicit client_peer_t(int fd);

    int fd() const { return frames_.fd(); }
    void close() { frames_.close(); }

    void send(px::ClientMessage const& message);
    void send_raw(std::string const& bytes) { frames_.send_raw(bytes); }

    testing::AssertionResult receive(px::ServerMessage& message, int timeout_ms = 10000);
    // True when the daemon closed the connection within `timeout_ms`.
    bool wait_eof(int timeout_ms = 10000) { return frames_.wait_eof(timeout_ms); }
    // True when nothing at all arrives within `ms`.
    bool quiet(int ms) { return frames_.quiet(ms); }

private:
    // The framing is the monitor link's; no statistics frames to skip here.
    monitor_peer_t frames_;
};

px::ClientMessage px_client_message(px::ClientMessage::ClientMessageTag tag);

// A QUARANTINE_OP_REQUEST for the entry `file_id`, restored to `to` when not
// empty.
px::ClientMessage px_quarantine_op_message(std::uint32_t serial, qm::QEntryAction action, std::int64_t file_id,
                                           std::string const& to = "");

// Sends a request the daemon answers at once (UNSUBSCRIBE_FROM_THREATS) and
// receives its answer: the link is up and serving.
testing::AssertionResult px_served(client_peer_t& client);
