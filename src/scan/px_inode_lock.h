// The daemon-wide set of inodes being scanned by the engine: one engine scan
// of an inode at a time across file scanners, flows and open proxies.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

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
    std::set<key_t> keys_;
};
