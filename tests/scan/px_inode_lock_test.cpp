// Inode locks across owners: one holder per key, parked files resumed by a
// release anywhere, and keys given back at stop and destruction.
#include "scan/px_inode_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry_fixture.h"
#include "common/scratch_dir.h"

namespace {

using file_t = std::shared_ptr<std::string>;
using lock_set_t = px_lock_set_t<file_t>;

file_t file(char const* name)
{
    return std::make_shared<std::string>(name);
}

class InodeLocks : public ::testing::Test
{
protected:
    InodeLocks()
        : inodes(*f.inventory->inode_locks)
    {
        released_connection = inodes.released.connect(
            [this](unsigned long dev, unsigned long ino) { released.emplace_back(dev, ino); });
    }

    // A lock set whose resume callback records the files it gets back.
    std::unique_ptr<lock_set_t> make_set(std::vector<file_t>& resumed)
    {
        return std::unique_ptr<lock_set_t>(
            new lock_set_t(*f.inventory, [&resumed](file_t const& p) { resumed.push_back(p); }));
    }

    registry_fixture_t f;
    px_inode_lock_set_t& inodes;
    std::vector<std::pair<unsigned long, unsigned long>> released;
    boost::signals2::scoped_connection released_connection;
};

} // namespace

TEST_F(InodeLocks, InodeSetHasOneHolderPerKeyAndSignalsOnlyRealReleases)
{
    EXPECT_TRUE(inodes.lock(1, 2));
    EXPECT_FALSE(inodes.lock(1, 2));
    EXPECT_TRUE(inodes.lock(2, 1)) << "keys are pairs, not one number";
    inodes.unlock(1, 3);
    EXPECT_TRUE(released.empty()) << "a free key was signalled";
    inodes.unlock(1, 2);
    inodes.unlock(1, 2);
    EXPECT_EQ(released, (decltype(released) {{1, 2}}));
    EXPECT_FALSE(inodes.is_locked(1, 2));
    EXPECT_TRUE(inodes.is_locked(2, 1));
    inodes.unlock(2, 1);
}

// Two hard links of one inode in one scanner: the second waits (listed once,
// however often it asks) until the same set gives the key back.
TEST_F(InodeLocks, SecondFileOfAnInodeWaitsForItsOwnSet)
{
    std::vector<file_t> resumed;
    auto set = make_set(resumed);
    auto const a = file("a"), b = file("b");

    EXPECT_TRUE(set->lock(7, 9, a));
    EXPECT_FALSE(set->lock(7, 9, b));
    EXPECT_FALSE(set->lock(7, 9, b));
    EXPECT_EQ(set->waiting(), 1u);

    set->unlock(7, 9, a);
    EXPECT_EQ(resumed, std::vector<file_t> {b});
    EXPECT_EQ(set->waiting(), 0u);
    EXPECT_TRUE(set->lock(7, 9, b));
    EXPECT_TRUE(set->holds(7, 9));
}

TEST_F(InodeLocks, OneReleaseResumesEverySetAndOnlyOneRelocks)
{
    std::vector<file_t> resumed_one, resumed_two, resumed_three;
    auto one = make_set(resumed_one);
    auto two = make_set(resumed_two);
    auto three = make_set(resumed_three);
    auto const held = file("held"), x = file("x"), y = file("y"), z = file("z");

    ASSERT_TRUE(one->lock(5, 5, held));
    EXPECT_FALSE(two->lock(5, 5, x));
    EXPECT_FALSE(three->lock(5, 5, y));
    EXPECT_FALSE(three->lock(5, 5, z));

    one->unlock(5, 5, held);
    EXPECT_EQ(resumed_two, std::vector<file_t> {x});
    EXPECT_EQ(resumed_three, (std::vector<file_t> {y, z}));
    EXPECT_TRUE(resumed_one.empty());

    // The key was not taken for anyone: the first to ask again wins.
    EXPECT_TRUE(three->lock(5, 5, y));
    EXPECT_FALSE(two->lock(5, 5, x));
    EXPECT_FALSE(three->lock(5, 5, z));
    EXPECT_EQ(two->waiting() + three->waiting(), 2u);

    three->unlock(5, 5, y);
    EXPECT_EQ(resumed_two, (std::vector<file_t> {x, x}));
    EXPECT_EQ(resumed_three, (std::vector<file_t> {y, z, z}));
}

// A set gives back only what it holds, so a key held by another owner (or
// a flow) is never freed by mistake.
TEST_F(InodeLocks, UnlockOfAKeyNotHeldChangesNothing)
{
    std::vector<file_t> resumed_one, resumed_two;
    auto one = make_set(resumed_one);
    auto two = make_set(resumed_two);
    auto const mine = file("mine");
    ASSERT_TRUE(one->lock(3, 4, mine));
    ASSERT_TRUE(inodes.lock(3, 5)); // a flow's key

    two->unlock(3, 4, mine);
    two->unlock(3, 5, mine);
    one->unlock(3, 5, mine);
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(inodes.is_locked(3, 4));
    EXPECT_TRUE(inodes.is_locked(3, 5));
    EXPECT_TRUE(one->holds(3, 4));
    inodes.unlock(3, 5);
}

