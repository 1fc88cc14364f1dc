#include "threats/px_sqlite_vfs.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "core/px_wait_limit.h"
#include "framework/nb_log.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_log.h"
#include "threats/px_sqlite_shm_fault.h"

namespace {

// The wal-index's lock slots: byte 120 + slot of the "-shm" file.
constexpr int shm_lock_base = 120;
constexpr int write_slot = 0;
constexpr int checkpoint_slot = 1;
constexpr int recovery_slot = 2;
// Slots 0 to 2 are a writer's alone; slots 3 to 7 are the read marks.
constexpr int writer_slots = 3;
constexpr int slot_count = SQLITE_SHM_NLOCK;
// The database file's lock bytes: pending, reserved, then the shared range.
constexpr off_t db_lock_start = 0x40000000;
constexpr off_t db_lock_length = 2 + 510;

thread_local std::string lock_holder;
// The descriptor of the last lock the kernel refused on this thread (-1:
// none since it was cleared): the one SQLite locks the file through, whose
// own locks a question through it does not count.
thread_local int refused_fd = -1;

sqlite3_vfs* unix_vfs = nullptr;

// ---------------------------------------------------------------------------
// Locks owned by the descriptor

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

// The unix VFS's fcntl: record locks as open file description locks, every
// other command as it is.
int descriptor_fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    int result;
    switch (cmd) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW: {
        auto* const lock = va_arg(args, struct flock*);
        struct flock own = *lock;
        own.l_pid = 0;  // required of open file description locks
        int const ofd_cmd = cmd == F_GETLK ? F_OFD_GETLK : cmd == F_SETLK ? F_OFD_SETLK : F_OFD_SETLKW;
        result = ::fcntl(fd, ofd_cmd, &own);
        if (result == 0 && cmd == F_GETLK)
            *lock = own;
        if (result != 0 && cmd == F_SETLK && (errno == EAGAIN || errno == EACCES))
            refused_fd = fd;
        break;
    }
    case F_GETFD:
    case F_GETFL:
        result = ::fcntl(fd, cmd);
        break;
    case F_SETFD:
    case F_SETFL:
        result = ::fcntl(fd, cmd, va_arg(args, int));
        break;
    default:
        result = ::fcntl(fd, cmd, va_arg(args, long));
        break;
    }
    va_end(args);
    return result;
}

// A lock of another open file description that stops a lock of `type` of
// `length` bytes at `start` of `fd`: F_UNLCK when none, else its type with
// l_pid its process (-1 when it is held through a descriptor of its own,
// which names no process).
struct flock conflicting_lock(int fd, short type, off_t start, off_t length)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0)
        lock.l_type = F_UNLCK;
    return lock;
}

// The lock that stops a write lock there: a writer's (an exclusive lock)
// before a reader's.
struct flock blocking_lock(int fd, off_t start, off_t length)
{
    struct flock const writer = conflicting_lock(fd, F_RDLCK, start, length);
    if (writer.l_type != F_UNLCK)
        return writer;
    return conflicting_lock(fd, F_WRLCK, start, length);
}

void note_holder(struct flock const& lock, std::string const& what, std::string const& file)
{
    if (lock.l_type == F_UNLCK)
        return;
    std::ostringstream s;
    if (lock.l_pid > 0)
        s << "process " << lock.l_pid;
    else
        s << "another process";
    s << " holds " << (lock.l_type == F_WRLCK ? "" : "a shared hold on ") << what << " of "
      << px_sqlite_shown_name(file);
    lock_holder = s.str();
}

char const* slot_name(int slot)
{
    static char const* const names[] = {"the write lock", "the checkpoint lock", "the recovery lock"};
    return slot < writer_slots ? names[slot] : "a read mark";
}

// ---------------------------------------------------------------------------
// The wal-index of one file, shared by the process's connections to it

struct file_t;

