// Worker queue: runs functions one at a time, in arrival order, on a thread
// of its own that exists only while there is work.
//
// A task that needs state of the event loop uses post(), which runs a
// function on the event-loop thread and blocks the worker until it has run;
// one that only reports there uses hand_over(), which does not wait.
// The worker holds the queue object until it ends.
// A task ends the whole process when it throws qm::ErrorCode (or any other
// std::exception): tasks catch their own expected errors.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

class px_task_queue_t : public std::enable_shared_from_this<px_task_queue_t>
{
public:
    using task_t = std::function<void()>;

    static std::shared_ptr<px_task_queue_t> create(boost::asio::io_context& io);

    px_task_queue_t(px_task_queue_t const&) = delete;
    px_task_queue_t& operator=(px_task_queue_t const&) = delete;
    // Does not stop the worker: owners call stop() or abandon() first. A
    // worker still running is detached.
    ~px_task_queue_t();

    // Event-loop thread (or a task of this queue): appends a copy of the task,
    // starting a worker when none runs. Throws boost::thread_resource_error
    // when no thread can be started; the task stays queued then, and the
    // next enqueue tries to start the worker again.
    void enqueue(task_t const& task);

    // Only from a task running on this queue's worker: runs `function` on the
    // event-loop thread and returns when it has run, with EC_OK or the code
    // of the std::exception it threw.
    boost::system::error_code post(task_t const& function);

    // Only from a task running on this queue's worker: has `function` run on
    // the event-loop thread after every function handed over or posted
    // before it, and returns at once; a std::exception it throws is
    // dropped. Once stop() or abandon() was called it runs nothing: the
    // functions still waiting are dropped there, a later one at once.
    void hand_over(task_t function);

    // Whether abandon() was called; any thread.
    bool is_abandoned();

    // Event-loop thread: interrupts and joins the worker, then drops every
    // queued task unrun, and the function it waited on in post(), if any.
    void stop();

    // Event-loop thread: as stop(), but never waits: a worker that may be
    // stuck in a system call (a hung mount, a slow device) is interrupted
    // and left to end on its own; a post() it makes afterwards runs nothing
    // and returns EC_CANCELED. Nothing may be enqueued afterwards. The
    // worker counts itself in nb_thread_census_t while it runs.
    void abandon();

private:
    explicit px_task_queue_t(boost::asio::io_context& io);

    void run();
    void run_posted();
    void run_handed();

    boost::asio::io_context& io;
    boost::mutex mutex;
    boost::condition_variable cond;
    boost::thread worker;
    std::deque<task_t> tasks;
    task_t posted;
    boost::system::error_code posted_result;
    // Handed over, not run yet, in order; guarded by `mutex`.
    std::deque<task_t> handed;
    // A run_handed() is posted and has not taken `handed` yet; guarded by
    // `mutex`.
    bool handing = false;
    // Calls of stop() and abandon(); event-loop thread only.
    std::size_t ended = 0;
    // A worker runs (or is being started) for the tasks in the list; guarded
    // by `mutex`.
    bool running = false;
    // abandon() was called; guarded by `mutex`.
    bool abandoned = false;
};