// Two hard links of one file in one scanner. A gives the key back at its
// engine result (its threat report then waits for the cloud) and B takes it;
// when A's held report is handled again, B's key must stay held while B is
// at the engine.
TEST_F(InodeLocks, AFileGivesBackOnlyTheKeyTakenForIt)
{
    scratch_dir_t dir{"inode-locks"};
    std::string const path_a = dir.write("a", "content");
    std::string const path_b = dir.path() + "/b";
    ASSERT_EQ(0, ::link(path_a.c_str(), path_b.c_str()));
    struct stat st_a, st_b;
    ASSERT_EQ(0, ::lstat(path_a.c_str(), &st_a));
    ASSERT_EQ(0, ::lstat(path_b.c_str(), &st_b));
    ASSERT_EQ(st_a.st_ino, st_b.st_ino);
    auto const dev = st_a.st_dev, ino = st_a.st_ino;

    std::vector<file_t> resumed;
    auto set = make_set(resumed);
    auto const a = file(path_a.c_str()), b = file(path_b.c_str());
    ASSERT_TRUE(set->lock(dev, ino, a));
    ASSERT_FALSE(set->lock(st_b.st_dev, st_b.st_ino, b));
    set->unlock(dev, ino, a);
    ASSERT_EQ(resumed, std::vector<file_t> {b});
    ASSERT_TRUE(set->lock(st_b.st_dev, st_b.st_ino, b));
    released.clear();

    set->unlock(dev, ino, a);
    EXPECT_TRUE(released.empty()) << "A's second pass gave B's key back";
    EXPECT_TRUE(inodes.is_locked(dev, ino));
    EXPECT_EQ(b, set->holder(dev, ino));

    set->unlock(dev, ino, b);
    EXPECT_FALSE(inodes.is_locked(dev, ino));
    EXPECT_FALSE(set->holder(dev, ino));
}

TEST_F(InodeLocks, StopDropsWaitersAndResumesNothingButKeepsKeys)
{
    std::vector<file_t> resumed_one, resumed_two;
    auto one = make_set(resumed_one);
    auto two = make_set(resumed_two);
    auto const a = file("a");
    ASSERT_TRUE(one->lock(1, 1, a));
    ASSERT_FALSE(two->lock(1, 1, file("b")));
    ASSERT_TRUE(two->lock(2, 2, file("c")));

    f.inventory->stop_signal();
    EXPECT_EQ(two->waiting(), 0u);
    EXPECT_TRUE(two->holds(2, 2));

    one->unlock(1, 1, a);
    EXPECT_TRUE(resumed_two.empty());
    // Resumes stay off even for files parked after the stop.
    ASSERT_TRUE(one->lock(1, 1, a));
    ASSERT_FALSE(two->lock(1, 1, file("d")));
    one->unlock(1, 1, a);
    EXPECT_TRUE(resumed_two.empty());
}

TEST_F(InodeLocks, DestroyingOrReleasingASetGivesItsKeysBack)
{
    std::vector<file_t> resumed_one, resumed_two;
    auto one = make_set(resumed_one);
    auto two = make_set(resumed_two);
    auto const w = file("w"), v = file("v");
    ASSERT_TRUE(one->lock(9, 2, file("a")));
    ASSERT_TRUE(one->lock(9, 1, file("b")));
    ASSERT_FALSE(one->lock(9, 1, file("parked in one")));
    ASSERT_FALSE(two->lock(9, 2, w));
    ASSERT_FALSE(two->lock(9, 1, v));

    one.reset();
    // In key order; the waiters of the other set are woken.
    EXPECT_EQ(released, (decltype(released) {{9, 1}, {9, 2}}));
    EXPECT_EQ(resumed_two, (std::vector<file_t> {v, w}));
    EXPECT_FALSE(inodes.is_locked(9, 1));
    EXPECT_FALSE(inodes.is_locked(9, 2));

    released.clear();
    ASSERT_TRUE(two->lock(9, 1, v));
    ASSERT_TRUE(inodes.lock(8, 8));
    ASSERT_FALSE(two->lock(8, 8, w));
    two->release_all();
    EXPECT_EQ(released, (decltype(released) {{9, 1}}));
    EXPECT_EQ(two->waiting(), 0u);
    inodes.unlock(8, 8);
    EXPECT_EQ(resumed_two.size(), 2u) << "a dropped waiter was resumed";
}
