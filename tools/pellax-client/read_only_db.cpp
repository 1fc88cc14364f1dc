#include "read_only_db.h"

#include <sys/types.h>

#include <cerrno>
#include <mutex>

#include "stop_signals.h"

namespace {

// The file layers: the system's own ("unix", locks as every reader takes
// them, and the daemon's wal-index read through its mapping) and the one
// that takes no lock and has no wal-index ("unix-none", which SQLite reads a
// log with only in exclusive locking mode, into the connection's memory),
// each opening every file read-only, creating none, removing none.
struct read_vfs_t
{
    sqlite3_vfs* inner = nullptr;
    sqlite3_vfs vfs{};
};

read_vfs_t plain_vfs;
read_vfs_t unlocked_vfs;

int open_read_only(sqlite3_vfs* vfs, char const* name, sqlite3_file* file, int flags, int* out_flags)
{
    sqlite3_vfs* const inner = static_cast<read_vfs_t*>(vfs->pAppData)->inner;
    flags = (flags & ~(SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXCLUSIVE)) | SQLITE_OPEN_READONLY;
    return inner->xOpen(inner, name, file, flags, out_flags);
}

int remove_nothing(sqlite3_vfs*, char const*, int) { return SQLITE_IOERR_DELETE; }

// Forwarded to the inner layer with its own pointer, as it keeps its state
// there.
int full_pathname(sqlite3_vfs* vfs, char const* name, int size, char* out)
{
    sqlite3_vfs* const inner = static_cast<read_vfs_t*>(vfs->pAppData)->inner;
    return inner->xFullPathname(inner, name, size, out);
}

int access_of(sqlite3_vfs* vfs, char const* name, int flags, int* out)
{
    sqlite3_vfs* const inner = static_cast<read_vfs_t*>(vfs->pAppData)->inner;
    return inner->xAccess(inner, name, flags, out);
}

bool set_up(read_vfs_t& v, char const* inner_name, char const* name)
{
    v.inner = sqlite3_vfs_find(inner_name);
    if (v.inner == nullptr)
        return false;
    v.vfs = *v.inner;
    v.vfs.pNext = nullptr;
    v.vfs.zName = name;
    v.vfs.pAppData = &v;
    v.vfs.xOpen = open_read_only;
    v.vfs.xDelete = remove_nothing;
    v.vfs.xFullPathname = full_pathname;
    v.vfs.xAccess = access_of;
    // The other calls use nothing of the layer object they are given.
    return sqlite3_vfs_register(&v.vfs, 0) == SQLITE_OK;
}

// The system's layer, run as root, gives a log it opens the owner of the
// database (unchanged, but its status changes with it); this client never
// makes a file, and gives none away.
int own_nothing(int, uid_t, gid_t) { return 0; }

// The names of the two layers, or null when SQLite lacks the inner one.
char const* vfs_name(bool unlocked)
{
    static std::once_flag once;
    static bool plain = false;
    static bool without_locks = false;
    std::call_once(once, [] {
        sqlite3_initialize();
        plain = set_up(plain_vfs, "unix", "px-client-read");
        if (plain && plain_vfs.inner->iVersion >= 3 && plain_vfs.inner->xSetSystemCall)
            plain_vfs.inner->xSetSystemCall(plain_vfs.inner, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(own_nothing));
        without_locks = set_up(unlocked_vfs, "unix-none", "px-client-read-unlocked");
    });
    if (unlocked)
        return without_locks ? unlocked_vfs.vfs.zName : nullptr;
    return plain ? plain_vfs.vfs.zName : nullptr;
}

// The file as an SQLite URI: its characters that a URI gives a meaning to
// are escaped.
std::string file_uri(std::string const& path)
{
    static char const hex[] = "0123456789abcdef";
    std::string uri = "file:";
    for (unsigned char const c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri;
}

constexpr int busy_pause_ms = 10;
constexpr int busy_limit_ms = 5000;

int on_busy(void*, int count)
{
    if (stop_signals_t::pending() != 0 || count * busy_pause_ms >= busy_limit_ms)
        return 0;
    sqlite3_sleep(busy_pause_ms);
    return 1;
}

// Opens `path` read-only with the URI parameter `parameter` through the
// layer that takes locks or the one that takes none.
px_db_t open_with(std::string const& path, char const* parameter, bool unlocked, std::string& why)
{
    char const* const vfs = vfs_name(unlocked);
    if (vfs == nullptr) {
        why = "SQLite has no file layer to read it by";
        return px_db_t(nullptr, sqlite3_close);
    }
    sqlite3* raw = nullptr;
    int const rc = sqlite3_open_v2((file_uri(path) + "?" + parameter).c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, vfs);
    px_db_t db(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        db.reset();
        return db;
    }
    sqlite3_extended_result_codes(raw, 1);
    // A last connection folds the log into the database when it closes;
    // this one writes nothing, and tries nothing of the kind.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_handler(raw, on_busy, nullptr);
    return db;
}

std::optional<struct stat> status_of(std::string const& path, bool& unknown)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return st;
    unknown = unknown || errno != ENOENT;
    return std::nullopt;
}

bool same_file(std::optional<struct stat> const& a, std::optional<struct stat> const& b)
{
    if (!a || !b)
        return !a && !b;
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size
           && a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec
           && a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

} // namespace

px_db_t px_open_read_only(std::string const& path, std::string& why)
{
    return open_with(path, "readonly_shm=1", false, why);
}

px_db_t px_open_as_it_stands(std::string const& path, std::string& why)
{
    if (!px_db_has_log(path))
        return open_with(path, "immutable=1", false, why);
    px_db_t db = open_with(path, "mode=ro", true, why);
    // Without a wal-index, SQLite reads a log only in exclusive locking
    // mode, which takes the log into the connection's memory at the first
    // read; the layer takes no lock for it.
    if (db && sqlite3_exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db.get());
        db.reset();
    }
    return db;
}

px_db_files_t px_db_files_t::of(std::string const& db_path)
{
    px_db_files_t files;
    files.db = status_of(db_path, files.unknown);
    files.log = status_of(db_path + "-wal", files.unknown);
    return files;
}

bool px_db_files_t::same_as(px_db_files_t const& other) const
{
    return !unknown && !other.unknown && same_file(db, other.db) && same_file(log, other.log);
}

bool px_db_has_log(std::string const& path)
{
    bool unknown = false;
    return status_of(path + "-wal", unknown) || unknown;
}

int px_first_step(sqlite3_stmt* stmt)
{
    int rc = sqlite3_step(stmt);
    for (int i = 0; i < 100 && rc == SQLITE_READONLY_RECOVERY && stop_signals_t::pending() == 0; ++i) {
        sqlite3_reset(stmt);
        sqlite3_sleep(10);
        rc = sqlite3_step(stmt);
    }
    return rc;
}

px_stmt_t px_prepare(sqlite3* db, char const* sql, std::string& why)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        why = sqlite3_errmsg(db);
    return px_stmt_t(raw, sqlite3_finalize);
}

std::string px_text_column(sqlite3_stmt* stmt, int i)
{
    auto const* p = static_cast<char const*>(sqlite3_column_blob(stmt, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
}
