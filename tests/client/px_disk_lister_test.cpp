#include "client/px_disk_lister.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/run_until.h"
#include "framework/nb_thread_census.h"

namespace {

using S = px::ServerMessage;

// A list of one disk named after the call's number; the calls listed in
// `failing` throw instead.
px_disk_lister_t::enumerate_t numbered(std::shared_ptr<std::atomic<int>> calls,
                                       std::vector<int> failing)
{
    return [calls, failing]() {
        int const n = ++*calls;
        for (int f : failing)
            if (f == n)
                throw std::runtime_error("device " + std::to_string(n) + " hangs");
        px_disk_list_t list;
        list.Add()->set_dev_path("/dev/sd" + std::to_string(n));
        return list;
    };
}

TEST(DiskLister, AnswersComeOnTheEventLoopInRequestOrderAndFailuresAnswerEmpty)
{
    scoped_log_capture_t capture;
    boost::asio::io_context io;
    px_disk_lister_t lister(io, numbered(std::make_shared<std::atomic<int>>(0), { 2, 4 }));
    std::vector<S> answers;
    std::thread::id const loop = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i)
        lister.list(lister.admit(), [&](S const& m) {
            EXPECT_EQ(std::this_thread::get_id(), loop);
            answers.push_back(m);
        });
    EXPECT_TRUE(answers.empty()); // nothing is answered inside the call
    ASSERT_TRUE(px_run_until(io, [&] { return answers.size() == 5; }));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        S const& m = answers[i];
        bool const failed = i == 1 || i == 3;
        EXPECT_EQ(m.tag(), S::ENUMERATE_DISKS_RESPONSE);
        EXPECT_FALSE(m.has_serial());
        EXPECT_FALSE(m.has_error()) << i;
        ASSERT_EQ(m.disks_size(), failed ? 0 : 1) << i;
        if (!failed) {
            EXPECT_EQ(m.disks(0).dev_path(), "/dev/sd" + std::to_string(i + 1));
        }
    }
    EXPECT_EQ(capture.log().texts(NB_LOG_ERROR),
              (std::vector<std::string>{ "Disks enumeration: device 2 hangs",
                                         "Disks enumeration: device 4 hangs" }));
}

TEST(DiskLister, StoppedEnumerationsAreNeverAnswered)
{
    boost::asio::io_context io;
    int answers = 0;
    {
        px_disk_lister_t lister(io, numbered(std::make_shared<std::atomic<int>>(0), {}));
        for (unsigned i = 0; i < px_disk_lister_t::max_pending; ++i)
            lister.list(lister.admit(), [&](S const&) { ++answers; });
    }
    io.restart();
    io.poll();
    EXPECT_EQ(answers, 0);
}

// A client that keeps the bound in flight asks again as it reads an answer:
// the place must be free by then, also when the enumeration failed. Stopped
// enumerations give their places back.
TEST(DiskLister, WaitingRequestsAreBoundedAndTheirPlacesComeBack)
{
    scoped_log_capture_t capture;
    boost::asio::io_context io;
    px_disk_lister_t lister(io, numbered(std::make_shared<std::atomic<int>>(0), { 3 }));
    unsigned const most = px_disk_lister_t::max_pending;
    unsigned answers = 0;
    unsigned admitted_then = 0;
    for (unsigned i = 0; i < most; ++i) {
        auto ticket = lister.admit();
        ASSERT_TRUE(ticket) << i;
        lister.list(ticket, [&](S const&) {
            ++answers;
            if (lister.admit())
                ++admitted_then;
        });
    }
    EXPECT_FALSE(lister.admit()) << "one more than the bound";
    ASSERT_TRUE(px_run_until(io, [&] { return answers == most; }));
    EXPECT_EQ(admitted_then, most);

    for (unsigned i = 0; i < most; ++i)
        lister.list(lister.admit(), [&](S const&) { ++answers; });
    lister.stop();
    // The worker lets go of the request it had when it ends.
    ASSERT_TRUE(nb_thread_census_t::wait_all(std::chrono::seconds(10)));
    std::vector<px_disk_lister_t::ticket_ptr_t> held;
    for (unsigned i = 0; i < most; ++i)
        held.push_back(lister.admit());
    EXPECT_TRUE(held.back()) << "every place of the stopped enumerations is free";
}

// A device that hangs in a system call: stopping the lister, as a link's
// teardown does, returns at once and the event loop goes on; the worker
// ends when the call returns, and its late answer is dropped.
TEST(DiskLister, StoppingNeverWaitsForAnEnumerationStuckInASystemCall)
{
    int hang[2];
    ASSERT_EQ(0, ::pipe(hang));
    boost::asio::io_context io;
    std::atomic<bool> entered{ false };
    int answers = 0;
    auto lister = std::make_unique<px_disk_lister_t>(io, [&] {
        entered = true;
        char c;
        EXPECT_EQ(1, ::read(hang[0], &c, 1));
        return px_disk_list_t();
    });
    lister->list(lister->admit(), [&](S const&) { ++answers; });
    ASSERT_TRUE(px_run_until(io, [&] { return entered.load(); }));

    auto const before = std::chrono::steady_clock::now();
    lister->stop();
    lister.reset();
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(10));
    bool fired = false;
    timer.async_wait([&](boost::system::error_code const&) { fired = true; });
    ASSERT_TRUE(px_run_until(io, [&] { return fired; }));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(1u, nb_thread_census_t::count()) << "the worker is still in its read";

    ASSERT_EQ(1, ::write(hang[1], "x", 1));
    EXPECT_TRUE(nb_thread_census_t::wait_all(std::chrono::seconds(10)));
    io.restart();
    io.poll();
    EXPECT_EQ(0, answers);
    ::close(hang[0]);
    ::close(hang[1]);
}

} // namespace
