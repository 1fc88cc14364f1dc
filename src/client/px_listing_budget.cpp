/*
 * Keeps one byte count under a mutex and never lets it pass the limit. A reservation raises the
 * count in grow(), waiting on the condition variable while too little is left, and lowers it when
 * it is destroyed or assigned over. A move unbinds the source, so the same bytes are not given
 * back twice.
 */
#include "client/px_listing_budget.h"

#include <boost/chrono.hpp>

px_listing_budget_t::px_listing_budget_t(std::uint64_t limit, std::chrono::milliseconds wait)
    : limit_(limit)
    , wait_(wait)
{
}

px_listing_budget_t& px_listing_budget_t::shared()
{
    // Worker threads left to end on their own may still give room back
    // while the process exits.
    static px_listing_budget_t* const budget = new px_listing_budget_t;
    return *budget;
}

std::uint64_t px_listing_budget_t::in_use()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return in_use_;
}

void px_listing_budget_t::give_back(std::uint64_t bytes)
{
    if (bytes == 0)
        return;
    boost::lock_guard<boost::mutex> lock(mutex_);
    in_use_ -= bytes;
    // Waiters may want different amounts, so all wake and each checks whether its own request fits
    // now.
    room_.notify_all();
}

px_listing_budget_t::reservation_t::~reservation_t()
{
    if (budget_)
        budget_->give_back(held_);
}

px_listing_budget_t::reservation_t::reservation_t(reservation_t&& other) noexcept
    : budget_(other.budget_)
    , held_(other.held_)
{
    other.budget_ = nullptr;
    other.held_ = 0;
}

px_listing_budget_t::reservation_t&
px_listing_budget_t::reservation_t::operator=(reservation_t&& other) noexcept
{
    if (this != &other) {
        if (budget_)
            budget_->give_back(held_);
        budget_ = other.budget_;
        held_ = other.held_;
        other.budget_ = nullptr;
        other.held_ = 0;
    }
    return *this;
}

bool px_listing_budget_t::reservation_t::grow(std::uint64_t bytes)
{
    if (!budget_)
        return false;
    px_listing_budget_t& b = *budget_;
    if (bytes > b.limit_)
        return false;
    // Fixed once, so repeated wakeups do not lengthen the wait.
    auto const deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(b.wait_.count());
    boost::unique_lock<boost::mutex> lock(b.mutex_);
    // in_use_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 100 and 70 in
    // use, a request for 40 waits and one for 30 passes.
    while (b.limit_ - b.in_use_ < bytes) {
        // Room may come just as the wait times out, so the condition is tested once more before
        // giving up.
        if (b.room_.wait_until(lock, deadline) == boost::cv_status::timeout
            && b.limit_ - b.in_use_ < bytes)
            return false;
    }
    b.in_use_ += bytes;
    held_ += bytes;
    return true;
}
