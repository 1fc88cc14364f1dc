/*
 * Keeps totals of pending requests and bytes, shared with the tickets; a ticket adds itself when
 * made and subtracts itself once on release.
 */
#include "core/px_request_bound.h"

px_request_bound_t::ticket_t::ticket_t(std::shared_ptr<pending_t> const& pending, std::uint64_t bytes)
    : pending_(pending)
    , bytes_(bytes)
{
    pending_->count += 1;
    pending_->bytes += bytes_;
}

void px_request_bound_t::ticket_t::release()
{
    // exchange lets one caller through, so a repeated release subtracts nothing.
    if (released_.exchange(true))
        return;
    pending_->count -= 1;
    pending_->bytes -= bytes_;
}

px_request_bound_t::px_request_bound_t(unsigned max_count, std::uint64_t max_bytes)
    : max_count_(max_count)
    , max_bytes_(max_bytes)
    , pending_(std::make_shared<ticket_t::pending_t>())
{
}

// Comparing with the room left avoids an overflowing sum: with a maximum of 100 and 70 pending, 30
// bytes fit and 31 are refused.
px_request_bound_t::ticket_ptr_t px_request_bound_t::admit(std::uint64_t bytes)
{
    // Only the event loop adds; releases meanwhile only make room.
    if (pending_->count >= max_count_ || bytes > max_bytes_ - pending_->bytes)
        return nullptr;
    return ticket_ptr_t(new ticket_t(pending_, bytes));
}
