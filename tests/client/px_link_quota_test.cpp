#include "client/px_link_quota.h"

#include <gtest/gtest.h>

TEST(LinkQuota, EachUserButRootHasAtMostItsLinks)
{
    px_link_quota_t quota(2, 100);
    EXPECT_TRUE(quota.may_open(1000));
    quota.opened(1000);
    quota.opened(1000);
    EXPECT_FALSE(quota.may_open(1000));
    EXPECT_TRUE(quota.may_open(1001)) << "another user has links of their own";
    for (int i = 0; i < 5; ++i)
        quota.opened(0);
    EXPECT_TRUE(quota.may_open(0));
    quota.closed(1000);
    EXPECT_EQ(1u, quota.links(1000));
    EXPECT_TRUE(quota.may_open(1000));
    quota.closed(1000);
    quota.closed(1000);
    EXPECT_EQ(0u, quota.links(1000)) << "a close without its open changes nothing";
}

TEST(LinkQuota, AGrowthPastTheBudgetIsRefusedAndChangesNothing)
{
    struct case_t
    {
        char const* name;
        std::uint64_t from, to;
        bool taken;
        std::uint64_t held_after;
    };
    // The quota holds 60 of 100 bytes for other links before each case.
    case_t const cases[] = {
        {"growth within", 0, 40, true, 100},
        {"growth one past", 0, 41, false, 60},
        {"own bytes grow within", 10, 50, true, 100},
        {"own bytes grow past", 10, 51, false, 60},
        {"decrease", 30, 5, true, 35},
        {"to nothing", 30, 0, true, 30},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        px_link_quota_t quota(64, 100);
        ASSERT_TRUE(quota.hold(0, 60 - c.from));
        ASSERT_TRUE(quota.hold(0, c.from));
        EXPECT_EQ(c.taken, quota.hold(c.from, c.to));
        EXPECT_EQ(c.held_after, quota.held());
    }
}
