/*
 * Keeps announced ids as numbered parts in a queue and moves each subscriber through it at its own
 * pace. add() splits and queues ids, feed() hands a part out, and taken() confirms it and asks for
 * the next. A part goes once the slowest subscriber is past it. held_ must follow each of these
 * steps, since it decides when the monitor waits and when check_room() calls it back.
 */
#include "quarantine/px_quarantine_relay.h"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <utility>


namespace {

// About what one id takes in memory.
std::uint64_t bytes_of(px::QEntryId const& id)
{
    return sizeof(px::QEntryId) + id.entry_id().capacity() + id.chunk_id().capacity();
}

}  // namespace

px_quarantine_relay_t::px_quarantine_relay_t(boost::asio::io_context& io, std::uint64_t budget,
                                             std::chrono::milliseconds stall_limit)
    : budget_(budget), stall_limit_(stall_limit), timer_(io)
{
}

void px_quarantine_relay_t::join(void const* key, std::weak_ptr<client_t> const& client)
{
    if (stopped_)
        return;
    reader_t reader;
    reader.client = client;
    // With parts 5, 6 and 7 queued, first_ is 5 and next becomes 8, the next part to arrive.
    reader.next = first_ + parts_.size();
    readers_[key] = reader;
}

void px_quarantine_relay_t::leave(void const* key)
{
    auto found = readers_.find(key);
    if (found == readers_.end())
        return;
    held_ -= found->second.out;
    readers_.erase(found);
    // The one leaving may have been the slowest, so parts can go now and make room.
    trim();
    check_room();
}

void px_quarantine_relay_t::taken(void const* key)
{
    auto found = readers_.find(key);
    if (found == readers_.end() || !found->second.waiting)
        return;
    reader_t& reader = found->second;
    held_ -= reader.out;
    reader.out = 0;
    reader.waiting = false;
    reader.took = true;
    feed(reader);
    trim();
    check_room();
}

bool px_quarantine_relay_t::add(std::vector<px::QEntryId> ids, std::function<void()> room)
{
    if (stopped_ || readers_.empty())
        return true;
    // 150000 ids make parts of 65536, 65536 and 18928.
    for (std::size_t first = 0; first < ids.size(); first += part_ids) {
        part_t part;
        auto const begin = ids.begin() + first;
        auto const end = ids.begin() + std::min(ids.size(), first + part_ids);
        part.ids.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
        part.bytes = 0;
        for (auto const& id : part.ids)
            part.bytes += bytes_of(id);
        held_ += part.bytes;
        parts_.push_back(std::move(part));
    }
    ids = std::vector<px::QEntryId>();
    for (auto& entry : readers_)
        if (!entry.second.waiting)
            feed(entry.second);
    trim();
    if (held_ < budget_)
        return true;
    room_ = std::move(room);
    flooded_ = true;
    start_timer();
    return false;
}

void px_quarantine_relay_t::stop()
{
    stopped_ = true;
    timer_.cancel();
    room_ = nullptr;
    readers_.clear();
    parts_.clear();
    held_ = 0;
}

void px_quarantine_relay_t::feed(reader_t& reader)
{
    if (reader.next >= first_ + parts_.size())
        return;
    auto client = reader.client.lock();
    if (!client)
        return;
    part_t const& part = parts_[reader.next - first_];
    ++reader.next;
    reader.waiting = true;
    // Nothing queued means the link is closed: it leaves on its teardown.
    reader.out = client->relayed_notification(part.ids);
    held_ += reader.out;
}

void px_quarantine_relay_t::trim()
{
    // Starting from the end drops everything when there are no readers. With parts 5 to 8 and
    // readers at 7 and 9, keep is 7 and parts 5 and 6 go.
    std::uint64_t keep = first_ + parts_.size();
    for (auto const& entry : readers_)
        keep = std::min(keep, entry.second.next);
    if (first_ == keep)
        return;
    while (first_ < keep) {
        held_ -= parts_.front().bytes;
        parts_.pop_front();
        ++first_;
    }
    // A flood leaves millions of small blocks freed among the others: what
    // it took goes back to the system once it has passed.
    if (parts_.empty() && flooded_) {
        flooded_ = false;
        ::malloc_trim(0);
    }
}

void px_quarantine_relay_t::check_room()
{
    if (!room_ || held_ >= budget_)
        return;
    timer_.cancel();
    // Emptied before the call, since room() may lead to an add() that stores a new callback.
    auto room = std::move(room_);
    room_ = nullptr;
    room();
}

void px_quarantine_relay_t::start_timer()
{
    for (auto& entry : readers_)
        entry.second.took = false;
    timer_.expires_after(stall_limit_);
    timer_.async_wait([this](boost::system::error_code const& ec) {
        // Cancelling or rearming the timer ends the old wait with an error, which is ignored here.
        if (!ec)
            on_timer();
    });
}

void px_quarantine_relay_t::on_timer()
{
    // An expiry already queued when the timer was cancelled still arrives without an error.
    if (stopped_ || !room_)
        return;
    std::uint64_t const end = first_ + parts_.size();
    std::vector<std::weak_ptr<client_t>> stalled;
    for (auto it = readers_.begin(); it != readers_.end();) {
        reader_t const& reader = it->second;
        // One with nothing outstanding and nothing left is merely idle and stays.
        if (!reader.took && (reader.waiting || reader.next < end)) {
            stalled.push_back(reader.client);
            held_ -= reader.out;
            // Erased here and told after the loop: relay_stalled() may lead to leave(), which then
            // finds no reader and cannot disturb the iteration or subtract out twice.
            it = readers_.erase(it);
        } else {
            ++it;
        }
    }
    trim();
    for (auto const& weak : stalled)
        if (auto client = weak.lock())
            client->relay_stalled();
    if (!room_)
        return;
    if (held_ < budget_)
        return check_room();
    start_timer();
}
