/*
 * Drives a batch queue through a real task queue and an io_context, and checks the exact order in
 * which things happen. Tasks, their deferred functions and the begin and end hooks each append a
 * string to one shared log, which a test compares whole. The test thread is also the event-loop
 * thread: nothing deferred runs until the test pumps io_. Tests that need a batch caught in
 * mid-run block its first task on a gate, change the queue's state, then open the gate.
 */
#include "core/px_batch_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/run_until.h"

namespace {

using events_t = std::vector<std::string>;

class BatchQueue : public ::testing::Test
{
protected:
    BatchQueue() : queue_(px_task_queue_t::create(io_)), batch_(queue_)
    {
        main_thread_ = std::this_thread::get_id();
        frame("begin", "end");
    }
    ~BatchQueue() override
    {
        // Pending tasks go before the stop, so that none is left waiting for a later pass while
        // the fixture is torn down.
        batch_.pending.clear();
        queue_->stop();
    }

    void note(std::string const& e)
    {
        // Tasks note from a thread other than the event loop's, so the log is shared between
        // threads and needs the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    events_t events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool has(std::string const& e)
    {
        auto const all = events();
        return std::find(all.begin(), all.end(), e) != all.end();
    }
    void frame(std::string const& begin, std::string const& end)
    {
        // The names are captured by value, so a later call can install a new pair without altering
        // the strings a hook already holds.
        batch_.on_begin = [this, begin] { note(begin); };
        batch_.on_end = [this, end] { note(end); };
    }
    // A task that notes its name and defers a function that notes "~name"
    // and checks it runs on the event-loop thread.
    px_batch_queue_t::task_t task(std::string const& name, std::function<void()> then = {})
    {
        return [this, name, then] {
            note(name);
            px_batch_queue_t::defer([this, name, then] {
                EXPECT_EQ(std::this_thread::get_id(), main_thread_);
                note("~" + name);
                if (then)
                    then();
            });
        };
    }
    template <class Pred>
    bool run_until(Pred pred)
    {
        return px_run_until(io_, pred);
    }
    // A use count of 1 means that batch_ alone still holds the token, so no batch is open.
    bool idle() { return batch_.token.use_count() == 1 && batch_.pending.empty(); }

    // Declaration order matters: queue_ is built from io_ and batch_ from queue_, and they are
    // destroyed in reverse.
    boost::asio::io_context io_;
    std::shared_ptr<px_task_queue_t> queue_;
    px_batch_queue_t batch_;
    std::thread::id main_thread_;
    std::mutex mutex_;
    events_t events_;
};

TEST_F(BatchQueue, tasks_added_together_share_one_batch_then_deferred_run_in_order)
{
    batch_.add(task("a"));
    batch_.add(task("b"));
    batch_.add(task("c"));
    ASSERT_TRUE(run_until([&] { return has("~c"); }));
    EXPECT_EQ(events(), (events_t{"begin", "a", "b", "c", "end", "~a", "~b", "~c"}));

    // Closed with nothing pending: the next add starts a new batch at once.
    ASSERT_TRUE(run_until([&] { return idle(); }));
    batch_.add(task("d"));
    ASSERT_TRUE(run_until([&] { return has("~d"); }));
    EXPECT_EQ(events(), (events_t{"begin", "a", "b", "c", "end", "~a", "~b", "~c", "begin", "d", "end", "~d"}));
}

TEST_F(BatchQueue, task_added_while_a_batch_runs_joins_its_next_pass)
{
    gate_t gate;
    std::atomic<bool> a_running{false};
    // This task defers nothing, hence no "~a" among the expected events.
    batch_.add([&] {
        note("a");
        a_running = true;
        gate.pass();
    });
    // Once "a" is known to run, "b" and "c" can no longer be in the pass that started it.
    ASSERT_TRUE(run_until([&] { return a_running.load(); }));
    batch_.add(task("b"));
    batch_.add(task("c"));
    gate.open();
    ASSERT_TRUE(run_until([&] { return has("~c"); }));
    EXPECT_EQ(events(), (events_t{"begin", "a", "b", "c", "end", "~b", "~c"}));
}

TEST_F(BatchQueue, task_added_by_a_deferred_function_starts_the_next_batch)
{
    batch_.add(task("a", [this] { batch_.add(task("b")); }));
    ASSERT_TRUE(run_until([&] { return has("~b"); }));
    EXPECT_EQ(events(), (events_t{"begin", "a", "end", "~a", "begin", "b", "end", "~b"}));
}

TEST_F(BatchQueue, cut_ends_the_running_batch_and_new_frame_applies_to_the_next)
{
    gate_t gate;
    std::atomic<bool> a_running{false};
    batch_.add([&] {
        note("a");
        a_running = true;
        gate.pass();
    });
    ASSERT_TRUE(run_until([&] { return a_running.load(); }));
    frame("begin2", "end2");
    // Without the cut, "b" would join the running batch, as in the test of the next pass above.
    // The running batch still closes with "end", not "end2".
    batch_.cut = true;
    batch_.add(task("b"));
    gate.open();
    ASSERT_TRUE(run_until([&] { return has("~b"); }));
    EXPECT_EQ(events(), (events_t{"begin", "a", "end", "begin2", "b", "end2", "~b"}));
}

TEST_F(BatchQueue, stop_drops_pending_tasks_and_skips_the_end)
{
    gate_t gate;
    std::atomic<bool> a_running{false};
    std::atomic<bool> a_done{false};
    batch_.add([&] {
        note("a");
        a_running = true;
        gate.pass();
        a_done = true;
    });
    ASSERT_TRUE(run_until([&] { return a_running.load(); }));
    // From here the event loop does not run: the batch waits in its next pull.
    gate.open();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Sleeps instead of calling run_until, which would pump io_ and let the batch go on.
    while (!a_done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(a_done);
    batch_.add(task("b"));
    batch_.pending.clear();
    queue_->stop();
    // restart() lets poll() run handlers again if the context had stopped; whatever is ready then
    // must add neither "b" nor "end".
    io_.restart();
    io_.poll();
    EXPECT_EQ(events(), (events_t{"begin", "a"}));
}

}  // namespace
