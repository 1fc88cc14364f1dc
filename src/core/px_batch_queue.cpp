/*
 * Tasks gather in pending on the event-loop thread, and a batch on the worker takes them over in
 * passes until a pass comes back empty. The token shows whether a batch is under way.
 */
#include "core/px_batch_queue.h"

#include <utility>

namespace {

using deferred_list_t = std::vector<std::function<void()>>;

// The deferred list of the batch that this worker thread runs.
thread_local std::weak_ptr<deferred_list_t> current_deferred;

std::shared_ptr<int> fresh_token()
{
    // The typed null pointer gives a control block and so a use count of 1; an empty shared_ptr
    // would count 0 and add() would never plan.
    return std::shared_ptr<int>(static_cast<int*>(nullptr));
}

}  // namespace

px_batch_queue_t::px_batch_queue_t(std::shared_ptr<px_task_queue_t> const& queue)
    : task_queue(queue), token(fresh_token())
{
}

px_batch_queue_t::~px_batch_queue_t() = default;

void px_batch_queue_t::add(task_t const& task)
{
    pending.push_back(task);
    if (token.use_count() == 1)
        plan();
}

void px_batch_queue_t::defer(task_t const& function)
{
    // Outside a batch the list has expired and the function is dropped.
    if (auto list = current_deferred.lock())
        list->push_back(function);
}

void px_batch_queue_t::plan()
{
    cut = false;
    task_t begin = on_begin;
    task_t end = on_end;
    std::shared_ptr<int> held = token;
    task_queue->enqueue([this, begin, end, held] { run_batch(begin, end); });
}

px_batch_queue_t::task_list_t px_batch_queue_t::pull_tasks()
{
    task_list_t taken;
    // The reference to taken relies on post() returning only after the function has run.
    task_queue->post([this, &taken] {
        if (!cut)
            taken.swap(pending);
    });
    return taken;
}

void px_batch_queue_t::run_batch(task_t const& begin, task_t const& end)
{
    auto deferred = std::make_shared<deferred_list_t>();
    current_deferred = deferred;

    begin();
    for (;;) {
        task_list_t tasks = pull_tasks();
        if (tasks.empty())
            break;
        for (auto& task : tasks)
            task();
    }
    end();

    // Deferred functions go first: tasks they add only join pending, as the token is still held,
    // and the check after them plans the next batch.
    task_queue->post([this, deferred] {
        for (auto& function : *deferred)
            function();
        if (!pending.empty())
            plan();
        else
            token = fresh_token();
    });
}