struct wal_index_t
{
    std::string name;
    // The process's own read-write descriptor of the wal-index, for
    // fallocate, the rewrite of shared blocks and the questions on locks.
    // Its only locks are the guards of the slots granted within the process
    // (take_guard).
    int fd = -1;
    int users = 0;
    std::mutex mutex;
    // The slots as the process holds them: the connection holding a slot
    // exclusively (null: none), how many hold it shared, and whether the
    // exclusive hold is the process's alone (granted past other processes'
    // shared locks, with no file lock behind it).
    file_t* owner[slot_count] = {};
    int shared[slot_count] = {};
    bool inner_only[slot_count] = {};
    // Writer slots whose shared lock stays after their last holder let go,
    // while a page of the wal-index is the process's private copy (see
    // px_sqlite_shm_fault.h): another process's writer, which would see the
    // file's older page, is kept out until the page is written back.
    unsigned kept_guards = 0;
    // The regions mapped so far: size of one region and their count.
    int region_size = 0;
    int regions = 0;
    // The read marks other processes keep from the daemon.
    px_read_mark_pins_t pins;
};

std::mutex indexes_mutex;
std::map<std::pair<dev_t, ino_t>, wal_index_t*>& indexes()
{
    static auto* const map = new std::map<std::pair<dev_t, ino_t>, wal_index_t*>;
    return *map;
}

// A slot granted within the process is backed, for as long as it is granted,
// by a shared lock of the process's own descriptor on its byte: another
// process's writer, which needs that byte exclusively, waits for it as it
// would for the exclusive lock, while readers' shared locks still come and go.
// The writer's slots are always held so, read marks when a reader's shared
// lock refused them. False when a writer of another process holds the byte.
bool take_guard(wal_index_t& index, int offset, int n)
{
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = shm_lock_base + offset;
    lock.l_len = n;
    return ::fcntl(index.fd, F_OFD_SETLK, &lock) == 0;
}

void drop_guard(wal_index_t& index, int slot)
{
    struct flock lock{};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = shm_lock_base + slot;
    lock.l_len = 1;
    ::fcntl(index.fd, F_OFD_SETLK, &lock);
}

// The process no longer holds `slot` through the connection that had it.
void give_up(wal_index_t& index, int slot)
{
    if (index.inner_only[slot] && slot < writer_slots && px_shm_fault_diverged(index.fd))
        index.kept_guards |= 1u << slot;
    else if (index.inner_only[slot])
        drop_guard(index, slot);
    index.owner[slot] = nullptr;
    index.inner_only[slot] = false;
}

// One open file of the VFS: our methods, then the unix VFS's file.
struct file_t
{
    sqlite3_file base;
    sqlite3_file* inner;
    // The main database's name, for its wal-index; empty for other files.
    std::string* name;
    wal_index_t* index;
    // The slots this connection holds shared.
    unsigned shared_mask;
    // For a log: the room of its database file (null for other files).
    px_sqlite_room_t* room;
};

constexpr std::size_t inner_offset = (sizeof(file_t) + 15) / 16 * 16;

wal_index_t* attach_index(file_t* f)
{
    if (f->index || !f->name)
        return f->index;
    std::string const name = *f->name + "-shm";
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
        slot = new wal_index_t;
        slot->name = name;
        slot->fd = fd;
    } else {
        ::close(fd);
    }
    ++slot->users;
    f->index = slot;
    return slot;
}

