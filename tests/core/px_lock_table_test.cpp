/*
 * Runs scripted scenarios against a lock table that ties ids to owners and holds callbacks waiting
 * for an id. Small helpers build the steps, and one loop applies them in order to a fresh table,
 * while waiters append to a log that RAN steps compare. The log is cumulative, so a later RAN
 * repeats the tags that ran before and would show a waiter that ran twice. A separate test covers
 * a table destroyed with a waiter pending.
 */
#include "core/px_lock_table.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/nb_error.h"

namespace {

// The table gets owners as void pointers, so these chars only supply two distinct addresses.
char owner_a;
char owner_b;
void const* const A = &owner_a;
void const* const B = &owner_b;

enum op_t { LOCK, WAIT, UNLOCK, UNLOCK_ALL, LOCKED, FREE, RAN };

// One step of a scenario. LOCK expects `code`; WAIT adds a waiter that records
// `tag` and whether the id was still locked when it ran ("+" or "-"); RAN
// expects the waiters run so far, joined by blanks.
struct step_t
{
    op_t op;
    void const* owner;
    std::int64_t id;
    int code;
    std::string tag;
};

step_t lock(void const* o, std::int64_t id, int code) { return {LOCK, o, id, code, {}}; }
step_t wait(std::int64_t id, std::string tag) { return {WAIT, nullptr, id, 0, std::move(tag)}; }
step_t unlock(void const* o, std::int64_t id) { return {UNLOCK, o, id, 0, {}}; }
step_t unlock_all(void const* o) { return {UNLOCK_ALL, o, 0, 0, {}}; }
step_t locked(std::int64_t id) { return {LOCKED, nullptr, id, 0, {}}; }
// The underscore keeps the name apart from the C library's free().
step_t free_(std::int64_t id) { return {FREE, nullptr, id, 0, {}}; }
step_t ran(std::string tags) { return {RAN, nullptr, 0, 0, std::move(tags)}; }

// The smallest id of the type checks the order at the edge of the range: it must sort before -1
// and 0.
std::int64_t const lowest = std::numeric_limits<std::int64_t>::min();

struct scenario_t
{
    char const* name;
    std::vector<step_t> steps;
};

TEST(LockTable, scenarios)
{
    int const ok = qm::EC_OK;
    int const busy = qm::EC_ALREADY_IN_PROGRESS;
    // In the unlock_all scenario A locks 9 before 3, yet the waiters of 3 run first, in the order
    // they were added; B's lock on 5 and its waiter w5 stay untouched.
    std::vector<scenario_t> const scenarios = {
        {"a locked id refuses every second lock",
         {free_(7), lock(A, 7, ok), locked(7), lock(A, 7, busy), lock(B, 7, busy), free_(8)}},
        {"waiters run at unlock in order, while still locked",
         {lock(A, 7, ok), wait(7, "w1"), wait(7, "w2"), ran(""), unlock(A, 7), ran("w1+ w2+"), free_(7),
          lock(B, 7, ok), unlock(B, 7), ran("w1+ w2+")}},
        {"unlock by another owner or of a free id is ignored",
         {lock(A, 7, ok), wait(7, "w"), unlock(B, 7), unlock(A, 8), locked(7), ran(""), unlock(A, 7),
          ran("w+"), unlock(A, 7), ran("w+")}},
        {"unlock_all releases the owner's ids in ascending order",
         {lock(A, 9, ok), lock(B, 5, ok), lock(A, 3, ok), wait(9, "w9"), wait(5, "w5"), wait(3, "w3a"),
          wait(3, "w3b"), unlock_all(A), ran("w3a+ w3b+ w9+"), free_(3), free_(9), locked(5),
          unlock_all(A), ran("w3a+ w3b+ w9+")}},
        {"negative ids are ordinary ids",
         {lock(A, -1, ok), lock(B, -1, busy), lock(A, lowest, ok), lock(A, 0, ok), wait(-1, "m1"),
          wait(lowest, "min"), wait(0, "zero"), unlock_all(A), ran("min+ m1+ zero+"), free_(-1),
          free_(lowest)}},
    };

    for (auto const& s : scenarios) {
        SCOPED_TRACE(s.name);
        px_lock_table_t table;
        std::string log;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            auto const& st = s.steps[i];
            switch (st.op) {
            case LOCK: {
                auto const ec = table.lock(st.owner, st.id);
                EXPECT_EQ(ec.value(), st.code);
                EXPECT_STREQ(ec.category().name(), "qm.Error");
                break;
            }
            case WAIT:
                // The waiter asks the table from inside unlock(), so the table has to allow
                // is_locked() during that call. It records "+" because the id is freed only after
                // its waiters ran.
                table.wait(st.id, [&table, &log, st] {
                    log += (log.empty() ? "" : " ") + st.tag + (table.is_locked(st.id) ? "+" : "-");
                });
                break;
            case UNLOCK: table.unlock(st.owner, st.id); break;
            case UNLOCK_ALL: table.unlock_all(st.owner); break;
            case LOCKED: EXPECT_TRUE(table.is_locked(st.id)); break;
            case FREE: EXPECT_FALSE(table.is_locked(st.id)); break;
            case RAN: EXPECT_EQ(log, st.tag); break;
            }
        }
    }
}

TEST(LockTable, destruction_drops_waiters_unrun)
{
    bool ran = false;
    {
        px_lock_table_t table;
        // An empty error code means the lock was taken, so ASSERT_FALSE passes on success.
        ASSERT_FALSE(table.lock(A, 1));
        table.wait(1, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

}  // namespace
