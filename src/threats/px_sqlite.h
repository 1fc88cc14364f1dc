// The layer both databases of the daemon stand on: one connection with the
// same checks and settings for every file, prepared statements, the bounded
// busy wait, and the one exception of every database failure. Beside it:
// the files under the connections (px_sqlite_vfs.h), nested transactions
// (px_sqlite_transactions.h), and the version rows and checks of a stored
// file (px_sqlite_version.h).
//
// Nothing here locks: a connection and its statements are used by one thread
// at a time (the opener's worker while opening, then the worker of the
// database's store). Every failure throws px_db_error_t; nothing logs except
// the Debug lines of the integrity check, the trace and the busy wait. No
// wait for another's lock lasts longer than the daemon's wait limit
// (px_sqlite_operation_t).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

// A database failure. broken(): the file itself is unusable (SQLite finds it
// corrupt or no database, its name is taken by a link or a directory, or it
// failed a check at opening), and its owner moves on to a new file. Any other failure (full disk, I/O error, read-only file,
// lock, constraint) fails the one request with code() and the file stays in
// use. A lack of room, inodes or descriptors behind any code (a journal that
// could not be made among them: px_sqlite_shortage.h) is never broken(): its
// code() is the errno's, and its text ends with that errno's message.
class px_db_error_t : public std::runtime_error
{
public:
    explicit px_db_error_t(std::string const& what);  // broken, EC_DATA_CORRUPTED
    px_db_error_t(std::string const& what, boost::system::error_code const& code, bool broken);
    ~px_db_error_t() override;

    bool broken() const noexcept { return broken_; }
    boost::system::error_code const& code() const noexcept { return code_; }

private:
    boost::system::error_code code_;
    bool broken_;
};

// The failure `rc` met on `db` (null: none) for the database file
// `file_name`: a shortage behind it (px_sqlite_shortage) is the shortage's
// code, said after `what`, and leaves the file in use.
px_db_error_t px_sqlite_error(sqlite3* db, int rc, std::string what, std::string const& file_name);

// Throws px_db_error_t "'<text>' -> (result code 0x<hex>: <message>)", the
// message from the connection (or of the code when `db` is null). A code
// that says the file is unusable also marks the connection with
// px_sqlite_keep_files_on_close.
[[noreturn]] void px_throw_sqlite_error(sqlite3* db, int rc, std::string const& text);

// The connection's close leaves the file and its write-ahead log as they are
// (no checkpoint into the file, the log not removed): a file given up as
// unusable stays for inspection exactly as it was found. Null: nothing.
void px_sqlite_keep_files_on_close(sqlite3* db) noexcept;

// Whether a SQLite result code says that the file is unusable, unless a
// shortage stands behind it (px_throw_sqlite_error tells).
bool px_sqlite_file_broken(int rc) noexcept;

// Whether an opening's failure `e` proves the file unusable, so that its
// owner passes it over for a new one: a px_db_error_t that is broken(), or a
// version row that is no number. Anything else (a shortage, an I/O error, a
// lock, no memory, a failed migration) may pass, and the file is kept.
bool px_sqlite_unusable(std::exception const& e) noexcept;

class px_sqlite_stmt_t
{
public:
    // Prepares; a busy schema is waited for in 100 ms steps, within the
    // bound of the operation (px_sqlite_operation_t).
    px_sqlite_stmt_t(sqlite3* db, std::string const& sql);
    ~px_sqlite_stmt_t();
    px_sqlite_stmt_t(px_sqlite_stmt_t const&) = delete;
    px_sqlite_stmt_t& operator=(px_sqlite_stmt_t const&) = delete;

    // false: a row is ready; true: done. SQLITE_BUSY is retried every 100 ms
    // within the bound of the operation (px_sqlite_operation_t; the thread's
    // interruption is checked between the tries).
    bool step();

    // 1-based indexes; the value is copied.
    px_sqlite_stmt_t& bind_int64(int index, std::int64_t value);
    px_sqlite_stmt_t& bind_blob(int index, std::string const& bytes);
    px_sqlite_stmt_t& bind_text(int index, std::string const& text);

    // 0-based indexes.
    std::int64_t column_int64(int index) const;
    bool column_is_null(int index) const;
    std::string column_blob(int index) const;
    std::string column_text(int index) const;

    void reset();
    void clear_bindings();

    [[noreturn]] void raise_error(int rc, std::string const& text) const;

private:
    struct finalizer_t
    {
        void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
    };
    std::unique_ptr<sqlite3_stmt, finalizer_t> stmt_;
};

// A statement kept for the life of its connection, prepared at its first use.
class px_sqlite_slot_t
{
public:
    px_sqlite_slot_t(sqlite3* db, char const* sql) : db_(db), sql_(sql) {}

    px_sqlite_stmt_t& get();

private:
    sqlite3* db_;
    char const* sql_;
    std::unique_ptr<px_sqlite_stmt_t> stmt_;
};

// One use of a kept statement: on leaving the scope (exceptions included)
// the bindings are cleared and the statement is reset.
class px_sqlite_use_t
{
public:
    explicit px_sqlite_use_t(px_sqlite_slot_t& slot) : stmt_(slot.get()) {}
    ~px_sqlite_use_t();
    px_sqlite_use_t(px_sqlite_use_t const&) = delete;
    px_sqlite_use_t& operator=(px_sqlite_use_t const&) = delete;

    px_sqlite_stmt_t* operator->() const { return &stmt_; }
    px_sqlite_stmt_t& operator*() const { return stmt_; }

private:
    px_sqlite_stmt_t& stmt_;
};

// The name of a file for log lines and clients: a name through a held
// directory ("/proc/self/fd/<n>/<name>") as the directory's own path and
// the name; any other name as it is.
std::string px_sqlite_shown_name(std::string const& file_name);

