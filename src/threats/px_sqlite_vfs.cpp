#include "threats/px_sqlite_vfs.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "core/px_var_lib_mark.h"
#include "framework/nb_log.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_locks.h"
#include "threats/px_sqlite_log.h"
#include "threats/px_sqlite_names.h"
#include "threats/px_sqlite_shm_fault.h"
#include "threats/px_sqlite_wal_index.h"

// One open file of the VFS: our methods, then the unix VFS's file.
struct px_vfs_file_t
{
    sqlite3_file base;
    sqlite3_file* inner;
    // The main database's name, for its wal-index; empty for other files.
    std::string* name;
    px_wal_index_t* index;
    // The slots this connection holds shared.
    unsigned shared_mask;
    // For a log: the room of its database file (null for other files).
    px_sqlite_room_t* room;
    // For the main database and its log: the file its name led to when it
    // was opened (unknown: the name is never judged).
    px_sqlite_identity_t id;
    // For a log: the main database's name, under which it is registered
    // (logs_of); null for other files.
    std::string* log_of;
    // For the main database: its name was found leading to another file, or
    // to none (for good).
    bool replaced;
};

namespace {

// The database file's lock bytes: pending, reserved, then the shared range.
constexpr off_t db_lock_start = 0x40000000;
constexpr off_t db_lock_length = 2 + 510;

sqlite3_vfs* unix_vfs = nullptr;

using file_t = px_vfs_file_t;
using wal_index_t = px_wal_index_t;

constexpr std::size_t inner_offset = (sizeof(file_t) + 15) / 16 * 16;

// The logs open in the process, by the name of their main database: what
// a database replaced at its name takes away from beside the new one.
std::mutex logs_mutex;
std::map<std::string, file_t const*> logs_of;

px_sqlite_identity_t log_identity(std::string const& db_name)
{
    std::lock_guard<std::mutex> const hold(logs_mutex);
    auto const found = logs_of.find(db_name);
    return found == logs_of.end() ? px_sqlite_identity_t() : found->second->id;
}

// The identity of the wal-index the process has open, unknown when none.
px_sqlite_identity_t index_identity(wal_index_t const* index)
{
    struct stat st;
    px_sqlite_identity_t id;
    if (index && index->fd >= 0 && ::fstat(index->fd, &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

// Set while the calling thread closes a connection (px_sqlite_let_go).
thread_local bool closing = false;

// Whether the main database `p` is replaced at its name: looked at once
// more unless it is known already. Found now, its log and index (those the
// connection has open) are taken away from their names, so that nothing of
// the old file is left beside the new one; then the daemon lets go of
// var_lib_dir (px_var_lib_give_up), or, while closing, a Warning says it.
// While the name leads to the file, `links` (when given) gets its count of
// names.
bool look_at_name(file_t* p, nlink_t* links = nullptr)
{
    if (p->replaced)
        return true;
    if (!p->name || !p->id.known() || !px_sqlite_name_moved(*p->name, p->id, links))
        return false;
    p->replaced = true;
    px_sqlite_remove_if(*p->name + "-wal", log_identity(*p->name));
    px_sqlite_remove_if(*p->name + "-shm", index_identity(p->index));
    std::string const why = px_sqlite_replaced_text(*p->name);
    if (closing)
        NB_LOG(NB_LOG_WARNING, why);
    else
        px_var_lib_give_up(why);
    return true;
}

wal_index_t* attach_index(file_t* f)
{
    if (f->index || !f->name)
        return f->index;
    f->index = wal_index_t::attach(*f->name + "-shm");
    return f->index;
}

void detach_index(file_t* f)
{
    if (!f->index)
        return;
    wal_index_t* const index = f->index;
    f->index = nullptr;
    unsigned const shared_mask = f->shared_mask;
    f->shared_mask = 0;
    wal_index_t::detach(index, f, shared_mask);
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
    if (p->log_of) {
        std::lock_guard<std::mutex> const hold(logs_mutex);
        auto const found = logs_of.find(*p->log_of);
        if (found != logs_of.end() && found->second == p)
            logs_of.erase(found);
    }
    delete p->log_of;
    p->log_of = nullptr;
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
    px_forget_refused_lock();
    int const rc = vfs_inner(f)->pMethods->xLock(vfs_inner(f), level);
    // Asked through the connection's own descriptor, whose locks do not
    // count: the holder is another's.
    if (rc == SQLITE_BUSY && vfs_self(f)->name && px_refused_lock_fd() >= 0)
        px_note_lock_holder(px_blocking_lock(px_refused_lock_fd(), db_lock_start, db_lock_length), "a lock",
                            *vfs_self(f)->name);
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
    rc = index->allocate(static_cast<off_t>(region) * size, size);
    if (rc == SQLITE_OK) {
        index->region_size = size;
        if (region + 1 > index->regions)
            index->regions = region + 1;
        px_shm_fault_watch(const_cast<void*>(*out), static_cast<std::size_t>(size), index->fd,
                           static_cast<off_t>(region) * size);
        // A region mapped while this connection writes is written at once.
        if (index->owner[px_shm_write_slot] == p)
            rc = index->make_own(1u << px_shm_write_slot);
    }
    if (rc != SQLITE_OK)
        *out = nullptr;  // not written through until its blocks are there
    return rc;
}

int shm_lock_inner(file_t* p, int offset, int n, int flags)
{
    px_forget_refused_lock();
    int const rc = p->inner->pMethods->xShmLock(p->inner, offset, n, flags);
    if (rc == SQLITE_BUSY && p->index)
        px_note_lock_holder(px_blocking_lock(p->index->asking_fd(), px_shm_lock_base + offset, n),
                            wal_index_t::slot_name(offset), p->index->name);
    return rc;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    file_t* const p = vfs_self(f);
    wal_index_t* const index = attach_index(p);
    if (!index || offset < 0 || n < 1 || offset + n > px_shm_slot_count)
        return p->inner->pMethods->xShmLock(p->inner, offset, n, flags);
    std::lock_guard<std::mutex> guard(index->mutex);
    index->keep_writers_out();
    unsigned const mask = ((1u << n) - 1) << offset;
    if (flags & SQLITE_SHM_UNLOCK) {
        int const rc = p->inner->pMethods->xShmLock(p->inner, offset, n, flags);
        for (int s = offset; s < offset + n; ++s) {
            if (index->owner[s] == p)
                index->give_up(s);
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
    if (offset < px_shm_writer_slots) {
        // A database replaced at its name begins no write transaction: its
        // name is looked at before each. Its checkpoint and recovery, and the
        // write lock of the checkpoint that empties its log at close, write
        // only the old file and its log, through the connection's
        // descriptors. Any other daemon whose var_lib_dir another daemon
        // holds now, or which let go of it, begins no write, checkpoint or
        // recovery.
        bool const replaced = offset == px_shm_write_slot ? look_at_name(p) : p->replaced;
        if (replaced) {
            if (offset == px_shm_write_slot && !closing)
                return SQLITE_READONLY;
        } else if (!px_var_lib_may_write()) {
            return SQLITE_READONLY;
        }
        if (int const held = index->write_back())
            return held;
    }
    bool inner_only = false;
    int rc = SQLITE_BUSY;
    if (offset + n <= px_shm_writer_slots) {
        // A writer's slot is held by the process's own shared lock on its
        // byte (take_guard), whoever else holds it shared: granted unless a
        // writer of another process holds it.
        if (!index->take_guard(offset, n)) {
            for (int s = offset; s < offset + n; ++s)
                px_note_lock_holder(px_blocking_lock(index->fd, px_shm_lock_base + s, 1), wal_index_t::slot_name(s),
                                    index->name);
            return SQLITE_BUSY;
        }
        inner_only = true;
    }
    for (int attempt = 0; attempt < 3 && rc == SQLITE_BUSY && !inner_only; ++attempt) {
        px_forget_refused_lock();
        rc = p->inner->pMethods->xShmLock(p->inner, offset, n, flags);
        if (rc != SQLITE_BUSY)
            break;
        int const refused = index->refused_by_readers(offset, n);
        if (refused == SQLITE_BUSY)
            return SQLITE_BUSY;
        // Held within the process, backed by its own shared lock on the
        // bytes; or refused (a writer took a byte since, named at the next
        // attempt) or gone meanwhile: tried again.
        inner_only = refused == SQLITE_OK && index->take_guard(offset, n);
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
    rc = index->make_own(mask);
    if (rc != SQLITE_OK) {
        if (!inner_only)
            p->inner->pMethods->xShmLock(p->inner, offset, n, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
        for (int s = offset; s < offset + n; ++s)
            index->give_up(s);
    }
    return rc;
}

void x_shm_barrier(sqlite3_file* f)
{
    vfs_inner(f)->pMethods->xShmBarrier(vfs_inner(f));
    // Between the two copies of a header: a fault of this write keeps
    // other writers out from here on.
    if (wal_index_t* const index = vfs_self(f)->index) {
        std::lock_guard<std::mutex> guard(index->mutex);
        index->keep_writers_out();
    }
}

int x_shm_unmap(sqlite3_file* f, int delete_flag)
{
    file_t* const p = vfs_self(f);
    if (wal_index_t* const index = p->index)
        index->leave();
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
    p->id = px_sqlite_identity_t();
    p->log_of = nullptr;
    p->replaced = false;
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
        bool const log = rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && length > 4 &&
                         std::strcmp(name + length - 4, "-wal") == 0;
        if (log)
            p->room = new px_sqlite_room_t(std::string(name, length - 4));
        if (rc == SQLITE_OK && (p->name || log) && name[0] == '/')
            p->id = px_sqlite_identify(name, p->inner);
        if (log && p->id.known()) {
            p->log_of = new std::string(name, length - 4);
            std::lock_guard<std::mutex> const hold(logs_mutex);
            logs_of[*p->log_of] = p;
        }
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

namespace {

// The main database file of `db` when it is one of this VFS, else null.
file_t* main_file(sqlite3* db)
{
    sqlite3_file* f = nullptr;
    if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || f == nullptr ||
        f->pMethods != &methods)
        return nullptr;
    return vfs_self(f);
}

// The count of names of the file `id` at `name`, 0 when the name leads to
// another file or to none.
nlink_t links_of(std::string const& name, px_sqlite_identity_t id)
{
    nlink_t links = 0;
    return id.known() && !px_sqlite_name_moved(name, id, &links) ? links : 0;
}

// How long the checkpoint of a closing connection waits for the locks of
// others (readers' marks among them) before the log is left as it is.
constexpr std::chrono::milliseconds close_wait{1000};

}  // namespace

bool px_sqlite_index_exposed(sqlite3* db)
{
    file_t* const p = main_file(db);
    wal_index_t* const index = p ? p->index : nullptr;
    return index != nullptr && px_shm_fault_take_exposed(index->fd);
}

std::string px_sqlite_replaced_text(sqlite3* db)
{
    file_t const* const p = main_file(db);
    return p && p->replaced && p->name ? px_sqlite_replaced_text(*p->name) : std::string();
}

std::string px_sqlite_after_commit(sqlite3* db)
{
    file_t* const p = main_file(db);
    if (!p)
        return {};
    nlink_t links = 0;
    if (look_at_name(p, &links))
        return px_sqlite_replaced_text(*p->name);
    if (links > 1 && p->index) {
        // Another name leads to the file: what was committed goes into the
        // file itself now, and the log is emptied, unless a reader's mark or
        // another's write lock stands in the way (nothing is waited for).
        px_sqlite_wait_cap_t const no_wait(std::chrono::milliseconds(0));
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    return {};
}

void px_sqlite_let_go(sqlite3* db) noexcept
{
    file_t* const p = main_file(db);
    int keep = 0;
    if (!p || !p->index || sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &keep) != SQLITE_OK || keep)
        return;  // no log, or one to keep as it was found
    bool emptied;
    {
        struct closing_t
        {
            closing_t() noexcept { closing = true; }
            ~closing_t() { closing = false; }
        } const scope;
        px_sqlite_wait_cap_t const briefly(close_wait);
        emptied = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
    }
    bool const replaced = p->replaced;
    // Left at its names: a log that still holds records (no name of it may
    // part from the file's), the log and index of a file replaced at its
    // name (those names are not the old file's any more, and were taken
    // away if they were), and a log or index that has another name (so
    // that the names stay together: whichever daemon writes the file next,
    // by either name, writes that one log).
    bool const keep_names = !emptied || replaced || links_of(*p->name + "-wal", log_identity(*p->name)) > 1 ||
                            links_of(*p->name + "-shm", index_identity(p->index)) > 1;
    if (keep_names) {
        int on = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
    }
}

bool px_sqlite_index_held() noexcept { return px_shm_fault_held(); }

bool px_sqlite_write_back_held() { return wal_index_t::write_back_held(); }

char const* px_sqlite_vfs()
{
    static char const* const name = []() -> char const* {
        static sqlite3_vfs vfs;
        unix_vfs = sqlite3_vfs_find("unix");
        if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || !unix_vfs->xSetSystemCall)
            return nullptr;
        if (unix_vfs->xSetSystemCall(unix_vfs, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(px_descriptor_fcntl)) !=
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
