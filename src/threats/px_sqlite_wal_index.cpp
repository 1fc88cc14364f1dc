#include "threats/px_sqlite_wal_index.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "core/px_wait_limit.h"
#include "framework/nb_log.h"
#include "threats/px_sqlite_locks.h"
#include "threats/px_sqlite_shm_fault.h"

namespace {

std::mutex indexes_mutex;
std::map<std::pair<dev_t, ino_t>, px_wal_index_t*>& indexes()
{
    static auto* const map = new std::map<std::pair<dev_t, ino_t>, px_wal_index_t*>;
    return *map;
}

int wal_index_errno_or(int fallback) { return errno != 0 ? errno : fallback; }

int full_or_ioerr(int error, int ioerr)
{
    return error == ENOSPC || error == EDQUOT ? SQLITE_FULL : ioerr;
}

// Whether a block of the wal-index is shared with another file (a snapshot,
// a clone): a write through the mapping would then need a new block.
bool has_shared_blocks(int fd)
{
    constexpr unsigned count = 32;
    alignas(struct fiemap) char buffer[sizeof(struct fiemap) + count * sizeof(struct fiemap_extent)];
    auto* const request = reinterpret_cast<struct fiemap*>(buffer);
    std::uint64_t start = 0;
    for (int round = 0; round < 64; ++round) {
        std::memset(buffer, 0, sizeof buffer);
        request->fm_start = start;
        request->fm_length = FIEMAP_MAX_OFFSET - start;
        request->fm_extent_count = count;
        if (::ioctl(fd, FS_IOC_FIEMAP, request) != 0 || request->fm_mapped_extents == 0)
            return false;
        for (unsigned i = 0; i < request->fm_mapped_extents; ++i) {
            auto const& e = request->fm_extents[i];
            if (e.fe_flags & FIEMAP_EXTENT_SHARED)
                return true;
            if (e.fe_flags & FIEMAP_EXTENT_LAST)
                return false;
            start = e.fe_logical + e.fe_length;
        }
    }
    return false;
}

// The value of a read mark (slot 3 + k): the last frame of the log that its
// readers see; "unused" when no reader may rely on it.
constexpr std::uint32_t read_mark_unused = 0xffffffff;
std::uint32_t read_mark(px_wal_index_t const& index, int slot)
{
    std::uint32_t value = 0;
    if (::pread(index.fd, &value, sizeof value, 100 + 4 * (slot - px_shm_writer_slots)) != sizeof value)
        return 0;
    return value;
}

}  // namespace

px_wal_index_t* px_wal_index_t::attach(std::string const& name)
{
    int const fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(indexes_mutex);
    auto& slot = indexes()[{st.st_dev, st.st_ino}];
    if (!slot) {
        slot = new px_wal_index_t;
        slot->name = name;
        slot->fd = fd;
    } else {
        ::close(fd);
    }
    ++slot->users;
    return slot;
}

void px_wal_index_t::detach(px_wal_index_t* index, px_vfs_file_t const* holder, unsigned shared_mask)
{
    std::lock_guard<std::mutex> guard(indexes_mutex);
    {
        std::lock_guard<std::mutex> slots(index->mutex);
        for (int s = 0; s < px_shm_slot_count; ++s) {
            if (index->owner[s] == holder)
                index->give_up(s);
            if (shared_mask & (1u << s))
                --index->shared[s];
        }
    }
    if (--index->users > 0)
        return;
    for (auto it = indexes().begin(); it != indexes().end(); ++it) {
        if (it->second == index) {
            indexes().erase(it);
            break;
        }
    }
    px_shm_fault_forget(index->fd);
    ::close(index->fd);
    delete index;
}

void px_wal_index_t::leave()
{
    std::lock_guard<std::mutex> users_guard(indexes_mutex);
    std::lock_guard<std::mutex> guard(mutex);
    if (users != 1)
        return;
    // Written back as at a writer's lock: under every writer's kept lock,
    // the file's header checked. Where it cannot be, the file's index stays
    // unusable and the next opener builds it again from the log.
    if (px_shm_fault_diverged(fd) && write_back() != SQLITE_OK) {
        px_shm_fault_abandon(fd);
        release_kept_guards();
    }
    // Forgotten before the mapping goes: a fault elsewhere that comes to
    // the same addresses is not ours.
    px_shm_fault_forget(fd);
}

bool px_wal_index_t::write_back_held()
{
    if (!px_shm_fault_held())
        return true;
    std::lock_guard<std::mutex> users_guard(indexes_mutex);
    bool all = true;
    for (auto const& entry : indexes()) {
        px_wal_index_t& index = *entry.second;
        std::lock_guard<std::mutex> guard(index.mutex);
        all = index.write_back() == SQLITE_OK && all;
    }
    return all;
}

char const* px_wal_index_t::slot_name(int slot)
{
    static char const* const names[] = {"the write lock", "the checkpoint lock", "the recovery lock"};
    return slot < px_shm_writer_slots ? names[slot] : "a read mark";
}

int px_wal_index_t::asking_fd() const { return px_refused_lock_fd() >= 0 ? px_refused_lock_fd() : fd; }

bool px_wal_index_t::take_guard(int offset, int n)
{
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = px_shm_lock_base + offset;
    lock.l_len = n;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void px_wal_index_t::drop_guard(int slot)
{
    struct flock lock{};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = px_shm_lock_base + slot;
    lock.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &lock);
}

void px_wal_index_t::give_up(int slot)
{
    keep_writers_out();
    if (inner_only[slot] && !(kept_guards & (1u << slot)))
        drop_guard(slot);
    owner[slot] = nullptr;
    inner_only[slot] = false;
}

