// Tasks per second through the task queue for bursts of 1 and of 1000 tasks,
// against a plain persistent worker thread with a condition variable in the
// same run. Prints queue/plain ratios.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "core/px_task_queue.h"
#include "rate_reporter.h"

namespace {

// Counts finished tasks; the waiter wakes when the burst is done.
class completion_t
{
public:
    // Must come before the first enqueue of a burst. A task that finished ahead of it would have
    // its count wiped by done_ = 0, and wait() would then never see the full total.
    void reset(std::size_t expected)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expected_ = expected;
        done_ = 0;
    }
    void finish_one()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the last task of a burst notifies: with 1000 expected, the first 999 calls wake
        // nobody. Notifying under the lock keeps cond_ alive for the call, since the waiter cannot
        // leave wait() until the mutex is free.
        if (++done_ == expected_)
            cond_.notify_one();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before sleeping, so a burst that finished before this call is
        // not missed.
        cond_.wait(lock, [this] { return done_ == expected_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::size_t expected_ = 0;
    std::size_t done_ = 0;
};

void bm_task_queue(benchmark::State& state)
{
    std::size_t const burst = static_cast<std::size_t>(state.range(0));
    boost::asio::io_context io;
    auto queue = px_task_queue_t::create(io);
    completion_t completion;
    std::function<void()> const task = [&completion] { completion.finish_one(); };

    for (auto _ : state) {
        completion.reset(burst);
        for (std::size_t i = 0; i < burst; ++i)
            queue->enqueue(task);
        completion.wait();
    }
    // Counts tasks, not bursts, so the two burst sizes compare directly: 10 iterations of 1000
    // give 10000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
    queue->stop();
}

// The baseline: one thread that lives for the whole run and sleeps on a
// condition variable between tasks.
class plain_worker_t
{
public:
    plain_worker_t() : thread_([this] { run(); }) {}
    // Tasks still queued are run before the join returns, because run() leaves only once the deque
    // is empty.
    ~plain_worker_t()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cond_.notify_one();
        thread_.join();
    }
    void enqueue(std::function<void()> const& task)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(task);
        }
        cond_.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Wakes for a task or for the stop flag, so an empty deque after the wait means
            // stopping.
            cond_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty())
                return;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            // The task runs unlocked; otherwise enqueue() would block for as long as the task
            // takes.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    // Declared last so that the mutex, condition variable, deque and flag exist before the thread
    // starts using them in run().
    std::thread thread_;
};

void bm_plain_worker(benchmark::State& state)
{
    std::size_t const burst = static_cast<std::size_t>(state.range(0));
    completion_t completion;
    std::function<void()> const task = [&completion] { completion.finish_one(); };
    // Declared after completion, so it is destroyed first: its thread is joined while the object
    // its tasks refer to still exists.
    plain_worker_t worker;

    for (auto _ : state) {
        completion.reset(burst);
        for (std::size_t i = 0; i < burst; ++i)
            worker.enqueue(task);
        completion.wait();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}

// Real time, because the tasks run on another thread, whose work the benchmark thread's CPU time
// would not show.
BENCHMARK(bm_task_queue)->Name("queue/burst")->Arg(1)->Arg(1000)->UseRealTime();
BENCHMARK(bm_plain_worker)->Name("plain/burst")->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    rate_reporter_t reporter("items_per_second", true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (char const* burst : {"1", "1000"}) {
        auto const queue = reporter.rates.find(std::string("queue/burst/") + burst);
        auto const plain = reporter.rates.find(std::string("plain/burst/") + burst);
        // A benchmark filter on the command line can leave either rate out; then no ratio is
        // printed. The last test keeps the division from a zero rate.
        if (queue == reporter.rates.end() || plain == reporter.rates.end() ||
            plain->second <= 0)
            continue;
        std::printf("bursts of %s: task queue %.0f tasks/s, plain worker %.0f tasks/s, ratio queue/plain %.2f\n",
                    burst, queue->second, plain->second, queue->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
