// The timed queue: engine threat reports held until their deadline or their
// release.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "scan/px_scan_queue.h"

// --- The timed queue --------------------------------------------------------

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The object name serves as a label by which the tests recognise a report once it is released.
qm::ScanReport report_of(std::string const& object)
{
    qm::ScanReport r;
    r.set_object(object);
    return r;
}

// Records each released report as its serial and object, such as "1 early", in the order of
// release. The timed queue is declared after the io_context it runs on, so it is destroyed before
// it.
struct timed_fixture_t
{
    timed_fixture_t()
    {
        timed.released.connect([this](px_timed_queue_t::entry_t const& e) {
            released.push_back(std::to_string(e.first) + " " + e.second.object());
        });
    }
    void run_for(milliseconds ms)
    {
        // Needed before every run, because an io_context that has run out of work stays stopped.
        io.restart();
        io.run_for(ms);
    }
    boost::asio::io_context io;
    px_timed_queue_t timed{io};
    std::vector<std::string> released;
};

} // namespace

TEST(TimedQueue, ReleaseEmitsEveryEntryOfTheSerialEarliestFirst)
{
    timed_fixture_t t;
    auto const now = clock_type::now();
    t.timed.push(now + std::chrono::seconds(30), 1, report_of("late"));
    t.timed.push(now + std::chrono::seconds(20), 2, report_of("other"));
    t.timed.push(now + std::chrono::seconds(10), 1, report_of("early"));
    // Both entries of serial 1 leave long before their deadlines, the 10 s one ahead of the 30 s
    // one although it was pushed last. Serial 2 stays.
    t.timed.release(1);
    EXPECT_EQ((std::vector<std::string>{"1 early", "1 late"}), t.released);
    EXPECT_EQ(1u, t.timed.entries().size());
    // A serial without entries releases nothing.
    t.timed.release(7);
    EXPECT_EQ(2u, t.released.size());
}

TEST(TimedQueue, EntriesLeaveAtTheirDeadlinesAndAnEmptyQueueCancelsItsTimer)
{
    timed_fixture_t t;
    auto const now = clock_type::now();
    // The deadline has passed already, so the report is emitted inside push, without the loop.
    t.timed.push(now - milliseconds(1), 1, report_of("due"));
    EXPECT_EQ((std::vector<std::string>{"1 due"}), t.released) << "a due entry waits for nothing";
    t.timed.push(now + milliseconds(150), 2, report_of("second"));
    // Due before the entry already waiting, so the wait has to be moved forward from 150 ms to 100
    // ms.
    t.timed.push(now + milliseconds(100), 3, report_of("first"));
    t.run_for(milliseconds(50));
    EXPECT_EQ(1u, t.released.size()) << "released before its deadline";
    auto const deadline = clock_type::now() + std::chrono::seconds(20);
    // Short runs under a generous limit keep a slow machine from failing the test.
    while (t.released.size() < 3 && clock_type::now() < deadline)
        t.run_for(milliseconds(10));
    EXPECT_EQ((std::vector<std::string>{"1 due", "3 first", "2 second"}), t.released);
    EXPECT_GE(clock_type::now(), now + milliseconds(150));

    // Emptied by a release: no wait is left, so the loop has nothing to do.
    t.timed.push(clock_type::now() + std::chrono::hours(1), 4, report_of("held"));
    t.timed.release(4);
    t.io.restart();
    auto const before = clock_type::now();
    // run returns only when no work is left. A wait still armed would keep it here for an hour.
    t.io.run();
    EXPECT_LT(clock_type::now() - before, std::chrono::seconds(10));
}

TEST(TimedQueue, DestructionDropsHeldReports)
{
    boost::asio::io_context io;
    std::vector<std::string> released;
    {
        px_timed_queue_t timed(io);
        timed.released.connect([&](px_timed_queue_t::entry_t const& e) { released.push_back(e.second.object()); });
        timed.push(clock_type::now() + std::chrono::hours(1), 1, report_of("held"));
    }
    // The queue is gone before the loop runs, so a cancelled wait that still completes must
    // neither touch it nor emit the report.
    io.run();
    EXPECT_TRUE(released.empty());
}
