/*
 * Counts admitted operations per uid in a map that the bounds and the places share, under one
 * mutex, so a place can outlive the bounds that made it. drop marks a place as abandoned; the
 * dropping itself happens at once when a hook is waiting, otherwise at the next on_drop, go_on or
 * enter.
 */
#include "core/px_op_places.h"

#include <utility>

px_op_places_t::place_t::place_t(std::shared_ptr<shared_t> shared, std::uint32_t uid, bool cure)
    : shared_(std::move(shared)), uid_(uid), cure_(cure)
{
}

px_op_places_t::place_t::~place_t() { give_back(); }

void px_op_places_t::place_t::give_back()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Tested under the mutex, so that an explicit call and the destructor, even on two threads,
    // free the place once.
    if (given_back_)
        return;
    given_back_ = true;
    auto const it = shared_->by_uid.find(uid_);
    if (it == shared_->by_uid.end())
        return;
    --it->second.ops;
    if (cure_)
        --it->second.cures;
    // A cure is counted in ops as well, so no ops means no cures and the entry can go.
    if (it->second.ops == 0)
        shared_->by_uid.erase(it);
}

void px_op_places_t::place_t::drop()
{
    abandoned_ = true;
    if (!at_work_ && hook_)
        drop_now();
}

void px_op_places_t::place_t::drop_now()
{
    if (dropped_)
        return;
    // Set before the hook runs, so a call that comes back in here returns above.
    dropped_ = true;
    give_back();
    // Moved out first: the hook may release the last other holder.
    std::function<void()> const hook = std::move(hook_);
    hook_ = nullptr;
    if (hook)
        hook();
}

void px_op_places_t::place_t::on_drop(std::function<void()> hook)
{
    hook_ = std::move(hook);
    if (abandoned_ && !at_work_ && hook_)
        drop_now();
}

bool px_op_places_t::place_t::go_on()
{
    if (abandoned_)
        drop_now();
    return !dropped_;
}

bool px_op_places_t::place_t::enter()
{
    if (!go_on())
        return false;
    hook_ = nullptr;
    at_work_ = true;
    return true;
}

// Does not drop an abandoned operation itself; the next wait or step does.
void px_op_places_t::place_t::leave() { at_work_ = false; }

px_op_places_t::px_op_places_t() : shared_(std::make_shared<shared_t>()) {}

px_op_places_t::place_ptr_t px_op_places_t::admit(std::uint32_t uid, bool cure)
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        counts_t& counts = shared_->by_uid[uid];
        // A uid with 10 operations, 4 of them cures, is refused a fifth cure but gets an eleventh
        // plain operation. A refused uid has counts already, so the lookup above leaves no empty
        // entry behind.
        if (uid != 0 && (counts.ops >= max_ops_per_uid || (cure && counts.cures >= max_cures_per_uid)))
            return nullptr;
        ++counts.ops;
        if (cure)
            ++counts.cures;
    }
    return place_ptr_t(new place_t(shared_, uid, cure));
}

unsigned px_op_places_t::ops(std::uint32_t uid) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto const it = shared_->by_uid.find(uid);
    return it == shared_->by_uid.end() ? 0 : it->second.ops;
}

unsigned px_op_places_t::cures(std::uint32_t uid) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto const it = shared_->by_uid.find(uid);
    return it == shared_->by_uid.end() ? 0 : it->second.cures;
}
