/*
 * Keeps the locked device and inode pairs in a set, where insertion takes a key and erasure frees
 * it.
 */
#include "scan/px_inode_lock.h"

px_inode_lock_set_t::px_inode_lock_set_t() = default;

px_inode_lock_set_t::~px_inode_lock_set_t() = default;

bool px_inode_lock_set_t::lock(std::uint64_t st_dev, std::uint64_t st_ino)
{
    return keys_.insert(key_t(st_dev, st_ino)).second;
}

void px_inode_lock_set_t::unlock(std::uint64_t st_dev, std::uint64_t st_ino)
{
    // The key is erased before the signal, so a slot can lock it at once.
    if (keys_.erase(key_t(st_dev, st_ino)) != 0)
        released(st_dev, st_ino);
}

bool px_inode_lock_set_t::is_locked(std::uint64_t st_dev, std::uint64_t st_ino) const
{
    return keys_.count(key_t(st_dev, st_ino)) != 0;
}
