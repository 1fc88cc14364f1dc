/*
 * Passes a single answer, either a report or a failure, to a callback that may be set before or
 * after the answer arrives. The cases cross that order with the kind of answer, and each one then
 * sends two more answers that must have no effect.
 */
#include "quarantine/px_pending_cure.h"

#include <memory>
#include <string>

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

// The answer reaches the function once, whether it comes before or after
// the function is set; a later answer is dropped.
TEST(PendingCure, TheFirstAnswerReachesTheFunctionOnce)
{
    struct case_t
    {
        char const* name;
        bool answer_first;
        bool failed;
    } const cases[] = {
        {"report, function waiting", false, false},
        {"report waiting", true, false},
        {"failure, function waiting", false, true},
        {"failure waiting", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The test looks at none of these arguments; only the passing on of the answer matters
        // here.
        px_pending_cure_t cure(std::make_shared<qm::QEntry>(), 0, 0);
        int calls = 0;
        std::string object;
        boost::system::error_code error;
        auto answer = [&](boost::system::error_code const& ec, qm::ScanReport const& r) {
            ++calls;
            object = r.object();
            error = ec;
        };
        auto const give = [&] {
            if (c.failed)
                cure.fail(boost::system::errc::make_error_code(boost::system::errc::io_error));
            else
                cure.finish(report_of("x"));
        };
        if (c.answer_first) {
            give();
            cure.on_answer(answer);
        } else {
            cure.on_answer(answer);
            // Setting the function alone must not call it while there is no answer.
            EXPECT_EQ(0, calls);
            give();
        }
        cure.finish(report_of("again"));
        // This uses timed_out, not io_error, so a later failure that got through would change
        // error as well as the count.
        cure.fail(boost::system::errc::make_error_code(boost::system::errc::timed_out));
        EXPECT_EQ(1, calls);
        // A failure arrives with an empty object and io_error, a report with "x" and error value
        // 0.
        EXPECT_EQ(c.failed ? "" : "x", object);
        EXPECT_EQ(c.failed ? boost::system::errc::io_error : 0, error.value());
    }
}
