// The daemon-wide set of inodes being scanned by the engine: one engine scan
// of an inode at a time across file scanners, flows and open proxies.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/px_inventory.h"

class px_inode_lock_set_t
{
public:
    using key_t = std::pair<std::uint64_t, std::uint64_t>;
    using released_signal_t = boost::signals2::signal_type<
        void(unsigned long, unsigned long),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    px_inode_lock_set_t();
    ~px_inode_lock_set_t();

    px_inode_lock_set_t(px_inode_lock_set_t const&) = delete;
    px_inode_lock_set_t& operator=(px_inode_lock_set_t const&) = delete;

    // True when the key was free and is now held by the caller.
    bool lock(std::uint64_t st_dev, std::uint64_t st_ino);
    // Gives a held key back and emits `released`; a free key is left alone.
    void unlock(std::uint64_t st_dev, std::uint64_t st_ino);

    bool is_locked(std::uint64_t st_dev, std::uint64_t st_ino) const;

    released_signal_t released;

private:
    boost::unordered_flat_set<key_t, boost::hash<key_t>> keys_;
};

// One owner's front on the inode lock set: the keys it took and the file
// each was taken for, and its files that found their key busy, parked until
// the key is released anywhere in the daemon. A released key is not taken for any waiter: each resumed file tries
// `lock` again and the first one wins. P is the owner's shared pointer to its
// file type. Main thread only.
template <class P>
class px_lock_set_t
{
public:
    using key_t = px_inode_lock_set_t::key_t;
    using resume_t = std::function<void(P const&)>;

    px_lock_set_t(px_inventory_t& inventory, resume_t resume)
        : inodes_(*inventory.inode_locks)
        , resume_(std::move(resume))
        , stop_connection_(inventory.connect_stop(std::bind(&px_lock_set_t::clear, this)))
    {
    }

    // Gives every held key back (which resumes the waiters of others).
    ~px_lock_set_t()
    {
        stop_connection_.disconnect();
        release_connection_.disconnect();
        give_back_all();
    }

    px_lock_set_t(px_lock_set_t const&) = delete;
    px_lock_set_t& operator=(px_lock_set_t const&) = delete;

    // True when the key was taken for the file; false when the file now
    // waits (or already waited) for it.
    bool lock(std::uint64_t st_dev, std::uint64_t st_ino, P const& file)
    {
        key_t const key(st_dev, st_ino);
        if (inodes_.lock(st_dev, st_ino)) {
            held_.emplace(key, file);
            return true;
        }
        auto const range = waiters_.equal_range(key);
        for (auto i = range.first; i != range.second; ++i)
            if (i->second == file)
                return false;
        waiters_.emplace_hint(range.second, key, file);
        if (!release_connection_.connected())
            release_connection_ = inodes_.released.connect(
                std::bind(&px_lock_set_t::on_unlock, this, std::placeholders::_1,
                    std::placeholders::_2),
                boost::signals2::at_back);
        return false;
    }

    // Gives the key back when this set holds it for `file`; a key held for
    // another file (a hard link that took it after `file` gave it back) or
    // not held by this set is left alone.
    void unlock(std::uint64_t st_dev, std::uint64_t st_ino, P const& file)
    {
        auto const found = held_.find(key_t(st_dev, st_ino));
        if (found == held_.end() || found->second != file)
            return;
        held_.erase(found);
        inodes_.unlock(st_dev, st_ino);
    }

    // Drops every waiter and gives every held key back.
    void release_all()
    {
        waiters_.clear();
        release_connection_.disconnect();
        give_back_all();
    }

    // The registry's stop: waiters dropped, no more resumes. Held keys stay.
    void clear()
    {
        waiters_.clear();
        resume_ = resume_t();
    }

    bool holds(std::uint64_t st_dev, std::uint64_t st_ino) const
    {
        return held_.count(key_t(st_dev, st_ino)) != 0;
    }
    // The file the key is held for; none when this set does not hold it.
    P holder(std::uint64_t st_dev, std::uint64_t st_ino) const
    {
        auto const found = held_.find(key_t(st_dev, st_ino));
        return found == held_.end() ? P() : found->second;
    }
    std::size_t waiting() const { return waiters_.size(); }

private:
    // Every held key back, in key order.
    void give_back_all()
    {
        std::map<key_t, P> const held = std::move(held_);
        held_.clear();
        for (auto const& entry : held)
            inodes_.unlock(entry.first.first, entry.first.second);
    }

    void on_unlock(unsigned long st_dev, unsigned long st_ino)
    {
        auto const range = waiters_.equal_range(key_t(st_dev, st_ino));
        if (range.first == range.second)
            return;
        std::vector<P> resumed;
        for (auto i = range.first; i != range.second; ++i)
            resumed.push_back(std::move(i->second));
        waiters_.erase(range.first, range.second);

        resume_t const resume = resume_;
        if (waiters_.empty())
            release_connection_.disconnect();
        if (resume)
            for (auto const& file : resumed)
                resume(file);
    }

    px_inode_lock_set_t& inodes_;
    resume_t resume_;
    std::multimap<key_t, P> waiters_;
    // Each key this set took, with the file it was taken for.
    std::map<key_t, P> held_;
    boost::signals2::scoped_connection release_connection_;
    boost::signals2::scoped_connection stop_connection_;
};
