// Work shared fairly between users: one queue per uid, the uids served in
// turn, and at most one item of a uid in hand at a time, so that however many
// items one user queues, another user's item waits at most for one item of
// each user ahead of it in the turn.
//
// Not locked: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

template <class T>
class px_fair_queue_t
{
public:
    // Queues `item` after the other items of `uid`.
    void push(std::uint32_t uid, T item)
    {
        queue_t& queue = queues_[uid];
        queue.items.push_back(std::move(item));
        ++size_;
        if (!queue.busy && queue.items.size() == 1)
            turn_.push_back(uid);
    }

    // Takes the oldest item of the next uid in turn that has none in hand;
    // that uid then has this one in hand until done(uid). False when there is
    // no such item.
    bool take(std::uint32_t& uid, T& item)
    {
        if (turn_.empty())
            return false;
        uid = turn_.front();
        turn_.pop_front();
        queue_t& queue = queues_[uid];
        item = std::move(queue.items.front());
        queue.items.pop_front();
        queue.busy = true;
        --size_;
        return true;
    }

    // The item in hand of `uid` is finished: the uid's next item, if any,
    // comes after those of the uids waiting now.
    void done(std::uint32_t uid)
    {
        auto const it = queues_.find(uid);
        if (it == queues_.end())
            return;
        it->second.busy = false;
        if (it->second.items.empty())
            queues_.erase(it);
        else
            turn_.push_back(uid);
    }

    // Takes every queued item out (those in hand stay in hand), calling
    // `f(uid, item)` for each.
    template <class F>
    void drain(F f)
    {
        for (auto it = queues_.begin(); it != queues_.end();) {
            for (auto& item : it->second.items)
                f(it->first, std::move(item));
            it->second.items.clear();
            if (it->second.busy)
                ++it;
            else
                it = queues_.erase(it);
        }
        turn_.clear();
        size_ = 0;
    }

    // Items queued and not taken.
    std::size_t size() const { return size_; }
    // Uids whose next item may be taken now.
    std::size_t ready() const { return turn_.size(); }

private:
    struct queue_t
    {
        std::deque<T> items;
        bool busy = false;
    };

    // Uids with items queued or one in hand.
    std::map<std::uint32_t, queue_t> queues_;
    // Uids with items queued and none in hand, in the order they are served.
    std::deque<std::uint32_t> turn_;
    std::size_t size_ = 0;
};
