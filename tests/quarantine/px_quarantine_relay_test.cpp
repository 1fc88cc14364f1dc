// The storage monitor's relay against recording subscribers: every part to
// every subscriber in order, one at a time; the monitor held while the
// budget is full and called back once subscribers took enough; a
// subscriber that takes nothing given up on after the stall limit, and
// one that reads kept.
#include "quarantine/px_quarantine_relay.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct subscriber_t : px_quarantine_connection_t::delegate_t
{
    void discovery_quarantine_response(boost::system::error_code const&, std::vector<std::string> const&) override {}
    void quarantine_subscribed(std::string const&) override {}
    void quarantine_notification(std::vector<px::QEntryId> const&) override {}
    std::uint64_t relayed_notification(std::vector<px::QEntryId> const& ids) override
    {
        parts.push_back(ids.size());
        for (auto const& id : ids)
            got.push_back(id.file_id());
        return ids.size() * 10;
    }
    void relay_stalled() override { stalled = true; }
    void quarantine_alarm(boost::system::error_code const&) override {}
    void quarantine_op_response(std::uint32_t, boost::system::error_code const&, boost::optional<qm::QEntryAction>,
                                qm::ScanReport const*) override
    {
    }
    void quarantine_lock_response(std::uint32_t, boost::system::error_code const&, std::string const&) override {}

    std::vector<std::size_t> parts;
    std::vector<std::int64_t> got;
    bool stalled = false;
};

std::vector<px::QEntryId> ids(std::int64_t first, std::size_t n)
{
    std::vector<px::QEntryId> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].set_file_id(first + static_cast<std::int64_t>(i));
        out[i].set_entry_id("0123abcd-0000-4000-8000-000000000000");
        out[i].set_chunk_id("fd00:1");
    }
    return out;
}

std::vector<std::int64_t> numbers(std::int64_t first, std::size_t n)
{
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(first + static_cast<std::int64_t>(i));
    return out;
}

class QuarantineRelay : public testing::Test
{
protected:
    // Small enough that one full part of ids fills it.
    static constexpr std::uint64_t budget = 1 << 20;

    std::shared_ptr<subscriber_t> join(void const* key)
    {
        auto s = std::make_shared<subscriber_t>();
        relay.join(key, s);
        return s;
    }

    // Runs the event loop for about `d`.
    void run_for(std::chrono::milliseconds d)
    {
        io.restart();
        io.run_for(d);
    }

    boost::asio::io_context io;
    px_quarantine_relay_t relay{io, budget, 300ms};
    int rooms = 0;
    std::function<void()> room = [this] { ++rooms; };
};

TEST_F(QuarantineRelay, EverySubscriberGetsEveryPartInOrderOneAtATime)
{
    auto a = join(&io);
    auto b = join(&relay);
    std::size_t const n = 2 * px_quarantine_relay_t::part_ids + 5;
    relay.add(ids(1, n), room);
    // One part each, until its link has written it.
    EXPECT_EQ(std::vector<std::size_t>{px_quarantine_relay_t::part_ids}, a->parts);
    EXPECT_EQ(std::vector<std::size_t>{px_quarantine_relay_t::part_ids}, b->parts);
    for (int i = 0; i < 2; ++i) {
        relay.taken(&io);
        relay.taken(&relay);
    }
    std::vector<std::size_t> const all{px_quarantine_relay_t::part_ids, px_quarantine_relay_t::part_ids, 5};
    EXPECT_EQ(all, a->parts);
    EXPECT_EQ(all, b->parts);
    EXPECT_EQ(numbers(1, n), a->got);
    EXPECT_EQ(numbers(1, n), b->got);
    relay.taken(&io);
    relay.taken(&relay);
    EXPECT_EQ(0u, relay.held());
    // A late subscriber gets what comes after it joined.
    auto c = join(&rooms);
    relay.add(ids(n + 1, 3), room);
    EXPECT_EQ(numbers(n + 1, 3), c->got);
    EXPECT_EQ(numbers(1, n + 3), a->got);
}

TEST_F(QuarantineRelay, AFullRelayHoldsTheMonitorUntilSubscribersTakeEnough)
{
    auto a = join(&io);
    auto b = join(&relay);
    EXPECT_TRUE(relay.add(ids(1, 10), room));
    EXPECT_FALSE(relay.add(ids(11, 3 * px_quarantine_relay_t::part_ids), room));
    EXPECT_GE(relay.held(), budget);
    // a reads on, b slowly: the parts b has not had stay.
    for (int i = 0; i < 4; ++i)
        relay.taken(&io);
    EXPECT_EQ(numbers(1, 10 + 3 * px_quarantine_relay_t::part_ids), a->got);
    EXPECT_EQ(0, rooms);
    relay.taken(&relay);
    relay.taken(&relay);
    EXPECT_EQ(0, rooms) << relay.held();
    // b has its last part: only that part's frame is held.
    relay.taken(&relay);
    EXPECT_EQ(1, rooms);
    EXPECT_LT(relay.held(), budget);
    EXPECT_EQ(numbers(1, 10 + 3 * px_quarantine_relay_t::part_ids), b->got);
    EXPECT_FALSE(a->stalled || b->stalled);
    // A subscriber that leaves gives its parts back too.
    EXPECT_FALSE(relay.add(ids(1, 3 * px_quarantine_relay_t::part_ids), room));
    relay.taken(&io);
    relay.taken(&io);
    relay.taken(&io);
    EXPECT_EQ(1, rooms);
    relay.leave(&relay);
    EXPECT_EQ(2, rooms);
    EXPECT_EQ(0u, relay.held());
}

TEST_F(QuarantineRelay, ASubscriberThatTakesNothingIsGivenUpOnAndTheOthersGoOn)
{
    auto reader = join(&io);
    auto idle = join(&relay);
    std::size_t const n = 4 * px_quarantine_relay_t::part_ids;
    auto const full = std::chrono::steady_clock::now();
    EXPECT_FALSE(relay.add(ids(1, n), room));
    // The reader takes what it can within the stall limit.
    for (int i = 0; i < 3; ++i)
        relay.taken(&io);
    run_for(100ms);
    // Nobody is given up on before the limit (unless this machine was too
    // slow to look in time).
    if (std::chrono::steady_clock::now() - full < 250ms) {
        EXPECT_FALSE(idle->stalled);
        EXPECT_EQ(0, rooms);
    }
    for (int i = 0; i < 100 && !idle->stalled; ++i)
        run_for(100ms);
    EXPECT_TRUE(idle->stalled);
    EXPECT_FALSE(reader->stalled);
    EXPECT_EQ(1, rooms);
    relay.taken(&io);
    EXPECT_EQ(numbers(1, n), reader->got);
    EXPECT_EQ(0u, relay.held());
    // Its link's teardown comes later: nothing to give back then.
    relay.leave(&relay);
    EXPECT_EQ(0u, relay.held());
}

TEST_F(QuarantineRelay, WithoutSubscribersNothingIsKeptAndStopDropsEverything)
{
    EXPECT_TRUE(relay.add(ids(1, 3 * px_quarantine_relay_t::part_ids), room));
    EXPECT_EQ(0u, relay.held());
    auto a = join(&io);
    EXPECT_FALSE(relay.add(ids(1, 3 * px_quarantine_relay_t::part_ids), room));
    relay.stop();
    EXPECT_EQ(0u, relay.held());
    run_for(600ms);
    EXPECT_EQ(0, rooms);
    EXPECT_FALSE(a->stalled);
}

} // namespace