// Makes the database file `file_name` while it is missing, as an opening
// would (px_sqlite_db_t below: mode px_sqlite_new_file_mode, remembered as
// made here), and opens it read-write without following a link. -1, errno
// set, when it cannot be opened or made.
int px_sqlite_open_or_make(std::string const& file_name);

// The mode of a database file the daemon makes, and the mode it and its
// journals get once the file is in the write-ahead log's journal mode
// (readable by every user who can reach var_lib_dir).
constexpr unsigned px_sqlite_new_file_mode = 0600;
constexpr unsigned px_sqlite_shared_file_mode = 0644;

// One connection. Opening: open (read-write, created when missing), trace,
// integrity check, foreign key check, foreign keys on, then `check` (the
// database's own test of a file it may refuse, which runs before anything can
// write the file), then the journal mode and the synchronous level; in the
// write-ahead log's mode, the log's size limit (px_sqlite_log.h) and the
// files' shared mode (px_sqlite_shared_file_mode, for a file still at
// px_sqlite_new_file_mode that this process made, in this opening or an
// earlier one that failed, and then for its journals at that mode; a file
// it did not make keeps the mode root chose, and so do its journals). A
// failure closes what was opened and throws px_db_error_t.
// An absolute name is opened as it is written, its links not resolved
// first (SQLite's own VFS would resolve them, and then open by the resolved
// path): a name through a held directory ("/proc/self/fd/<n>/<name>"), and
// the journals SQLite makes beside it, stay in that directory whatever
// happens to its path.
// Closing (the destructor) empties the log into the file first, and keeps
// the log and index at their names where other names share them
// (px_sqlite_let_go, px_sqlite_vfs.h).
class px_sqlite_db_t
{
public:
    using check_t = std::function<void(sqlite3*)>;

    px_sqlite_db_t() = default;
    using busy_handler_t = int (*)(void*, int);

    // `busy` is installed right after the open, so that every step of the
    // opening waits for other processes' locks the same way.
    px_sqlite_db_t(std::string const& file_name, int journal_mode, int synchronous, bool trace,
                   std::string const& log_prefix, busy_handler_t busy = nullptr, check_t const& check = {});
    ~px_sqlite_db_t();
    px_sqlite_db_t(px_sqlite_db_t const&) = delete;
    px_sqlite_db_t& operator=(px_sqlite_db_t const&) = delete;

    sqlite3* handle() const noexcept { return db_; }
    void swap(px_sqlite_db_t& other) noexcept;
    // On: every statement SQLite runs is logged at Debug after the prefix.
    void set_trace(bool on);

    static char const* journal_mode_name(int mode) noexcept;
    // The journal mode value of WAL (journal_mode_name's "WAL").
    static constexpr int journal_mode_wal = 4;
    static char const* synchronous_name(int level) noexcept;

private:
    void open(std::string const& file_name, int journal_mode, int synchronous, bool trace, busy_handler_t busy,
              check_t const& check);

    sqlite3* db_ = nullptr;
    // The trace callback's context: kept at one address for the connection.
    std::unique_ptr<std::string> prefix_;
};

// One operation on a database, as far as waiting for another's lock goes:
// while one is in scope on the calling thread, its waits (the busy handler's
// and the retries of a busy prepare or step) add up to at most the daemon's
// wait limit (px_wait_limit), counted from its first wait. Past it the
// statement fails: px_db_error_t with px_sqlite_held_code(), not broken().
// Scopes nest: an inner one is part of the outermost. Every prepare and step
// is one of its own, or part of the one in scope; the outermost forgets the
// last refused lock's holder (px_sqlite_forget_lock_holder).
class px_sqlite_operation_t
{
public:
    px_sqlite_operation_t() noexcept;
    ~px_sqlite_operation_t();
    px_sqlite_operation_t(px_sqlite_operation_t const&) = delete;
    px_sqlite_operation_t& operator=(px_sqlite_operation_t const&) = delete;
};

// Within its scope on the calling thread, waits for another's lock (the
// busy handler's) last at most `cap` from its start, whatever is left of the
// operation's bound (0: nothing is waited for). Scopes nest: the inner one
// may only shorten.
class px_sqlite_wait_cap_t
{
public:
    explicit px_sqlite_wait_cap_t(std::chrono::milliseconds cap) noexcept;
    ~px_sqlite_wait_cap_t();
    px_sqlite_wait_cap_t(px_sqlite_wait_cap_t const&) = delete;
    px_sqlite_wait_cap_t& operator=(px_sqlite_wait_cap_t const&) = delete;

private:
    bool had_;
    std::chrono::steady_clock::time_point until_;
};

// The code of a database held by another's lock past the wait limit (or
// past SQLite's own retries of a read, SQLITE_PROTOCOL):
// EC_DB_COMMON_ERROR with the text "The database is locked: " and what holds
// it (px_sqlite_lock_holder of the calling thread, or "another process holds
// it" when unknown).
boost::system::error_code px_sqlite_held_code();
// Whether `ec` is such a code: what failed waits for the lock to go, not for
// a new file.
bool px_sqlite_held(boost::system::error_code const& ec) noexcept;

// The busy wait: 100 ms times (n + 1), 1000 ms from n = 9 on (no longer than
// what is left of the operation's bound), with Debug lines before and after.
// Returns 1 (try again), or 0 once the operation has waited as long as it may
// or the calling thread is asked to stop, so that the step returns and the
// stop is seen outside SQLite.
int px_sqlite_busy_handler(char const* prefix, int n);
int px_sqlite_busy_wait_ms(int n) noexcept;

// Runs one statement without parameters to its end.
void px_sqlite_exec(sqlite3* db, std::string const& sql);
