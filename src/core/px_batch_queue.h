// Batches of work on the worker of a task queue, each framed by a begin and
// an end function (a database transaction: begin, one operation per task,
// commit). Tasks added while a batch runs join it in its next pass; functions
// deferred by a batch run on the event-loop thread after its end function.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/px_task_queue.h"

class px_batch_queue_t
{
public:
    using task_t = std::function<void()>;
    using task_list_t = std::vector<task_t>;

    explicit px_batch_queue_t(std::shared_ptr<px_task_queue_t> const& task_queue);
    px_batch_queue_t(px_batch_queue_t const&) = delete;
    px_batch_queue_t& operator=(px_batch_queue_t const&) = delete;
    // The owner stops the task queue before it destroys the batch queue.
    ~px_batch_queue_t();

    // Event-loop thread: appends a copy; plans a batch when none is planned
    // or running.
    void add(task_t const& task);

    // Worker, from a task, on_begin or on_end of a running batch: the function
    // runs on the event-loop thread after the batch's on_end.
    static void defer(task_t const& function);

    std::shared_ptr<px_task_queue_t> task_queue;
    // Run on the worker around every batch; assigned by the owner before the
    // first add. A batch keeps the functions it was planned with.
    task_t on_begin;
    task_t on_end;
    // Tasks not yet taken by a batch, in order of addition.
    task_list_t pending;
    // Held by every planned or running batch: a use count of 1 means idle.
    std::shared_ptr<int> token;
    // When set, the batch in flight takes no more tasks. Cleared by plan().
    bool cut = false;

    // Event-loop thread: enqueues one batch on the task queue.
    void plan();

private:
    // Worker: takes the pending tasks over from the event-loop thread.
    task_list_t pull_tasks();
    void run_batch(task_t const& begin, task_t const& end);
};
