/*
 * Hands one healing result from the thread that produces it to an owner that waits only for a
 * limited time. Within the limit wait_for() returns the report or throws the failure. After the
 * limit it returns false, and the owner then sets a late function that receives the answer,
 * whichever of the two comes first. An answer is given out once, by one of these routes.
 */
#include "quarantine/px_late_cure.h"

#include <chrono>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

qm::ScanReport report_of(char const* object)
{
    qm::ScanReport r;
    r.set_object(object);
    r.set_cured(true);
    return r;
}

} // namespace

TEST(LateCure, AnAnswerInTimeIsTheWaitsAndNoneLater)
{
    px_late_cure_t cure;
    std::thread healer([&] { cure.finish(report_of("a")); });
    qm::ScanReport got;
    // The healer may finish before or after the wait begins, and both must succeed. The 60 seconds
    // are only an upper bound.
    ASSERT_TRUE(cure.wait_for(std::chrono::seconds(60), got));
    healer.join();
    EXPECT_EQ("a", got.object());
    bool late = false;
    // The wait has already taken "a", so setting the function must not replay it, and the later
    // "b" must not reach it either.
    cure.on_late([&](boost::system::error_code const&, qm::ScanReport const&) { late = true; });
    cure.finish(report_of("b"));
    EXPECT_FALSE(late) << "the wait had the answer";
}

TEST(LateCure, AnAnswerAfterTheLimitGoesToTheLateFunctionOnce)
{
    struct case_t
    {
        char const* name;
        bool answer_first;  // the answer comes before the late function is set
    } const cases[] = { { "late function waiting", false }, { "answer waiting", true } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        px_late_cure_t cure;
        qm::ScanReport got;
        // With no answer given, the wait runs out and leaves the object ready for a late function.
        EXPECT_FALSE(cure.wait_for(std::chrono::milliseconds(1), got));
        int calls = 0;
        std::string object;
        auto late = [&](boost::system::error_code const&, qm::ScanReport const& r) {
            ++calls;
            object = r.object();
        };
        if (c.answer_first) {
            cure.finish(report_of("x"));
            // The stored answer is delivered inside this call: the count is checked below without
            // any waiting.
            cure.on_late(late);
        } else {
            cure.on_late(late);
            EXPECT_EQ(0, calls);
            cure.finish(report_of("x"));
        }
        // A second answer is dropped, so the count stays at 1 and the object stays "x".
        cure.finish(report_of("again"));
        EXPECT_EQ(1, calls);
        EXPECT_EQ("x", object);
    }
}

TEST(LateCure, AFailureFailsTheWaitOrGoesToTheLateFunction)
{
    px_late_cure_t cure;
    cure.fail(boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory));
    qm::ScanReport got;
    // The failure is already stored, so the wait throws it instead of running to its limit.
    EXPECT_THROW(cure.wait_for(std::chrono::seconds(60), got), boost::system::system_error);

    px_late_cure_t late;
    EXPECT_FALSE(late.wait_for(std::chrono::milliseconds(1), got));
    late.fail(boost::system::errc::make_error_code(boost::system::errc::io_error));
    // A late failure still reaches the owner, which must free the entry.
    boost::system::error_code failed;
    late.on_late([&](boost::system::error_code const& ec, qm::ScanReport const&) { failed = ec; });
    EXPECT_EQ(boost::system::errc::io_error, failed.value());

    px_late_cure_t waiting;
    EXPECT_FALSE(waiting.wait_for(std::chrono::milliseconds(1), got));
    // Clears the io_error from the previous part, which would otherwise satisfy the last check
    // even if the function were not called.
    failed = {};
    waiting.on_late([&](boost::system::error_code const& ec, qm::ScanReport const&) { failed = ec; });
    waiting.fail(boost::system::errc::make_error_code(boost::system::errc::io_error));
    EXPECT_EQ(boost::system::errc::io_error, failed.value());
}
