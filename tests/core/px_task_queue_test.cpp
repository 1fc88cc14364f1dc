#include "core/px_task_queue.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/run_until.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"

namespace {

int thread_count()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

// Waits with a generous margin; the tests never depend on how fast it is.
template <class Pred>
bool eventually(Pred pred)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Thread-safe record of what ran, and where.
struct journal_t
{
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;

    void note(int n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
};

TEST(TaskQueue, one_worker_while_there_is_work_tasks_in_order)
{
    boost::asio::io_context io;
    auto queue = px_task_queue_t::create(io);
    int const base = thread_count();
    journal_t journal;
    gate_t gate;
    std::atomic<bool> first_started{false};

    queue->enqueue([&] {
        first_started = true;
        gate.pass();
        journal.note(1);
    });
    ASSERT_TRUE(eventually([&] { return first_started.load(); }));
    EXPECT_EQ(thread_count(), base + 1);
    for (int n : {2, 3, 4})
        queue->enqueue([&journal, n] { journal.note(n); });
    EXPECT_EQ(thread_count(), base + 1);
    gate.open();

    ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
    ASSERT_TRUE(eventually([&] { return thread_count() == base; })) << "worker outlived its work";
    EXPECT_EQ(journal.order, (std::vector<int>{1, 2, 3, 4}));
    for (auto const& id : journal.threads) {
        EXPECT_EQ(id, journal.threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }

    // A new run of work starts a new worker; a task that appends to its own
    // queue has the new task run after it on the same worker.
    gate_t second_gate;
    queue->enqueue([&] {
        journal.note(5);
        queue->enqueue([&] { journal.note(6); });
        second_gate.pass();
    });
    ASSERT_TRUE(eventually([&] { return journal.size() == 5; }));
    EXPECT_EQ(thread_count(), base + 1);
    second_gate.open();
    ASSERT_TRUE(eventually([&] { return journal.size() == 6; }));
    ASSERT_TRUE(eventually([&] { return thread_count() == base; }));
    EXPECT_EQ(journal.order[5], 6);
    EXPECT_EQ(journal.threads[5], journal.threads[4]);

    queue->stop();
}

struct post_case_t
{
    char const* name;
    std::function<void()> throw_it;
    int expected;
};

TEST(TaskQueue, post_runs_on_the_event_loop_and_blocks_the_worker)
{
    std::vector<post_case_t> const cases = {
        {"returns", [] {}, qm::EC_OK},
        {"throws std::runtime_error", [] { throw std::runtime_error("posted"); }, qm::EC_UNEXPECTED_ERROR},
        {"throws std::bad_alloc", [] { throw std::bad_alloc(); }, qm::EC_NO_MEMORY},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto queue = px_task_queue_t::create(io);
        std::thread::id posted_on;
        bool posted_ran = false;  // written on the event loop, read by the task after post
        std::atomic<bool> done{false};
        bool seen_by_task = false;
        boost::system::error_code result;

        queue->enqueue([&] {
            result = queue->post([&] {
                posted_on = std::this_thread::get_id();
                posted_ran = true;
                c.throw_it();
            });
            seen_by_task = posted_ran;
            done = true;
        });
        ASSERT_TRUE(px_run_until(io, [&] { return done.load(); }));
        EXPECT_EQ(posted_on, std::this_thread::get_id());
        EXPECT_TRUE(seen_by_task) << "post returned before its function ran";
        EXPECT_EQ(result.value(), c.expected);
        EXPECT_STREQ(result.category().name(), "qm.Error");
        queue->stop();
    }
}

// The worker goes on at once; the functions run on the event loop in the
// order they were handed over or posted, and one that throws is dropped.
TEST(TaskQueue, hand_over_runs_on_the_event_loop_in_order_without_waiting)
{
    boost::asio::io_context io;
    auto queue = px_task_queue_t::create(io);
    std::vector<int> order;  // event loop only
    std::vector<std::thread::id> threads;
    auto const note = [&](int n) {
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
    };
    std::atomic<bool> handed{false};
    queue->enqueue([&] {
        queue->hand_over([&] { note(1); });
        queue->hand_over([&] {
            note(2);
            throw std::runtime_error("handed");
        });
        queue->hand_over([&] { note(3); });
        handed = true;
    });
    ASSERT_TRUE(eventually([&] { return handed.load(); })) << "the worker waited for the event loop";
    EXPECT_TRUE(order.empty());
    std::atomic<bool> done{false};
    boost::system::error_code posted;
    queue->enqueue([&] {
        queue->hand_over([&] { note(4); });
        posted = queue->post([&] { note(5); });
        queue->hand_over([&] { note(6); });
        done = true;
    });
    ASSERT_TRUE(px_run_until(io, [&] { return done.load() && order.size() == 6; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(posted, qm::make_error_code(qm::EC_OK));
    for (auto const& id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    queue->stop();
}

// What waits on the event loop when the queue is stopped or abandoned is
// dropped unrun, and so is what a worker left to end on its own hands over
// afterwards.
TEST(TaskQueue, nothing_handed_over_runs_after_stop_or_abandon)
{
    for (bool const abandon : {false, true}) {
        SCOPED_TRACE(abandon ? "abandon" : "stop");
        boost::asio::io_context io;
        auto queue = px_task_queue_t::create(io);
        bool ran = false;
        auto held = std::make_shared<int>(0);
        std::weak_ptr<int> const watch = held;
        gate_t gate;
        std::atomic<bool> waiting{false};
        std::atomic<bool> late{false};
        queue->enqueue([&, held] {
            queue->hand_over([&, held] { ran = true; });
            waiting = true;
            if (!abandon)
                return;
            gate.pass();
            queue->hand_over([&] { ran = true; });
            late = true;
        });
        held.reset();
        ASSERT_TRUE(eventually([&] { return waiting.load(); }));
        if (abandon)
            queue->abandon();
        else
            queue->stop();
        gate.open();
        if (abandon) {
            ASSERT_TRUE(eventually([&] { return late.load(); }));
        }
        io.restart();
        io.poll();
        EXPECT_FALSE(ran);
        EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "what was handed over is dropped";
    }
}

TEST(TaskQueue, stop_while_the_worker_waits_in_post)
{
    boost::asio::io_context io;
    auto queue = px_task_queue_t::create(io);
    std::atomic<long> worker_tid{0};
    std::atomic<bool> posting{false};
    std::atomic<bool> after_post{false};
    std::atomic<bool> second_ran{false};
    bool posted_ran = false;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> const watch = held;

    queue->enqueue([&, held] {
        worker_tid = ::syscall(SYS_gettid);
        posting = true;
        queue->post([&, held] { posted_ran = true; });
        after_post = true;
    });
    held.reset();
    queue->enqueue([&] { second_ran = true; });
    ASSERT_TRUE(eventually([&] { return posting.load(); }));

    queue->stop();
    // A joined thread leaves /proc a moment after its join returns.
    std::string const task = "/proc/self/task/" + std::to_string(worker_tid.load());
    EXPECT_TRUE(eventually([&] { return ::access(task.c_str(), F_OK) != 0; })) << "the worker ended";
    EXPECT_TRUE(watch.expired()) << "the task and the function it posted are dropped";
    io.restart();
    io.poll();
    EXPECT_FALSE(after_post);
    EXPECT_FALSE(second_ran);
    EXPECT_FALSE(posted_ran);

    // An idle queue stops at once.
    queue->stop();
}

// When no thread can be started (the uid's process limit is reached), the
// task stays queued and the next enqueue starts the worker for both.
TEST(TaskQueue, a_worker_that_could_not_start_starts_at_the_next_enqueue)
{
    auto const r = run_in_child([] {
        // Root is not held to the process limit: drop to an unprivileged uid.
        if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            std::printf("cannot drop root\n");
            return;
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NPROC, &limit);
        rlim_t const hard = limit.rlim_max;
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_NPROC, &limit);

        boost::asio::io_context io;
        auto queue = px_task_queue_t::create(io);
        journal_t journal;
        try {
            queue->enqueue([&] { journal.note(1); });
            std::printf("a worker started beyond the process limit\n");
        } catch (boost::thread_resource_error const&) {
            std::printf("refused\n");
        }
        limit.rlim_cur = hard;
        ::setrlimit(RLIMIT_NPROC, &limit);
        queue->enqueue([&] { journal.note(2); });
        if (!eventually([&] { return journal.size() == 2; }))
            std::printf("ran %zu of 2\n", journal.size());
        else if (journal.order == std::vector<int>{1, 2})
            std::printf("both ran\n");
        queue->stop();
    });
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("refused\nboth ran\n", r.out);
}

struct fatal_case_t
{
    char const* name;
    std::function<void()> task;
    int status;
    char const* output;
};

// At shutdown a daemon may have every descriptor in use (by its clients'
// links). Abandoning a queue then touches nothing but the worker's
// interruption: the record of its thread goes with the queue, later. Under
// the sanitizers, whose type check of that record needs a free descriptor
// the first time, releasing it here failed the check.
TEST(TaskQueue, abandon_while_every_descriptor_is_in_use)
{
    boost::asio::io_context io;
    auto queue = px_task_queue_t::create(io);
    std::atomic<bool> ran{false};
    queue->enqueue([&] { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    rlimit old{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &old));
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);
    queue->abandon();
    for (int fd : taken)
        ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &old));
    queue.reset();
}

TEST(TaskQueueDeathTest, throwing_task_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<fatal_case_t> const cases = {
        {"qm::ErrorCode", [] { throw qm::EC_APP_TERMINATED; }, 107,
         "Notice: Exit with status 107 \\(Process terminated by signal\\)"},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, 21,
         "Error: Task queue unexpected: Not enough memory\n"
         "Notice: Exit with status 21 \\(Not enough memory\\)"},
        {"std::runtime_error", [] { throw std::runtime_error("broken task"); }, 125,
         "Error: Task queue unexpected: broken task\n"
         "Notice: Exit with status 125 \\(Unexpected error\\)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                nb_log_threshold = NB_LOG_DEBUG;
                nb_log_set_sink(nb_create_console_log());
                boost::asio::io_context io;
                auto queue = px_task_queue_t::create(io);
                queue->enqueue(c.task);
                std::this_thread::sleep_for(std::chrono::seconds(60));
            },
            ::testing::ExitedWithCode(c.status), c.output);
    }
}

}  // namespace
