#include "threats/px_sqlite.h"

#include <fcntl.h>
#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/thread.hpp>

#include "core/px_var_lib_mark.h"
#include "core/px_wait_limit.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_printable.h"
#include "threats/px_sqlite_log.h"
#include "threats/px_sqlite_shortage.h"
#include "threats/px_sqlite_vfs.h"

namespace {

bool debug() { return nb_log_threshold <= NB_LOG_DEBUG; }

boost::system::error_code code_of(int rc)
{
    using boost::system::errc::make_error_code;
    namespace errc = boost::system::errc;
    switch (rc & 0xff) {
    case SQLITE_FULL:
        return make_error_code(errc::no_space_on_device);
    case SQLITE_IOERR:
        return make_error_code(errc::io_error);
    case SQLITE_READONLY:
        return make_error_code(errc::read_only_file_system);
    case SQLITE_BUSY:
    case SQLITE_PROTOCOL:
        return px_sqlite_held_code();
    case SQLITE_LOCKED:
        return make_error_code(errc::device_or_resource_busy);
    case SQLITE_NOMEM:
        return make_error_code(errc::not_enough_memory);
    case SQLITE_CONSTRAINT:
        return qm::make_error_code(qm::EC_INVALID_ARGUMENT);
    default:
        return qm::make_error_code(px_sqlite_file_broken(rc) ? qm::EC_DATA_CORRUPTED : qm::EC_UNEXPECTED_ERROR);
    }
}

// The statement text with its bound values (paths among them), escaped as
// every logged name is (nb_printable), so that no value can start a log line
// or hide in it.
void trace_line(void* context, char const* sql)
{
    if (!debug() || !context || !sql)
        return;
    nb_log(NB_LOG_DEBUG, *static_cast<std::string const*>(context) + nb_printable(sql));
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The waits of the operation running on this thread (px_sqlite_operation_t).
struct wait_t
{
    int depth = 0;
    bool started = false;
    std::chrono::steady_clock::time_point since;
};
thread_local wait_t wait_state;

// The end of the innermost px_sqlite_wait_cap_t in scope, if any.
struct wait_cap_t
{
    bool on = false;
    std::chrono::steady_clock::time_point until;
};
thread_local wait_cap_t wait_cap;

// Whether the operation may wait `ms` more for another's lock; shortens it
// to what is left of the operation's bound. The bound runs from its first
// wait.
bool may_wait(int& ms)
{
    using namespace std::chrono;
    auto const now = steady_clock::now();
    if (!wait_state.started) {
        wait_state.started = true;
        wait_state.since = now;
    }
    auto left = duration_cast<milliseconds>(px_wait_limit() - (now - wait_state.since)).count();
    if (wait_cap.on)
        left = std::min<long long>(left, duration_cast<milliseconds>(wait_cap.until - now).count());
    if (left <= 0)
        return false;
    ms = static_cast<int>(std::min<long long>(ms, left));
    return true;
}

// SQLite maps the wal-index ("<file>-shm") and writes into it. On a
// copy-on-write file system (btrfs) such a write needs a new block, and on a
// full one the fault kills the process (SIGBUS) where a write() would fail:
// a wal-index made here, before SQLite makes its own, is written in place
// (no copy-on-write). One that exists already is left as it is, and where
// the flag is unknown nothing changes. Made with the database file's mode.
void make_wal_index_in_place(std::string const& file_name, mode_t mode)
{
    int const fd = ::open((file_name + "-shm").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && !(flags & FS_NOCOW_FL)) {
        flags |= FS_NOCOW_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

// The database files this process made (dev, ino), until they are given
// the shared mode: a file at the new file's mode that it did not make is
// one whose mode root chose.
std::mutex made_mutex;
std::set<std::pair<dev_t, ino_t>> made_files;

void remember_made(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return;
    std::lock_guard<std::mutex> const hold(made_mutex);
    made_files.emplace(st.st_dev, st.st_ino);
}

// Whether `st` is a file this process made; it is forgotten then.
bool take_made(struct stat const& st)
{
    std::lock_guard<std::mutex> const hold(made_mutex);
    return made_files.erase({st.st_dev, st.st_ino}) != 0;
}

// Whether `st` is a regular file of the daemon's uid at `mode`.
bool own_at(struct stat const& st, unsigned mode)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == mode;
}

// A database file the daemon made, now in the write-ahead log's journal
// mode, gets the mode of a file that other users may read, whenever that
// mode was reached (a first opening that failed for want of room left it at
// the mode a new file is made with, for a later one of this process); so do
// its journals at the new file's mode (SQLite makes them with the database
// file's mode: they were made while it was still the daemon's alone). A
// file the daemon did not make keeps the mode it has, and so do its
// journals unless it has the shared mode itself. Through descriptors opened
// without following links; with locks owned by descriptors, closing them
// drops none of the connection's.
void share_file(std::string const& file_name)
{
    int const db = ::open(file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (db < 0)
        return;
    struct stat st;
    bool shared = false;
    if (::fstat(db, &st) == 0) {
        shared = own_at(st, px_sqlite_shared_file_mode);
        if (own_at(st, px_sqlite_new_file_mode) && take_made(st))
            shared = ::fchmod(db, px_sqlite_shared_file_mode) == 0;
    }
    ::close(db);
    if (!shared)
        return;
    for (char const* suffix : {"-wal", "-shm"}) {
        int const fd = ::open((file_name + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (::fstat(fd, &st) == 0 && own_at(st, px_sqlite_new_file_mode))
            ::fchmod(fd, px_sqlite_shared_file_mode);
        ::close(fd);
    }
}

// Logs the rows of a failed integrity check at Debug, one line per piece.
void log_integrity_row(std::string const& prefix, std::string const& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            nb_log(NB_LOG_DEBUG, prefix + "Integrity check: " + text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

int px_sqlite_open_or_make(std::string const& file_name)
{
    for (int round = 0; round < 4; ++round) {
        int const fd = ::open(file_name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        int const made = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                px_sqlite_new_file_mode);
        if (made >= 0) {
            remember_made(made);
            return made;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

px_db_error_t px_sqlite_error(sqlite3* db, int rc, std::string what, std::string const& file_name)
{
    // A write refused because the file was replaced at its name, or because
    // the daemon lets go of var_lib_dir (another daemon holds it now)
    // (px_sqlite_vfs.h): said as that, not as a read-only file.
    if ((rc & 0xff) == SQLITE_READONLY) {
        std::string lost = px_sqlite_replaced_text(db);
        if (lost.empty())
            lost = px_var_lib_lost_text();
        if (!lost.empty())
            return px_db_error_t(what + ": " + lost, nb_not_ready_code(lost), false);
    }
    int const shortage = px_sqlite_shortage(db, rc, file_name);
    if (shortage == 0)
        return px_db_error_t(what, code_of(rc), px_sqlite_file_broken(rc));
    boost::system::error_code const code(shortage, boost::system::generic_category());
    return px_db_error_t(what + ": " + code.message(), code, false);
}

px_db_error_t::px_db_error_t(std::string const& what)
    : px_db_error_t(what, qm::make_error_code(qm::EC_DATA_CORRUPTED), true)
{
}

px_db_error_t::px_db_error_t(std::string const& what, boost::system::error_code const& code, bool broken)
    : std::runtime_error(what), code_(code), broken_(broken)
{
}

px_db_error_t::~px_db_error_t() = default;

// SQLITE_CANTOPEN is not among them: a file system without room for the
// journal or the wal-index says it too, with no errno on some (btrfs and XFS
// with their data blocks full). A name no file can take is told apart at
// opening.
bool px_sqlite_file_broken(int rc) noexcept
{
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return true;
    default:
        return false;
    }
}

bool px_sqlite_unusable(std::exception const& e) noexcept
{
    if (auto const* db = dynamic_cast<px_db_error_t const*>(&e))
        return db->broken();
    return dynamic_cast<boost::bad_lexical_cast const*>(&e) != nullptr;
}

void px_sqlite_keep_files_on_close(sqlite3* db) noexcept
{
    if (db)
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void px_throw_sqlite_error(sqlite3* db, int rc, std::string const& text)
{
    std::ostringstream s;
    s << '\'' << text << "' -> (result code 0x" << std::hex << rc << ": "
      << (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) << ')';
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_PROTOCOL) {
        // Waited for as long as an operation may (SQLite's own retries of a
        // read that another's lock keeps from the wal-index end in
        // SQLITE_PROTOCOL): the code says what holds it.
        boost::system::error_code const held = px_sqlite_held_code();
        throw px_db_error_t(s.str() + ": " + held.message(), held, false);
    }
    char const* const file = db ? sqlite3_db_filename(db, "main") : nullptr;
    px_db_error_t const error = px_sqlite_error(db, rc, s.str(), file ? file : "");
    if (error.broken())
        px_sqlite_keep_files_on_close(db);
    throw error;
}

// ---------------------------------------------------------------------------
// Statements

px_sqlite_stmt_t::px_sqlite_stmt_t(sqlite3* db, std::string const& sql)
{
    px_sqlite_operation_t const operation;
    sqlite3_stmt* stmt = nullptr;
    int rc;
    int ms = 100;
    while ((rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr)) == SQLITE_BUSY && may_wait(ms)) {
        boost::this_thread::interruption_point();
        sqlite3_sleep(ms);
    }
    stmt_.reset(stmt);
    if (rc != SQLITE_OK)
        px_throw_sqlite_error(db, rc, "sqlite3_prepare_v2: " + sql);
}

px_sqlite_stmt_t::~px_sqlite_stmt_t() = default;

bool px_sqlite_stmt_t::step()
{
    px_sqlite_operation_t const operation;
    for (;;) {
        int const rc = sqlite3_step(stmt_.get());
        if (rc == SQLITE_ROW)
            return false;
        if (rc == SQLITE_DONE)
            return true;
        int ms = 100;
        if (rc != SQLITE_BUSY || !may_wait(ms))
            raise_error(rc, "step: sqlite3_step");
        boost::this_thread::interruption_point();
        sqlite3_sleep(ms);
    }
}

px_sqlite_stmt_t& px_sqlite_stmt_t::bind_int64(int index, std::int64_t value)
{
    if (int rc = sqlite3_bind_int64(stmt_.get(), index, value))
        raise_error(rc, "sqlite3_bind_int64");
    return *this;
}

px_sqlite_stmt_t& px_sqlite_stmt_t::bind_blob(int index, std::string const& bytes)
{
    if (int rc = sqlite3_bind_blob(stmt_.get(), index, bytes.data(), static_cast<int>(bytes.size()),
                                   SQLITE_TRANSIENT))
        raise_error(rc, "sqlite3_bind_blob");
    return *this;
}

px_sqlite_stmt_t& px_sqlite_stmt_t::bind_text(int index, std::string const& text)
{
    if (int rc = sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT))
        raise_error(rc, "sqlite3_bind_text");
    return *this;
}

std::int64_t px_sqlite_stmt_t::column_int64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }

bool px_sqlite_stmt_t::column_is_null(int index) const
{
    return sqlite3_column_type(stmt_.get(), index) == SQLITE_NULL;
}

std::string px_sqlite_stmt_t::column_blob(int index) const
{
    auto const* data = static_cast<char const*>(sqlite3_column_blob(stmt_.get(), index));
    int const size = sqlite3_column_bytes(stmt_.get(), index);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string px_sqlite_stmt_t::column_text(int index) const
{
    auto const* data = reinterpret_cast<char const*>(sqlite3_column_text(stmt_.get(), index));
    int const size = sqlite3_column_bytes(stmt_.get(), index);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

void px_sqlite_stmt_t::reset() { sqlite3_reset(stmt_.get()); }

void px_sqlite_stmt_t::clear_bindings() { sqlite3_clear_bindings(stmt_.get()); }

void px_sqlite_stmt_t::raise_error(int rc, std::string const& text) const
{
    px_throw_sqlite_error(sqlite3_db_handle(stmt_.get()), rc, text);
}

px_sqlite_stmt_t& px_sqlite_slot_t::get()
{
    if (!stmt_)
        stmt_ = std::make_unique<px_sqlite_stmt_t>(db_, sql_);
    return *stmt_;
}

px_sqlite_use_t::~px_sqlite_use_t()
{
    stmt_.clear_bindings();
    stmt_.reset();
}

void px_sqlite_exec(sqlite3* db, std::string const& sql)
{
    px_sqlite_stmt_t stmt(db, sql);
    while (!stmt.step()) {
    }
}

// ---------------------------------------------------------------------------
// Connection

px_sqlite_db_t::px_sqlite_db_t(std::string const& file_name, int journal_mode, int synchronous, bool trace,
                               std::string const& log_prefix, busy_handler_t busy, check_t const& check)
{
    px_sqlite_db_t opened;
    opened.prefix_ = std::make_unique<std::string>(log_prefix);
    try {
        opened.open(file_name, journal_mode, synchronous, trace, busy, check);
    } catch (...) {
        // A file refused at opening is left as it was, its log included.
        px_sqlite_keep_files_on_close(opened.db_);
        throw;
    }
    swap(opened);
}

px_sqlite_db_t::~px_sqlite_db_t()
{
    if (db_) {
        px_sqlite_let_go(db_);
        sqlite3_close(db_);
    }
}

void px_sqlite_db_t::swap(px_sqlite_db_t& other) noexcept
{
    std::swap(db_, other.db_);
    std::swap(prefix_, other.prefix_);
}

void px_sqlite_db_t::set_trace(bool on)
{
    if (on)
        sqlite3_trace(db_, trace_line, prefix_.get());
    else
        sqlite3_trace(db_, nullptr, nullptr);
}

char const* px_sqlite_db_t::journal_mode_name(int mode) noexcept
{
    static char const* const names[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL"};
    return mode >= 0 && mode <= 4 ? names[mode] : "OFF";
}

char const* px_sqlite_db_t::synchronous_name(int level) noexcept
{
    static char const* const names[] = {"OFF", "NORMAL", "FULL"};
    return level >= 0 && level <= 2 ? names[level] : "EXTRA";
}

std::string px_sqlite_shown_name(std::string const& file_name)
{
    static std::string const prefix = "/proc/self/fd/";
    boost::filesystem::path const file(file_name);
    boost::filesystem::path const dir = file.parent_path();
    if (file_name.compare(0, prefix.size(), prefix) != 0 || dir.parent_path() != "/proc/self/fd")
        return file_name;
    char target[4096];
    ssize_t const n = ::readlink(dir.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target)
        return file_name;
    return (boost::filesystem::path(std::string(target, static_cast<std::size_t>(n))) / file.filename()).string();
}

void px_sqlite_db_t::open(std::string const& file_name, int journal_mode, int synchronous, bool trace,
                          busy_handler_t busy, check_t const& check)
{
    px_sqlite_operation_t const operation;
    // A name taken by a symbolic link is not a database file: its journal
    // would be made beside the link, not beside the file that others open.
    struct stat st;
    bool const present = ::lstat(file_name.c_str(), &st) == 0;
    if (present && S_ISLNK(st.st_mode))
        throw px_db_error_t("The database name is a symbolic link");
    if (present && !S_ISREG(st.st_mode))
        throw px_db_error_t("The database name is not a regular file");
    // A new file is the daemon's alone until it is in its journal mode:
    // switching a file to the write-ahead log takes its exclusive lock,
    // which any reader's shared lock would refuse.
    if (!present) {
        int const fd = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              px_sqlite_new_file_mode);
        if (fd < 0) {
            int const error = errno;
            throw px_db_error_t(file_name + ": " + std::strerror(error),
                                boost::system::error_code(error, boost::system::generic_category()), false);
        }
        remember_made(fd);
        ::close(fd);
    }
    if (journal_mode == journal_mode_wal)
        make_wal_index_in_place(file_name, present ? (st.st_mode & 0777) : px_sqlite_new_file_mode);
    if (int rc = sqlite3_open_v2(file_name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, px_sqlite_vfs()))
        throw px_sqlite_error(db_, rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), file_name);
    set_trace(trace);
    if (busy)
        sqlite3_busy_handler(db_, busy, nullptr);
    std::string const& prefix = *prefix_;
    {
        px_sqlite_stmt_t integrity(db_, "PRAGMA integrity_check;");
        bool first = true;
        bool passed = false;
        while (!passed && !integrity.step()) {
            std::string const text = integrity.column_text(0);
            passed = first && text == "ok";
            first = false;
            if (!passed && debug())
                log_integrity_row(prefix, text);
        }
        if (!passed)
            throw px_db_error_t("Integrity check failed");
    }
    {
        px_sqlite_stmt_t fk(db_, "PRAGMA foreign_key_check;");
        if (!fk.step())
            throw px_db_error_t("Foreign key constraints check failed");
    }
    px_sqlite_exec(db_, "PRAGMA foreign_keys=ON;");
    if (check)
        check(db_);
    bool wal = false;
    {
        px_sqlite_stmt_t mode(db_, std::string("PRAGMA journal_mode=") + journal_mode_name(journal_mode) + ";");
        while (!mode.step()) {
            std::string const reached = mode.column_text(0);
            wal = wal || reached == "wal";
            if (debug())
                nb_log(NB_LOG_DEBUG, prefix + "Journal mode: " + reached);
        }
    }
    px_sqlite_stmt_t sync(db_, std::string("PRAGMA synchronous=") + synchronous_name(synchronous) + ";");
    sync.step();
    if (wal) {
        px_sqlite_exec(db_, "PRAGMA journal_size_limit=" + std::to_string(px_sqlite_log_kept_bytes) + ";");
        share_file(file_name);
    }
}

// ---------------------------------------------------------------------------
// Busy wait

int px_sqlite_busy_wait_ms(int n) noexcept { return n > 9 ? 1000 : 100 * (n + 1); }

px_sqlite_operation_t::px_sqlite_operation_t() noexcept
{
    if (wait_state.depth++ == 0) {
        wait_state.started = false;
        px_sqlite_forget_lock_holder();
    }
}

px_sqlite_operation_t::~px_sqlite_operation_t() { --wait_state.depth; }

px_sqlite_wait_cap_t::px_sqlite_wait_cap_t(std::chrono::milliseconds cap) noexcept
    : had_(wait_cap.on), until_(wait_cap.until)
{
    auto const until = std::chrono::steady_clock::now() + cap;
    wait_cap.until = had_ ? std::min(until_, until) : until;
    wait_cap.on = true;
}

px_sqlite_wait_cap_t::~px_sqlite_wait_cap_t()
{
    wait_cap.on = had_;
    wait_cap.until = until_;
}

boost::system::error_code px_sqlite_held_code()
{
    std::string const holder = px_sqlite_lock_holder();
    return nb_text_code(qm::EC_DB_COMMON_ERROR, "The database is locked: " +
                                                    (holder.empty() ? std::string("another process holds it") : holder));
}

bool px_sqlite_held(boost::system::error_code const& ec) noexcept
{
    return ec && nb_error_code_to_proto_error(ec) == qm::EC_DB_COMMON_ERROR;
}

int px_sqlite_busy_handler(char const* prefix, int n)
{
    if (boost::this_thread::interruption_requested())
        return 0;
    if (wait_state.depth == 0 && n == 0)
        wait_state.started = false;  // outside any operation: each lock is one
    int ms = px_sqlite_busy_wait_ms(n);
    if (!may_wait(ms)) {
        if (debug())
            nb_log(NB_LOG_DEBUG, std::string(prefix) + "BUSY (try counter = " + std::to_string(n) +
                                     "), waited as long as an operation may");
        return 0;
    }
    if (debug()) {
        std::ostringstream s;
        s << prefix << "BUSY (try counter = " << n << "), sleeping for " << ms << " ms...";
        nb_log(NB_LOG_DEBUG, s.str());
    }
    sleep_ms(ms);
    if (debug())
        nb_log(NB_LOG_DEBUG, std::string(prefix) + "... continue");
    return 1;
}
