/*
 * Keeps one map entry per locked id, so presence in the map is the lock itself. lock adds the
 * entry, wait hangs functions on it, and both unlock calls end in release, which runs them and
 * erases it.
 */
#include "core/px_lock_table.h"

#include <utility>

#include "framework/nb_error.h"

bool px_lock_table_t::is_locked(std::int64_t id) const
{
    return entries.count(id) != 0;
}

boost::system::error_code px_lock_table_t::lock(void const* owner, std::int64_t id)
{
    if (entries.count(id) != 0)
        return qm::make_error_code(qm::EC_ALREADY_IN_PROGRESS);
    auto entry = std::make_unique<entry_t>();
    entry->owner = owner;
    entries.emplace(id, std::move(entry));
    return qm::make_error_code(qm::EC_OK);
}

void px_lock_table_t::wait(std::int64_t id, std::function<void()> const& function)
{
    auto it = entries.find(id);
    if (it != entries.end())
        it->second->waiters.push_back(function);
}

px_lock_table_t::map_t::iterator px_lock_table_t::release(map_t::iterator it)
{
    for (auto& waiter : it->second->waiters)
        waiter();
    return entries.erase(it);
}

void px_lock_table_t::unlock(void const* owner, std::int64_t id)
{
    auto it = entries.find(id);
    if (it != entries.end() && it->second->owner == owner)
        release(it);
}

void px_lock_table_t::unlock_all(void const* owner)
{
    // release erases the entry, so the walk goes on from the iterator it returns. With 3 and 7
    // held by this owner and 5 by another, it frees 3, steps over 5 and frees 7.
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second->owner == owner)
            it = release(it);
        else
            ++it;
    }
}
