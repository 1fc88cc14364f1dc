// The per-uid queue behind the digest worker: whose item comes next.
#include "scan/px_fair_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using queue_t = px_fair_queue_t<std::string>;

// Takes and finishes items one at a time, as one thread does, until none
// is left; the items in the order taken.
std::vector<std::string> serve_one_at_a_time(queue_t& queue)
{
    std::vector<std::string> order;
    std::uint32_t uid = 0;
    std::string item;
    while (queue.take(uid, item)) {
        order.push_back(item);
        queue.done(uid);
    }
    return order;
}

} // namespace

TEST(FairQueue, UidsAreServedInTurnWhateverOneOfThemQueued)
{
    queue_t queue;
    for (char const* item : {"a1", "a2", "a3", "a4"})
        queue.push(1000, item);
    queue.push(0, "root1");
    queue.push(1001, "b1");
    queue.push(0, "root2");
    EXPECT_EQ(7u, queue.size());
    EXPECT_EQ((std::vector<std::string>{"a1", "root1", "b1", "a2", "root2", "a3", "a4"}),
              serve_one_at_a_time(queue));
    EXPECT_EQ(0u, queue.size());
}

// A uid with an item in hand has no other taken, so two threads never work
// for one uid; a uid that comes meanwhile is served before its next item.
TEST(FairQueue, AUidHasOneItemInHandAtATime)
{
    queue_t queue;
    queue.push(1000, "a1");
    queue.push(1000, "a2");
    std::uint32_t uid = 0;
    std::string item;
    ASSERT_TRUE(queue.take(uid, item));
    EXPECT_EQ(1000u, uid);
    EXPECT_EQ("a1", item);
    EXPECT_FALSE(queue.take(uid, item)) << "a2 waits while a1 is in hand";
    EXPECT_EQ(0u, queue.ready());

    queue.push(0, "root1");
    EXPECT_EQ(1u, queue.ready());
    ASSERT_TRUE(queue.take(uid, item));
    EXPECT_EQ("root1", item) << "another uid is not held up";
    queue.push(0, "root2");
    queue.done(1000);
    queue.done(0);
    EXPECT_EQ((std::vector<std::string>{"a2", "root2"}), serve_one_at_a_time(queue));
}

// At a stop every queued item is taken out; those in hand stay until done.
TEST(FairQueue, DrainTakesTheQueuedItemsOnly)
{
    queue_t queue;
    queue.push(1000, "a1");
    queue.push(1000, "a2");
    queue.push(0, "root1");
    std::uint32_t uid = 0;
    std::string item;
    ASSERT_TRUE(queue.take(uid, item));
    std::vector<std::string> drained;
    queue.drain([&](std::uint32_t, std::string&& i) { drained.push_back(i); });
    EXPECT_EQ((std::vector<std::string>{"root1", "a2"}), drained);
    EXPECT_EQ(0u, queue.size());
    EXPECT_FALSE(queue.take(uid, item));

    queue.push(1000, "a3");
    EXPECT_FALSE(queue.take(uid, item)) << "a1 is still in hand";
    queue.done(1000);
    EXPECT_EQ((std::vector<std::string>{"a3"}), serve_one_at_a_time(queue));
}
