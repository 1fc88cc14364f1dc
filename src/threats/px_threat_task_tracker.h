// Which scan tasks of one client still have threat work outstanding. A task
// is handled once every threat it registered has been answered and every
// history id a sync handed out for them has been acknowledged by the client.
//
// Two sets, each searchable by task id and by its second key (unique within
// the set): the registered temporary threats, (task id, temporary threat
// id), and the history ids not acknowledged yet, (task id, history id).
//
// Event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

class px_threat_task_tracker_t
{
public:
    // Called with the task id when no work of the task is left.
    using handled_t = std::function<void(std::uint32_t)>;

    explicit px_threat_task_tracker_t(handled_t handled);

    // A scan task registered a threat under a temporary (negative) id.
    void add_threat(std::uint32_t task_id, std::int64_t threat_id);
    // The threat of a task was answered: with the history id a sync gave
    // it (the client is to acknowledge it), or 0 when none.
    void release(std::uint32_t task_id, std::int64_t threat_id, std::int64_t history_id);
    // The client acknowledged a history id.
    void acknowledge(std::int64_t history_id);

private:
    // second key -> task id
    using set_t = std::map<std::int64_t, std::uint32_t>;

    void add(set_t& set, std::int64_t key, std::uint32_t task_id);
    // Takes the pair out; its task id, or none.
    bool remove(set_t& set, std::int64_t key, std::uint32_t& task_id);
    void check(std::uint32_t task_id);

    handled_t handled_;
    set_t threats_;
    set_t histories_;
    // Pairs of both sets per task id.
    std::map<std::uint32_t, std::size_t> open_;
};
