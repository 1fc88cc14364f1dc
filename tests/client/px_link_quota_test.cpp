/*
 * Exercises a quota that bounds the links of a uid and divides one pool of bytes among uids. A
 * link joins with a callback, reports its new total through hold, and leaves at its end. When a
 * growth doesn't fit, the quota either closes other links through their callbacks or returns the
 * reason for refusing. The fixture records those closings in order, so tests can check both who
 * had to yield and what is still held.
 */
#include "client/px_link_quota.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using over_t = px_link_quota_t::over_t;

// A quota of 400 bytes (users' part 300, a user's share 200) and the links
// it closed, in order.
struct quota_fixture_t
{
    px_link_quota_t quota{64, 400};
    std::vector<std::string> closed;
    std::map<px_link_quota_t::member_t, std::string> names;

    px_link_quota_t::member_t join(std::uint32_t uid, std::string const& name)
    {
        // The name is captured by value because the callback runs after join has returned. A
        // closing is recorded as name, reason and bytes held, such as "a share 120".
        auto const member = quota.join(uid, [this, name](over_t why, std::uint64_t held) {
            closed.push_back(name + (why == over_t::share ? " share " : " pool ") + std::to_string(held));
        });
        names[member] = name;
        return member;
    }
};

} // namespace

TEST(LinkQuota, EachUserButRootHasAtMostItsLinks)
{
    px_link_quota_t quota(2, 100);
    EXPECT_TRUE(quota.may_open(1000));
    auto const first = quota.join(1000, nullptr);
    auto const second = quota.join(1000, nullptr);
    EXPECT_FALSE(quota.may_open(1000));
    EXPECT_TRUE(quota.may_open(1001)) << "another user has links of their own";
    // Five links are well past the bound of two that stopped uid 1000, yet root may still open
    // more.
    for (int i = 0; i < 5; ++i)
        quota.join(0, nullptr);
    EXPECT_TRUE(quota.may_open(0));
    quota.leave(first);
    EXPECT_EQ(1u, quota.links(1000));
    EXPECT_TRUE(quota.may_open(1000));
    quota.leave(second);
    quota.leave(second);
    EXPECT_EQ(0u, quota.links(1000)) << "a leave without its join changes nothing";
}

TEST(LinkQuota, SharesOfThePool)
{
    px_link_quota_t quota(64, 400);
    EXPECT_EQ(400u, quota.share(0));
    EXPECT_EQ(200u, quota.share(1000));
    EXPECT_EQ(300u, quota.users_bytes()) << "root keeps a quarter";
}

