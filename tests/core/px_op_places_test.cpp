#include "core/px_op_places.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using place_ptr_t = px_op_places_t::place_ptr_t;

// A user's operations together have at most max_ops_per_uid places, cures
// at most max_cures_per_uid of them; root's any number. Each place is the
// operation's own: an answer frees exactly one, whatever else the user did.
TEST(OpPlaces, AUsersOperationsAndCuresAreBoundedButNotRoots)
{
    px_op_places_t places;
    unsigned const bound = px_op_places_t::max_ops_per_uid;
    unsigned const cures = px_op_places_t::max_cures_per_uid;
    std::vector<place_ptr_t> held;
    for (unsigned i = 0; i < cures; ++i)
        held.push_back(places.admit(1000, true));
    EXPECT_EQ(nullptr, places.admit(1000, true)) << "a fifth cure";
    for (unsigned i = cures; i < bound; ++i) {
        held.push_back(places.admit(1000, false));
        ASSERT_NE(nullptr, held.back()) << i;
    }
    EXPECT_EQ(nullptr, places.admit(1000, false));
    EXPECT_EQ(bound, places.ops(1000));
    EXPECT_EQ(cures, places.cures(1000));
    EXPECT_NE(nullptr, places.admit(1001, true)) << "another user has bounds of its own";
    std::vector<place_ptr_t> roots;
    for (unsigned i = 0; i < 2 * bound; ++i) {
        roots.push_back(places.admit(0, true));
        ASSERT_NE(nullptr, roots.back()) << i;
    }

    // An operation that is not a cure frees no cure's place.
    held.back()->give_back();
    held.back()->give_back();
    EXPECT_EQ(bound - 1, places.ops(1000)) << "given back once";
    EXPECT_EQ(nullptr, places.admit(1000, true));
    auto const other = places.admit(1000, false);
    ASSERT_NE(nullptr, other);
    // A cure's answer frees a cure's place; its destruction gives nothing
    // more back.
    held.front()->give_back();
    held.front().reset();
    EXPECT_EQ(cures - 1, places.cures(1000));
    EXPECT_EQ(bound - 1, places.ops(1000));
    EXPECT_NE(nullptr, places.admit(1000, true));
}

// A place dropped while its operation waits is free at once and takes the
// operation out of its wait; one being prepared or at work goes on, and is
// dropped at its next wait or step. A hook of an earlier wait never runs.
TEST(OpPlaces, ADropFreesAWaitingPlaceAtOnceAndAnyOtherAtItsNextWaitOrStep)
{
    px_op_places_t places;
    std::vector<std::string> runs;
    auto waiting = places.admit(1000, true);
    auto working = places.admit(1000, true);
    auto preparing = places.admit(1000, true);
    waiting->on_drop([&] { runs.push_back("waiting"); });
    working->on_drop([&] { runs.push_back("stale"); });
    ASSERT_TRUE(working->enter());

    for (auto const& p : {waiting, working, preparing})
        p->drop();
    EXPECT_EQ(std::vector<std::string>{"waiting"}, runs);
    EXPECT_TRUE(waiting->dropped());
    EXPECT_FALSE(working->dropped());
    EXPECT_FALSE(preparing->dropped());
    EXPECT_EQ(2u, places.cures(1000));
    EXPECT_FALSE(waiting->enter()) << "a dropped operation goes to no step";

    // The step at work ends; the next one is not taken.
    working->leave();
    EXPECT_FALSE(working->dropped());
    EXPECT_FALSE(working->go_on());
    EXPECT_TRUE(working->dropped());
    // The one being prepared comes to a wait: it is taken out at once.
    preparing->on_drop([&] { runs.push_back("preparing"); });
    EXPECT_TRUE(preparing->dropped());
    EXPECT_EQ(0u, places.ops(1000));
    EXPECT_EQ((std::vector<std::string>{"waiting", "preparing"}), runs);
    waiting->drop();
    EXPECT_EQ(2u, runs.size()) << "a hook runs once";
}

// Places outlive their bounds and may be given back on any thread.
TEST(OpPlaces, APlaceIsGivenBackOnAnotherThreadAfterItsBoundsAreGone)
{
    place_ptr_t place;
    {
        px_op_places_t places;
        place = places.admit(1000, true);
    }
    std::thread([p = std::move(place)]() mutable { p.reset(); }).join();
    px_op_places_t places;
    auto const a = places.admit(1000, true);
    std::thread([&] { a->give_back(); }).join();
    EXPECT_EQ(0u, places.ops(1000));
}

} // namespace
