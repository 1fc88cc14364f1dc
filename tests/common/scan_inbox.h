// What a client of the daemon received, in order and with the time each
// message came, and the scan-information records in it; subscribing so that
// tasks started later on other links are seen from their start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "pellax_client_ipc.pb.h"

struct scan_inbox_t
{
    std::vector<px::ServerMessage> messages;
    std::vector<std::chrono::steady_clock::time_point> received_at;

    // The records about `task`, in order.
    std::vector<px::ScanInfo> records(std::uint32_t task) const;
    // The states of `task`'s records, repeats of one state folded.
    std::vector<int> states(std::uint32_t task) const;
    bool has_state(std::uint32_t task, px::ScanState state) const;
    std::vector<px::ScanInfoReport> reports(std::uint32_t task) const;
    // When the first message carrying a report on `object` came; the epoch
    // when none did.
    std::chrono::steady_clock::time_point report_time(std::string const& object) const;
    std::set<std::uint32_t> tasks() const;

    // Receives until `done` holds; fails on time-out or a closed link.
    testing::AssertionResult receive_until(client_peer_t& client, std::function<bool()> const& done,
                                           int timeout_ms = 20000);
    // Sends the subscription and waits until the link has handled it (the
    // answer to a request sent after it came).
    testing::AssertionResult subscribe(client_peer_t& client, px::ClientMessage const& request);
};

// SUBSCRIBE_TO_SCAN_INFO with these options.
px::ClientMessage px_subscribe_message(bool clean, bool threats, unsigned progress_ms = 0, bool errors = false);

// START_SCAN_REQUEST of `dir` by this process (origin Morvad).
px::ClientMessage px_start_message(std::uint32_t serial, std::string const& dir);
