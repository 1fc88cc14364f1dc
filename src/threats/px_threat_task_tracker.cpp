/*
 * Counts each task's open pairs across both maps and calls the handler when a release or
 * acknowledgement leaves none. Insertions and removals go through add and remove, which keep the
 * counts in step with the maps. Registering a threat never triggers the handler.
 */
#include "threats/px_threat_task_tracker.h"

#include <utility>

px_threat_task_tracker_t::px_threat_task_tracker_t(handled_t handled)
    : handled_(std::move(handled))
{
}

void px_threat_task_tracker_t::add(set_t& set, std::int64_t key, std::uint32_t task_id)
{
    // A key already present keeps its first task and is not counted twice.
    if (set.emplace(key, task_id).second)
        ++open_[task_id];
}

bool px_threat_task_tracker_t::remove(set_t& set, std::int64_t key, std::uint32_t& task_id)
{
    auto const it = set.find(key);
    if (it == set.end())
        return false;
    task_id = it->second;
    set.erase(it);
    auto const open = open_.find(task_id);
    if (--open->second == 0)
        open_.erase(open);
    return true;
}

void px_threat_task_tracker_t::add_threat(std::uint32_t task_id, std::int64_t threat_id)
{
    add(threats_, threat_id, task_id);
}

void px_threat_task_tracker_t::release(std::uint32_t task_id, std::int64_t threat_id, std::int64_t history_id)
{
    if (history_id != 0)
        add(histories_, history_id, task_id);
    std::uint32_t ignored = 0;
    remove(threats_, threat_id, ignored);
    // For a last threat the count runs 1, 2, 1 with a history id, so the task stays open; with 0
    // it drops to none.
    check(task_id);
}

void px_threat_task_tracker_t::acknowledge(std::int64_t history_id)
{
    std::uint32_t task_id = 0;
    // A repeated or unknown id finds nothing, so it cannot report the task again.
    if (remove(histories_, history_id, task_id))
        check(task_id);
}

void px_threat_task_tracker_t::check(std::uint32_t task_id)
{
    if (open_.count(task_id) == 0)
        handled_(task_id);
}
