/*
 * Checks that callbacks and guards tied to an owner go dead when it ends. The tests take a guard
 * or a wrapped callback from a lifetime, end or destroy that lifetime, and then show that the
 * guard reads false and the callback does nothing. They also cover state kept inside a callback
 * and guards passed between threads.
 */
#include "core/px_lifetime.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// How a callback's owner goes before the callback comes back.
enum class owner_t { lives, ended, destroyed };

struct lifetime_case_t
{
    char const* name;
    owner_t owner;
    bool runs;
};

TEST(Lifetime, GuardsAndWrappedCallbacksRunOnlyWhileTheOwnerLives)
{
    lifetime_case_t const cases[] = {
        {"owner alive", owner_t::lives, true},
        {"owner ended early", owner_t::ended, false},
        {"owner destroyed", owner_t::destroyed, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> heard;
        auto owner = std::make_unique<px_lifetime_t>();
        px_lifetime_t::guard_t const guard = owner->guard();
        auto callback = owner->wrap([&heard](std::string const& text, int n) { heard.push_back(text + std::to_string(n)); });
        if (c.owner == owner_t::ended)
            owner->end();
        if (c.owner == owner_t::destroyed)
            owner.reset();
        // After reset() there is no owner left to ask, so only the guard and the callback are
        // checked.
        if (owner) {
            EXPECT_EQ(owner->ended(), !c.runs);
        }
        EXPECT_EQ(guard.alive(), c.runs);
        EXPECT_EQ(static_cast<bool>(guard), c.runs);
        callback("late ", 7);
        EXPECT_EQ(heard, c.runs ? std::vector<std::string>{"late 7"} : std::vector<std::string>{});
    }
}

TEST(Lifetime, GuardOfNoLifetimeIsEnded)
{
    px_lifetime_t::guard_t const none;
    EXPECT_FALSE(none.alive());
    px_lifetime_t::guard_t copy = none;
    EXPECT_FALSE(copy);
}

TEST(Lifetime, WrappedCallbackKeepsItsOwnStateAcrossCalls)
{
    px_lifetime_t owner;
    int total = 0;
    // The counter lives in the wrapped callable: the calls add 1*1 and 1*2, giving 3. Had the last
    // call run after end(), it would have added 300.
    std::function<void(int)> add = owner.wrap([&total, calls = 0](int n) mutable { total += n * ++calls; });
    add(1);
    add(1);
    owner.end();
    add(100);
    EXPECT_EQ(total, 3);
}

TEST(Lifetime, GuardTakenOnAWorkerSeesTheEndOnceHandedBack)
{
    px_lifetime_t owner;
    px_lifetime_t::guard_t taken;
    std::thread worker([&] { taken = owner.guard(); });
    worker.join();
    EXPECT_TRUE(taken.alive());
    owner.end();
    // Starts true so that false can only come from the asker thread.
    bool seen = true;
    std::thread asker([&] { seen = taken.alive(); });
    asker.join();
    EXPECT_FALSE(seen);
}

}  // namespace