void px_wal_index_t::keep_writers_out()
{
    unsigned constexpr all = (1u << px_shm_writer_slots) - 1;
    if (kept_guards == all || !px_shm_fault_diverged(fd))
        return;
    for (int s = 0; s < px_shm_writer_slots; ++s)
        if (!(kept_guards & (1u << s)) && take_guard(s, 1))
            kept_guards |= 1u << s;
}

int px_wal_index_t::allocate(off_t start, off_t length)
{
    if (::fallocate(fd, 0, start, length) == 0)
        return SQLITE_OK;
    int const error = wal_index_errno_or(EIO);
    if (error == EOPNOTSUPP || error == ENOSYS)
        return SQLITE_OK;  // nothing to allocate ahead on this file system
    return full_or_ioerr(error, SQLITE_IOERR_SHMSIZE);
}

int px_wal_index_t::make_own(unsigned mask)
{
    if (fd < 0 || !has_shared_blocks(fd))
        return SQLITE_OK;
    std::vector<off_t> offsets;
    long const page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    if (mask & (1u << px_shm_write_slot)) {
        off_t const end = static_cast<off_t>(regions) * region_size;
        for (off_t at = 0; at < end; at += page)
            offsets.push_back(at);
    }
    if (mask & (1u << px_shm_checkpoint_slot))
        offsets.push_back(96);
    for (int s = px_shm_writer_slots; s < px_shm_slot_count; ++s)
        if (mask & (1u << s))
            offsets.push_back(100 + 4 * (s - px_shm_writer_slots));
    if (offsets.empty())
        return SQLITE_OK;
    for (off_t const at : offsets) {
        char bytes[4];
        ssize_t const n = ::pread(fd, bytes, sizeof bytes, at);
        if (n <= 0)
            continue;
        if (::pwrite(fd, bytes, static_cast<std::size_t>(n), at) != n)
            return full_or_ioerr(wal_index_errno_or(EIO), SQLITE_IOERR_SHMLOCK);
    }
    if (::fdatasync(fd) != 0)
        return full_or_ioerr(wal_index_errno_or(EIO), SQLITE_IOERR_SHMLOCK);
    return SQLITE_OK;
}

// The writer slots: a reader holds them shared only to look whether a writer
// is there. A read mark marked unused: a reader holds a read mark shared only
// after it saw the mark at a frame it reads, so nobody relies on this one (a
// reader that took it just now sees the change and chooses again).
bool px_wal_index_t::no_reader_relies_on(int slot) const
{
    return slot < px_shm_writer_slots || read_mark(*this, slot) == read_mark_unused;
}

int px_wal_index_t::write_back()
{
    if (!px_shm_fault_diverged(fd))
        return SQLITE_OK;
    keep_writers_out();
    for (int s = 0; s < px_shm_writer_slots; ++s) {
        if (!(kept_guards & (1u << s))) {
            // Another process's writer holds it: the pages wait for it.
            px_note_lock_holder(px_blocking_lock(fd, px_shm_lock_base + s, 1), slot_name(s), name);
            return SQLITE_BUSY;
        }
    }
    // A connection of the process that holds a slot alone may write the
    // mapping (a writer anything, a reader its read mark).
    for (px_vfs_file_t const* holder : owner)
        if (holder)
            return SQLITE_BUSY;
    if (int const error = px_shm_fault_write_back(fd))
        return full_or_ioerr(error, SQLITE_IOERR_SHMLOCK);
    release_kept_guards();
    return SQLITE_OK;
}

void px_wal_index_t::release_kept_guards()
{
    for (int s = 0; s < px_shm_writer_slots; ++s)
        if ((kept_guards & (1u << s)) && !(owner[s] && inner_only[s]))
            drop_guard(s);
    kept_guards = 0;
}

int px_wal_index_t::refused_by_readers(int offset, int n)
{
    int const ask = asking_fd();
    struct flock locks[px_shm_slot_count];
    for (int s = offset; s < offset + n; ++s) {
        locks[s] = px_blocking_lock(ask, px_shm_lock_base + s, 1);
        if (locks[s].l_type == F_WRLCK) {
            px_note_lock_holder(locks[s], slot_name(s), name);
            return SQLITE_BUSY;
        }
    }
    auto const now = px_read_mark_pins_t::clock_t::now();
    std::int64_t const log_bytes = px_wal_index_log_bytes(fd);
    bool passed = true;
    bool held = false;
    for (int s = offset; s < offset + n; ++s) {
        held = held || locks[s].l_type != F_UNLCK;
        if (locks[s].l_type == F_UNLCK || no_reader_relies_on(s))
            continue;
        if (!pins.may_pass(s, now, log_bytes, px_wait_limit())) {
            if (passed)
                px_note_lock_holder(locks[s], slot_name(s), name);
            passed = false;
        }
    }
    if (!held)
        return SQLITE_DONE;
    if (!passed)
        return SQLITE_BUSY;
    int named = offset;
    while (named < offset + n && (locks[named].l_type == F_UNLCK || no_reader_relies_on(named)))
        ++named;
    if (named < offset + n && pins.to_say() && nb_log_threshold <= NB_LOG_WARNING)
        nb_log(NB_LOG_WARNING, "Database log: " + px_lock_holder_text(locks[named], slot_name(named), name) +
                                   " for longer than the wait limit, or while the log reached its bound: the log"
                                   " is checkpointed past it (that reader may read an inconsistent snapshot)");
    return SQLITE_OK;
}