void detach_index(file_t* f)
{
    if (!f->index)
        return;
    wal_index_t* const index = f->index;
    f->index = nullptr;
    std::lock_guard<std::mutex> guard(indexes_mutex);
    {
        std::lock_guard<std::mutex> slots(index->mutex);
        for (int s = 0; s < slot_count; ++s) {
            if (index->owner[s] == f)
                give_up(*index, s);
            if (f->shared_mask & (1u << s))
                --index->shared[s];
        }
        f->shared_mask = 0;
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

int full_or_ioerr(int error, int ioerr)
{
    return error == ENOSPC || error == EDQUOT ? SQLITE_FULL : ioerr;
}

// Allocates the blocks of [start, start + length) of the wal-index: a write
// through the mapping then finds its block.
int allocate(wal_index_t& index, off_t start, off_t length)
{
    if (::fallocate(index.fd, 0, start, length) == 0)
        return SQLITE_OK;
    int const error = errno_or(EIO);
    if (error == EOPNOTSUPP || error == ENOSYS)
        return SQLITE_OK;  // nothing to allocate ahead on this file system
    return full_or_ioerr(error, SQLITE_IOERR_SHMSIZE);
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

// Before the daemon writes through the mapping the bytes that the slots of
// `mask` guard: where a block of the wal-index is shared, those bytes are
// written through the descriptor with their own value and the file is
// synced, which gives the written pages blocks of their own (or fails with
// ENOSPC here, where a fault would kill the process). The write slot guards
// every page but the read marks; the checkpoint slot the backfill count; a
// read mark its own four bytes.
int make_own(wal_index_t& index, unsigned mask)
{
    if (index.fd < 0 || !has_shared_blocks(index.fd))
        return SQLITE_OK;
    std::vector<off_t> offsets;
    long const page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
    if (mask & (1u << write_slot)) {
        off_t const end = static_cast<off_t>(index.regions) * index.region_size;
        for (off_t at = 0; at < end; at += page)
            offsets.push_back(at);
    }
    if (mask & (1u << checkpoint_slot))
        offsets.push_back(96);
    for (int s = writer_slots; s < slot_count; ++s)
        if (mask & (1u << s))
            offsets.push_back(100 + 4 * (s - writer_slots));
    if (offsets.empty())
        return SQLITE_OK;
    for (off_t const at : offsets) {
        char bytes[4];
        ssize_t const n = ::pread(index.fd, bytes, sizeof bytes, at);
        if (n <= 0)
            continue;
        if (::pwrite(index.fd, bytes, static_cast<std::size_t>(n), at) != n)
            return full_or_ioerr(errno_or(EIO), SQLITE_IOERR_SHMLOCK);
    }
    if (::fdatasync(index.fd) != 0)
        return full_or_ioerr(errno_or(EIO), SQLITE_IOERR_SHMLOCK);
    return SQLITE_OK;
}

// ---------------------------------------------------------------------------
// Methods

file_t* vfs_self(sqlite3_file* f) { return reinterpret_cast<file_t*>(f); }
sqlite3_file* vfs_inner(sqlite3_file* f) { return vfs_self(f)->inner; }

int x_close(sqlite3_file* f)
{
    file_t* const p = vfs_self(f);
    int const rc = p->inner->pMethods->xClose(p->inner);
    detach_index(p);
    delete p->name;
    p->name = nullptr;
    delete p->room;
    p->room = nullptr;
    return rc;
}

int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at)
{
    return vfs_inner(f)->pMethods->xRead(vfs_inner(f), buf, n, at);
}
int x_write(sqlite3_file* f, void const* buf, int n, sqlite3_int64 at)
{
    if (px_sqlite_room_t* const room = vfs_self(f)->room)
        if (int const rc = room->before_write(vfs_inner(f), buf, n, at))
            return rc;
    return vfs_inner(f)->pMethods->xWrite(vfs_inner(f), buf, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    // A database file cut to its own size would lose only the room kept
    // beyond its end.
    if (vfs_self(f)->name && px_sqlite_keeps_room(vfs_inner(f), size))
        return SQLITE_OK;
    return vfs_inner(f)->pMethods->xTruncate(vfs_inner(f), size);
}
int x_sync(sqlite3_file* f, int flags) { return vfs_inner(f)->pMethods->xSync(vfs_inner(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return vfs_inner(f)->pMethods->xFileSize(vfs_inner(f), size); }

int x_lock(sqlite3_file* f, int level)
{
    refused_fd = -1;
    int const rc = vfs_inner(f)->pMethods->xLock(vfs_inner(f), level);
    // Asked through the connection's own descriptor, whose locks do not
    // count: the holder is another's.
    if (rc == SQLITE_BUSY && vfs_self(f)->name && refused_fd >= 0)
        note_holder(blocking_lock(refused_fd, db_lock_start, db_lock_length), "a lock", *vfs_self(f)->name);
    return rc;
}

int x_unlock(sqlite3_file* f, int level) { return vfs_inner(f)->pMethods->xUnlock(vfs_inner(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return vfs_inner(f)->pMethods->xCheckReservedLock(vfs_inner(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return vfs_inner(f)->pMethods->xFileControl(vfs_inner(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return vfs_inner(f)->pMethods->xSectorSize(vfs_inner(f)); }
int x_device_characteristics(sqlite3_file* f) { return vfs_inner(f)->pMethods->xDeviceCharacteristics(vfs_inner(f)); }

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    file_t* const p = vfs_self(f);
    errno = 0;
    int rc = p->inner->pMethods->xShmMap(p->inner, region, size, extend, out);
    // Growing the file failed for want of room: a full disk, as a write
    // of the other files says it.
    if ((rc & 0xff) == SQLITE_IOERR && (errno == ENOSPC || errno == EDQUOT))
        return SQLITE_FULL;
    if (rc != SQLITE_OK || *out == nullptr)
        return rc;
    wal_index_t* const index = attach_index(p);
    if (!index)
        return rc;
    std::lock_guard<std::mutex> guard(index->mutex);
    rc = allocate(*index, static_cast<off_t>(region) * size, size);
    if (rc == SQLITE_OK) {
        index->region_size = size;
        if (region + 1 > index->regions)
            index->regions = region + 1;
        px_shm_fault_watch(const_cast<void*>(*out), static_cast<std::size_t>(size), index->fd,
                           static_cast<off_t>(region) * size);
        // A region mapped while this connection writes is written at once.
        if (index->owner[write_slot] == p)
            rc = make_own(*index, 1u << write_slot);
    }
    if (rc != SQLITE_OK)
        *out = nullptr;  // not written through until its blocks are there
    return rc;
}

// The descriptor to ask who holds a lock of the wal-index: the one the
// process locks it through (whose own locks do not count) when the kernel
// refused a lock through it just now, else the index's own.
int asking_fd(wal_index_t const& index) { return refused_fd >= 0 ? refused_fd : index.fd; }

int shm_lock_inner(file_t* p, int offset, int n, int flags)
{
    refused_fd = -1;
    int const rc = p->inner->pMethods->xShmLock(p->inner, offset, n, flags);
    if (rc == SQLITE_BUSY && p->index)
        note_holder(blocking_lock(asking_fd(*p->index), shm_lock_base + offset, n), slot_name(offset),
                    p->index->name);
    return rc;
}

// The value of a read mark (slot 3 + k): the last frame of the log that its
// readers see; "unused" when no reader may rely on it.
constexpr std::uint32_t read_mark_unused = 0xffffffff;
std::uint32_t read_mark(wal_index_t const& index, int slot)
{
    std::uint32_t value = 0;
    if (::pread(index.fd, &value, sizeof value, 100 + 4 * (slot - writer_slots)) != sizeof value)
        return 0;
    return value;
}

// Whether a slot refused to this process only by other processes' shared
// locks may be held within the process all the same. The writer slots: a
// reader holds them shared only to look whether a writer is there. A read
// mark marked unused: a reader holds a read mark shared only after it saw
// the mark at a frame it reads, so nobody relies on this one (a reader that
// took it just now sees the change and chooses again).
bool no_reader_relies_on(wal_index_t const& index, int slot)
{
    return slot < writer_slots || read_mark(index, slot) == read_mark_unused;
}

// Before the process writes the wal-index again: pages that a write found
// no block for (px_sqlite_shm_fault.h) go back to the file first. While they
// cannot (the file system is still full), the database is held: SQLITE_FULL.
int write_back(wal_index_t& index)
{
    if (!px_shm_fault_diverged(index.fd))
        return SQLITE_OK;
    if (int const error = px_shm_fault_write_back(index.fd))
        return full_or_ioerr(error, SQLITE_IOERR_SHMLOCK);
    for (int s = 0; s < writer_slots; ++s)
        if ((index.kept_guards & (1u << s)) && !index.owner[s])
            drop_guard(index, s);
    index.kept_guards = 0;
    return SQLITE_OK;
}

// An exclusive lock of slots [offset, offset + n) refused by another
// process: SQLITE_OK when it may be held within the process all the same,
// SQLITE_BUSY when it is to be waited for (its holder noted, a writer before
// a reader), SQLITE_DONE when nothing holds it any more. A writer's lock is
// waited for, and a reader's on a read mark it relies on for as long as its
// pin holds (px_sqlite_log.h), then taken with one Warning naming it; other
// shared holds are no reason to wait.
int refused_by_readers(wal_index_t& index, int offset, int n)
{
    int const fd = asking_fd(index);
    struct flock locks[slot_count];
    for (int s = offset; s < offset + n; ++s) {
        locks[s] = blocking_lock(fd, shm_lock_base + s, 1);
        if (locks[s].l_type == F_WRLCK) {
            note_holder(locks[s], slot_name(s), index.name);
            return SQLITE_BUSY;
        }
    }
    auto const now = px_read_mark_pins_t::clock_t::now();
    std::int64_t const log_bytes = px_wal_index_log_bytes(index.fd);
    bool passed = true;
    bool held = false;
    for (int s = offset; s < offset + n; ++s) {
        held = held || locks[s].l_type != F_UNLCK;
        if (locks[s].l_type == F_UNLCK || no_reader_relies_on(index, s))
            continue;
        if (!index.pins.may_pass(s, now, log_bytes, px_wait_limit())) {
            if (passed)
                note_holder(locks[s], slot_name(s), index.name);
            passed = false;
        }
    }
    if (!held)
        return SQLITE_DONE;
    if (!passed)
        return SQLITE_BUSY;
    int named = offset;
    while (named < offset + n && (locks[named].l_type == F_UNLCK || no_reader_relies_on(index, named)))
        ++named;
    if (named < offset + n && index.pins.to_say() && nb_log_threshold <= NB_LOG_WARNING) {
        std::string const refused = lock_holder;
        note_holder(locks[named], slot_name(named), index.name);
        nb_log(NB_LOG_WARNING, "Database log: " + lock_holder +
                                   " for longer than the wait limit, or while the log reached its bound: the log"
                                   " is checkpointed past it (that reader may read an inconsistent snapshot)");
        lock_holder = refused;
    }
    return SQLITE_OK;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    file_t* const p = vfs_self(f);
    wal_index_t* const index = attach_index(p);
    if (!index || offset < 0 || n < 1 || offset + n > slot_count)
        return p->inner->pMethods->xShmLock(p->inner, offset, n, flags);
    std::lock_guard<std::mutex> guard(index->mutex);
    unsigned const mask = ((1u << n) - 1) << offset;
    if (flags & SQLITE_SHM_UNLOCK) {
        int const rc = p->inner->pMethods->xShmLock(p->inner, offset, n, flags);
        for (int s = offset; s < offset + n; ++s) {
            if (index->owner[s] == p)
                give_up(*index, s);
            if (p->shared_mask & (1u << s)) {
                --index->shared[s];
                p->shared_mask &= ~(1u << s);
            }
        }
        return rc;
    }
    // Another connection of the process holding a slot refuses it, as the
    // unix VFS would: it no longer sees the holds granted here alone.
    bool const exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
    for (int s = offset; s < offset + n; ++s) {
        int const others_shared = index->shared[s] - ((p->shared_mask & (1u << s)) ? 1 : 0);
        if ((index->owner[s] && index->owner[s] != p) || (exclusive && others_shared > 0))
            return SQLITE_BUSY;
    }
    if (!exclusive) {
        int const rc = shm_lock_inner(p, offset, n, flags);
        if (rc == SQLITE_OK) {
            for (int s = offset; s < offset + n; ++s)
                if (!(p->shared_mask & (1u << s))) {
                    ++index->shared[s];
                    p->shared_mask |= 1u << s;
                }
        }
        return rc;
    }
    if (offset < writer_slots) {
        if (int const held = write_back(*index))
            return held;
    }
    bool inner_only = false;
    int rc = SQLITE_BUSY;
    if (offset + n <= writer_slots) {
        // A writer's slot is held by the process's own shared lock on its
        // byte (take_guard), whoever else holds it shared: granted unless a
        // writer of another process holds it.
        if (!take_guard(*index, offset, n)) {
            for (int s = offset; s < offset + n; ++s)
                note_holder(blocking_lock(index->fd, shm_lock_base + s, 1), slot_name(s), index->name);
            return SQLITE_BUSY;
        }
        inner_only = true;
    }
    for (int attempt = 0; attempt < 3 && rc == SQLITE_BUSY && !inner_only; ++attempt) {
        refused_fd = -1;
        rc = p->inner->pMethods->xShmLock(p->inner, offset, n, flags);
        if (rc != SQLITE_BUSY)
            break;
        int const refused = refused_by_readers(*index, offset, n);
        if (refused == SQLITE_BUSY)
            return SQLITE_BUSY;
        // Held within the process, backed by its own shared lock on the
        // bytes; or refused (a writer took a byte since, named at the next
        // attempt) or gone meanwhile: tried again.
        inner_only = refused == SQLITE_OK && take_guard(*index, offset, n);
    }
    if (rc != SQLITE_OK && !inner_only)
        return rc;
    if (!inner_only)
        for (int s = offset; s < offset + n; ++s)
            index->pins.granted(s);
    for (int s = offset; s < offset + n; ++s) {
        index->owner[s] = p;
        index->inner_only[s] = inner_only;
    }
    rc = make_own(*index, mask);
    if (rc != SQLITE_OK) {
        if (!inner_only)
            p->inner->pMethods->xShmLock(p->inner, offset, n, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
        for (int s = offset; s < offset + n; ++s)
            give_up(*index, s);
    }
    return rc;
}

void x_shm_barrier(sqlite3_file* f) { vfs_inner(f)->pMethods->xShmBarrier(vfs_inner(f)); }

int x_shm_unmap(sqlite3_file* f, int delete_flag)
{
    file_t* const p = vfs_self(f);
    if (wal_index_t* const index = p->index) {
        std::lock_guard<std::mutex> users(indexes_mutex);
        std::lock_guard<std::mutex> guard(index->mutex);
        if (index->users == 1)
            px_shm_fault_leave(index->fd);
    }
    int const rc = p->inner->pMethods->xShmUnmap(p->inner, delete_flag);
    detach_index(p);
    return rc;
}

int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out)
{
    return vfs_inner(f)->pMethods->xFetch(vfs_inner(f), at, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return vfs_inner(f)->pMethods->xUnfetch(vfs_inner(f), at, p); }

sqlite3_io_methods const methods = {
    3,           x_close,          x_read,          x_write,     x_truncate,
    x_sync,      x_file_size,      x_lock,          x_unlock,    x_check_reserved,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap,   x_fetch,         x_unfetch,
};

// ---------------------------------------------------------------------------
// The VFS

int x_open(sqlite3_vfs*, char const* name, sqlite3_file* f, int flags, int* out_flags)
{
    file_t* const p = vfs_self(f);
    p->base.pMethods = nullptr;
    p->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + inner_offset);
    p->name = nullptr;
    p->index = nullptr;
    p->shared_mask = 0;
    p->room = nullptr;
    int const rc = unix_vfs->xOpen(unix_vfs, name, p->inner, flags, out_flags);
    if (p->inner->pMethods == nullptr)
        return rc;
    // The inner file needs its close from here on, even after a failure.
    if (p->inner->pMethods->iVersion < 3) {
        p->inner->pMethods->xClose(p->inner);
        return SQLITE_CANTOPEN;
    }
    p->base.pMethods = &methods;
    try {
        if (rc == SQLITE_OK && (flags & SQLITE_OPEN_MAIN_DB) && name)
            p->name = new std::string(name);
        std::size_t const length = name ? std::strlen(name) : 0;
        if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && length > 4 &&
            std::strcmp(name + length - 4, "-wal") == 0)
            p->room = new px_sqlite_room_t(std::string(name, length - 4));
    } catch (std::bad_alloc const&) {
        return SQLITE_NOMEM;
    }
    return rc;
}

// An absolute name is its own full name.
int x_full_pathname(sqlite3_vfs*, char const* name, int size, char* out)
{
    if (name[0] != '/')
        return unix_vfs->xFullPathname(unix_vfs, name, size, out);
    std::size_t const length = std::strlen(name);
    if (length >= static_cast<std::size_t>(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

}  // namespace

char const* px_sqlite_vfs()
{
    static char const* const name = []() -> char const* {
        static sqlite3_vfs vfs;
        unix_vfs = sqlite3_vfs_find("unix");
        if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || !unix_vfs->xSetSystemCall)
            return nullptr;
        if (unix_vfs->xSetSystemCall(unix_vfs, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(descriptor_fcntl)) !=
            SQLITE_OK)
            return nullptr;
        vfs = *unix_vfs;
        vfs.pNext = nullptr;
        vfs.zName = "px-literal";
        vfs.szOsFile = static_cast<int>(inner_offset) + unix_vfs->szOsFile;
        vfs.xOpen = x_open;
        vfs.xFullPathname = x_full_pathname;
        if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK)
            return nullptr;
        px_shm_fault_install();
        return vfs.zName;
    }();
    return name;
}

std::string px_sqlite_lock_holder() { return lock_holder; }

void px_sqlite_forget_lock_holder() { lock_holder.clear(); }