// Each case: links that hold their bytes first, then one growth; what it
// got and which links the quota closed for it.
TEST(LinkQuota, AGrowthTakesRoomOnlyFromUidsHoldingMore)
{
    struct link_case_t
    {
        std::uint32_t uid;
        char const* name;
        std::uint64_t held;
    };
    struct case_t
    {
        char const* name;
        std::vector<link_case_t> links;
        std::uint32_t uid;         // of the growing link, a new one
        std::uint64_t grow_to;
        bool taken;
        std::vector<std::string> closed;
        std::uint64_t held_after;  // by all links
    };
    // Closing "a" in the second case brings 120 + 60 + 50 = 230, over the share of 200, down to
    // 110. In the case of uid 1002 asking for 120, closing "b" would leave 110 + 90 + 120 = 320,
    // still over 300, and both other uids would then hold less than 120. The growth is refused and
    // "b" stays open, so a refusal must not close links along the way.
    case_t const cases[] = {
        {"within the share", {{1000, "a", 100}}, 1000, 100, true, {}, 200},
        {"a user's share is half the pool, the link holding the most goes first",
         {{1000, "a", 120}, {1000, "b", 60}},
         1000, 50, true, {"a share 120"}, 110},
        {"the growing link itself holds the most: refused, nothing closed",
         {{1000, "a", 90}, {1000, "b", 90}},
         1000, 90, false, {}, 180},
        {"a uid holding more gives room to one holding less, even within its share",
         {{1000, "a", 150}, {1001, "b", 150}},
         1002, 10, true, {"a pool 150"}, 160},
        {"the users' part is full: the uid holding the most gives room",
         {{1000, "a", 100}, {1000, "b", 100}, {1001, "c", 90}},
         1002, 20, true, {"a pool 100"}, 210},
        {"not past the point where the asker's uid would hold more",
         {{1000, "a", 110}, {1001, "b", 100}, {1001, "c", 90}},
         1002, 120, false, {}, 300},
        {"root uses its reserve",
         {{1000, "a", 200}, {1001, "b", 100}},
         0, 100, true, {}, 400},
        {"root past the pool takes from the user holding the most",
         {{1000, "a", 150}, {1000, "b", 50}, {1001, "c", 100}},
         0, 150, true, {"a pool 150"}, 300},
        {"users never take root's bytes",
         {{0, "r", 350}},
         1000, 60, false, {}, 350},
        {"root never takes from a uid holding less than root would",
         {{0, "r", 250}, {1000, "a", 140}},
         0, 20, false, {}, 390},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quota_fixture_t f;
        // hold returns an empty result when it takes the bytes, so the starting links must all fit
        // before the growth is tried.
        for (auto const& l : c.links)
            ASSERT_FALSE(f.quota.hold(f.join(l.uid, l.name), l.held)) << l.name;
        auto const growing = f.join(c.uid, "grown");
        auto const refused = f.quota.hold(growing, c.grow_to);
        EXPECT_EQ(c.taken, !refused);
        EXPECT_EQ(c.closed, f.closed);
        EXPECT_EQ(c.held_after, f.quota.held());
    }
}

TEST(LinkQuota, TheReasonOfARefusal)
{
    quota_fixture_t f;
    auto const a = f.join(1000, "a");
    auto const past_share = f.quota.hold(a, 201);
    ASSERT_TRUE(past_share);
    EXPECT_EQ(over_t::share, *past_share);
    auto const r = f.join(0, "r");
    ASSERT_FALSE(f.quota.hold(r, 300));
    // 101 is within the user's share of 200, but with root's 300 it makes 401, one over the pool,
    // so the reason changes.
    auto const past_pool = f.quota.hold(a, 101);
    ASSERT_TRUE(past_pool);
    EXPECT_EQ(over_t::pool, *past_pool);
    EXPECT_EQ(0u, f.quota.held_by(1000)) << "a refusal changes nothing";
}

TEST(LinkQuota, AClosedLinkGivesItsBytesBackAndGrowsNoMore)
{
    quota_fixture_t f;
    auto const a = f.join(1000, "a");
    auto const b = f.join(1000, "b");
    ASSERT_FALSE(f.quota.hold(a, 150));
    // 150 + 60 would be 210, over the share of 200.
    ASSERT_FALSE(f.quota.hold(b, 60)) << "a, holding more, made room";
    EXPECT_EQ(std::vector<std::string>{"a share 150"}, f.closed);
    EXPECT_EQ(0u, f.quota.held_by_link(a));
    EXPECT_TRUE(f.quota.hold(a, 10)) << "a closed link takes no growth";
    EXPECT_FALSE(f.quota.hold(a, 0)) << "its teardown gives nothing back twice";
    EXPECT_EQ(60u, f.quota.held_by(1000));
    f.quota.leave(b);
    EXPECT_EQ(0u, f.quota.held());
    // The closed link still counts until its own leave, so closing frees bytes but not the link's
    // place.
    EXPECT_EQ(1u, f.quota.links(1000));
}

TEST(LinkQuota, ADecreaseIsAlwaysTaken)
{
    quota_fixture_t f;
    auto const r = f.join(0, "r");
    ASSERT_FALSE(f.quota.hold(r, 400));
    // The argument is the link's new total, not a difference: 400 becomes 30.
    EXPECT_FALSE(f.quota.hold(r, 30));
    EXPECT_EQ(30u, f.quota.held());
    EXPECT_FALSE(f.quota.hold(r, 0));
    EXPECT_EQ(0u, f.quota.held());
}
