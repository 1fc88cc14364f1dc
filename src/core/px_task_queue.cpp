#include "core/px_task_queue.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_thread_census.h"

namespace {

// Ends the process at once: no unwinding, no exit handlers.
[[noreturn]] void exit_now(int status)
{
    NB_LOG(NB_LOG_NOTICE, "Exit with status " + std::to_string(status) + " (" +
                              nb_enum_text<qm::ErrorCode>(status) + ")");
    ::_exit(status);
}

}  // namespace

std::shared_ptr<px_task_queue_t> px_task_queue_t::create(boost::asio::io_context& io)
{
    return std::shared_ptr<px_task_queue_t>(new px_task_queue_t(io));
}

px_task_queue_t::px_task_queue_t(boost::asio::io_context& io_context) : io(io_context) {}

px_task_queue_t::~px_task_queue_t()
{
    if (worker.joinable())
        worker.detach();
}

void px_task_queue_t::enqueue(task_t const& task)
{
    boost::unique_lock<boost::mutex> lock(mutex);
    tasks.push_back(task);
    if (running)
        return;  // the running worker reaches it
    running = true;
    lock.unlock();
    if (worker.joinable())
        worker.join();  // an earlier worker that has decided to end
    try {
        // The worker lets go of the queue as its body ends, not when boost
        // destroys the thread's function.
        worker = boost::thread([self = shared_from_this()]() mutable {
            nb_thread_census_t const counted;
            auto const queue = std::move(self);
            queue->run();
        });
    } catch (...) {
        // The tasks stay queued for the next enqueue to try again.
        lock.lock();
        running = false;
        throw;
    }
}

void px_task_queue_t::run()
{
    boost::unique_lock<boost::mutex> lock(mutex);
    while (!tasks.empty() && !abandoned) {
        boost::this_thread::interruption_point();
        // Moved out: what the task holds goes when it has run, not when the
        // list is next taken down (the event loop may act on its answer
        // before that).
        task_t task = std::move(tasks.front());
        lock.unlock();
        try {
            task();
        } catch (qm::ErrorCode code) {
            exit_now(code);
        } catch (std::exception const& e) {
            NB_LOG(NB_LOG_ERROR, std::string("Task queue unexpected: ") + nb_exception_text(e));
            exit_now(nb_exception_to_proto_error(e));
        }
        lock.lock();
        if (!abandoned) // else the list was dropped meanwhile
            tasks.pop_front();
        // `task` is destroyed under the lock, before the list is tested again.
        task = nullptr;
    }
    running = false;
}

boost::system::error_code px_task_queue_t::post(task_t const& function)
{
    try {
        auto self = shared_from_this();
        // Posted under the mutex: once abandon() has returned, a worker left
        // to end on its own never reaches the event loop, which may be gone.
        boost::lock_guard<boost::mutex> lock(mutex);
        if (abandoned)
            return qm::make_error_code(qm::EC_CANCELED);
        posted = function;
        boost::asio::post(io, [self] { self->run_posted(); });
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_ERROR, std::string("Task queue post: ") + nb_exception_text(e));
        throw nb_exception_to_proto_error(e);
    }
    boost::unique_lock<boost::mutex> lock(mutex);
    while (posted && !abandoned)
        cond.wait(lock);
    return abandoned ? qm::make_error_code(qm::EC_CANCELED) : posted_result;
}

void px_task_queue_t::run_posted()
{
    task_t function;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        // Stopped after the post was made: nobody waits any more.
        if (tasks.empty() || !posted)
            return;
        function = posted;
    }
    boost::system::error_code result = qm::make_error_code(qm::EC_OK);
    try {
        function();
    } catch (std::exception const& e) {
        result = nb_exception_to_error_code(e);
    }
    function = nullptr;
    boost::lock_guard<boost::mutex> lock(mutex);
    posted_result = result;
    posted = nullptr;
    cond.notify_one();
}

void px_task_queue_t::hand_over(task_t function)
{
    try {
        boost::unique_lock<boost::mutex> lock(mutex);
        // As in post(): nothing reaches the event loop once abandon() has
        // returned.
        if (abandoned) {
            lock.unlock();
            function = nullptr;
            return;
        }
        handed.push_back(std::move(function));
        // One run on the event loop at a time takes all that waits by then.
        if (handing)
            return;
        boost::asio::post(io, [self = shared_from_this()] { self->run_handed(); });
        handing = true;
    } catch (std::exception const& e) {
        if (nb_log_threshold <= NB_LOG_ERROR)
            nb_log(NB_LOG_ERROR, std::string("Task queue post: ") + nb_exception_text(e));
        throw nb_exception_to_proto_error(e);
    }
}

void px_task_queue_t::run_handed()
{
    std::deque<task_t> batch;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        handing = false;
        batch.swap(handed);
    }
    // stop() and abandon() run on this thread: one that a function calls
    // ends the batch.
    std::size_t const ends = ended;
    for (task_t& function : batch) {
        if (ended != ends)
            break;
        try {
            function();
        } catch (std::exception const&) {
        }
        function = nullptr;
    }
}

bool px_task_queue_t::is_abandoned()
{
    boost::lock_guard<boost::mutex> lock(mutex);
    return abandoned;
}

void px_task_queue_t::stop()
{
    if (worker.joinable()) {
        worker.interrupt();
        worker.join();
    }
    std::deque<task_t> dropped;
    // A function the worker was waiting on in post() never runs now; what it
    // holds goes with the tasks.
    task_t dropped_post;
    std::deque<task_t> dropped_handed;
    ++ended;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        dropped.swap(tasks);
        dropped_post.swap(posted);
        dropped_handed.swap(handed);
        running = false;
    }
}

void px_task_queue_t::abandon()
{
    std::deque<task_t> dropped;
    task_t dropped_post;
    std::deque<task_t> dropped_handed;
    ++ended;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        abandoned = true;
        dropped.swap(tasks);
        dropped_post.swap(posted);
        dropped_handed.swap(handed);
    }
    // A worker waiting in post() ends at once; one in a system call when
    // that returns, at its next interruption point or post().
    cond.notify_all();
    worker.interrupt();
    // The thread's record is let go by the destructor (detach), not here:
    // abandon() runs at the stop signal, when every descriptor may be in
    // use, and in the sanitizer build the first release of a record of this
    // type has the type checker open a pipe.
}
