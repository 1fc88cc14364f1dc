// Locked 64-bit ids, each with its owner and the functions waiting for its
// unlock. Owners are compared by address only. Event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/system/error_code.hpp>

class px_lock_table_t
{
public:
    struct entry_t
    {
        std::vector<std::function<void()>> waiters;
        void const* owner = nullptr;
    };

    bool is_locked(std::int64_t id) const;

    // EC_ALREADY_IN_PROGRESS when the id is locked by anyone (the same owner
    // included), otherwise records the lock and answers EC_OK.
    boost::system::error_code lock(void const* owner, std::int64_t id);

    // Only for a locked id (test is_locked first): `function` runs when the
    // id is unlocked. Waiters run while the id is still recorded and must not
    // use the table. For an id that is not locked nothing is recorded.
    void wait(std::int64_t id, std::function<void()> const& function);

    // Runs the waiters of the id and frees it when `owner` holds it; does
    // nothing otherwise.
    void unlock(void const* owner, std::int64_t id);

    // unlock() for every id `owner` holds, in ascending id order.
    void unlock_all(void const* owner);

private:
    using map_t = std::map<std::int64_t, std::unique_ptr<entry_t>>;

    // Runs the waiters while the id is still recorded, then removes it.
    map_t::iterator release(map_t::iterator it);

    map_t entries;
};
