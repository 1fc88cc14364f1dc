// The storage monitor's relay: the ids of its MY_QUARANTINE_NOTIFICATIONs on
// their way to the subscribed clients, within a budget of their own.
//
// The monitor may announce millions of entries at once, and every
// subscriber is to get them all. The relay keeps the ids once, in parts of
// at most part_ids (what one QUARANTINE_NOTIFICATION carries), and hands
// each subscriber one part at a time (relayed_notification()): the next only
// once the client's link has written the last (taken()). What the relay
// holds, its parts and the parts handed out that their links have not
// written yet, counts in its budget and not in the client links' quota.
// Once it holds max_bytes or more, add() answers false and the monitor's
// link reads nothing more until the relay calls it back: the monitor waits
// for the subscribers, and no subscriber that reads is closed for it.
//
// A subscriber that takes nothing while the relay is full holds every
// other one back: those with parts left that have taken nothing for the
// stall limit (px_wait_limit()) while the relay stayed full are given up on
// (relay_stalled(): their links are closed as too slow).
//
// A subscriber gets the parts added after it joined, in order. Event loop
// only; `io` outlives the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/px_wait_limit.h"
#include "pellax_client_ipc.pb.h"
#include "quarantine/px_quarantine_connection.h"

class px_quarantine_relay_t
{
public:
    using client_t = px_quarantine_connection_t::delegate_t;

    // The most ids of one part, as of one of the daemon's own notifications.
    static constexpr std::size_t part_ids = 65536;
    // What the relay holds before the monitor has to wait.
    static constexpr std::uint64_t max_bytes = 67108864;  // 64 MiB

    // `stall_limit`: how long a subscriber may take nothing while the relay
    // is full.
    explicit px_quarantine_relay_t(boost::asio::io_context& io, std::uint64_t budget = max_bytes,
                                   std::chrono::milliseconds stall_limit = px_wait_limit());
    px_quarantine_relay_t(px_quarantine_relay_t const&) = delete;
    px_quarantine_relay_t& operator=(px_quarantine_relay_t const&) = delete;

    // A subscriber joins, named by `key` until it leaves; on leaving, the
    // part it has not written yet no longer counts.
    void join(void const* key, std::weak_ptr<client_t> const& client);
    void leave(void const* key);
    // The subscriber's link has written the part it was handed last.
    void taken(void const* key);

    // The monitor's ids, for every subscriber. True while the relay has
    // room; false when it is full: the monitor's link is to read nothing
    // more until `room` is called (once, when the relay has room again; it
    // is dropped when the relay stops meanwhile, or another add() comes).
    bool add(std::vector<px::QEntryId> ids, std::function<void()> room);

    // The engine's end: everything is dropped, nothing is called back.
    void stop();

    // The bytes the relay holds now, and its budget.
    std::uint64_t held() const { return held_; }
    std::uint64_t budget() const { return budget_; }

private:
    struct part_t
    {
        std::vector<px::QEntryId> ids;
        std::uint64_t bytes;
    };

    struct reader_t
    {
        std::weak_ptr<client_t> client;
        // The number of the next part to hand it.
        std::uint64_t next;
        // The bytes of the part handed out and not yet written.
        std::uint64_t out = 0;
        bool waiting = false;
        // Took a part since the relay last became full.
        bool took = false;
    };

    void feed(reader_t& reader);
    // Parts every subscriber has had go.
    void trim();
    // Calls the monitor back once there is room.
    void check_room();
    void start_timer();
    void on_timer();

    std::uint64_t const budget_;
    std::chrono::milliseconds const stall_limit_;
    boost::asio::steady_timer timer_;
    std::deque<part_t> parts_;
    // The number of parts_.front(): parts are numbered from 0 in order of arrival.
    std::uint64_t first_ = 0;
    std::map<void const*, reader_t> readers_;
    std::uint64_t held_ = 0;
    std::function<void()> room_;
    bool stopped_ = false;
    // The relay was full since its parts last ran out.
    bool flooded_ = false;
};
