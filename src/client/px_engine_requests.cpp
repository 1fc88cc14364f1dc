/*
 * Keeps each admitted request's ticket in a queue under its kind and serial: an answer drops the
 * ticket at the front, a withdrawal the one at the back, and a queue left empty is removed from
 * the map.
 */
#include "client/px_engine_requests.h"

px_engine_requests_t::px_engine_requests_t(unsigned max_count, std::uint64_t max_bytes)
    : bound_(max_count, max_bytes)
{
}

bool px_engine_requests_t::admit(kind_t kind, std::uint32_t serial, std::uint64_t bytes)
{
    auto ticket = bound_.admit(bytes);
    if (!ticket)
        return false;
    waiting_[{ kind, serial }].push_back(std::move(ticket));
    return true;
}

void px_engine_requests_t::answered(kind_t kind, std::uint32_t serial)
{
    auto const it = waiting_.find({ kind, serial });
    if (it == waiting_.end())
        return;
    it->second.pop_front();
    if (it->second.empty())
        waiting_.erase(it);
}

void px_engine_requests_t::withdraw(kind_t kind, std::uint32_t serial)
{
    auto const it = waiting_.find({ kind, serial });
    if (it == waiting_.end())
        return;
    // Dropping the newest ticket leaves older requests of the same key waiting.
    it->second.pop_back();
    if (it->second.empty())
        waiting_.erase(it);
}
