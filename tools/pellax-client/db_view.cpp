/*
 * Holds one SQLite connection and its prepared statements, and replaces them when the way the
 * files must be read changes. A read calls connect(), then statement(), and ends with failed() or
 * unchanged(). Either of these may drop the connection, so no statement pointer may be used after
 * them unless it is fetched again.
 */
#include "db_view.h"

px_db_view_t::px_db_view_t(std::string path) : path_(std::move(path)), db_(nullptr, sqlite3_close) {}

px_db_view_t::~px_db_view_t() { drop(); }

void px_db_view_t::writer_ended()
{
    ended_ = true;
}

sqlite3* px_db_view_t::connect(std::string& why)
{
    if (path_.empty()) {
        // (SQLite takes an empty name for a database of its own.)
        why = "the daemon names no path to it now";
        last_failure_ = SQLITE_CANTOPEN;
        failed_as_it_stands_ = true;
        return nullptr;
    }
    bool const as_it_stands = (ended_ && !written_since_) || !px_db_has_log(path_);
    // A connection that reads the files as they stand keeps what it read of
    // them: it serves only while they stay as they were.
    if (db_ && (as_it_stands != as_it_stands_ || (as_it_stands_ && !px_db_files_t::of(path_).same_as(opened_)))) {
        // This must be worked out before drop() clears as_it_stands_. The recursion goes one level
        // deep, since db_ is null by then.
        written_since_ = written_since_ || (ended_ && as_it_stands_ && as_it_stands);
        drop();
        return connect(why);
    }
    if (!db_) {
        as_it_stands_ = as_it_stands;
        if (as_it_stands_)
            opened_ = px_db_files_t::of(path_);
        db_ = as_it_stands_ ? px_open_as_it_stands(path_, why) : px_open_read_only(path_, why);
        if (!db_) {
            last_failure_ = SQLITE_CANTOPEN;
            failed_as_it_stands_ = as_it_stands_;
        }
    }
    return db_.get();
}

sqlite3_stmt* px_db_view_t::statement(char const* sql, std::string& why)
{
    if (!db_)
        return nullptr;
    // The key is the pointer, not the text: equal SQL at another address is prepared again.
    auto known = statements_.find(sql);
    if (known == statements_.end()) {
        px_stmt_t stmt = px_prepare(db_.get(), sql, why);
        if (!stmt)
            return nullptr;
        known = statements_.emplace(sql, std::move(stmt)).first;
    }
    sqlite3_stmt* const stmt = known->second.get();
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return stmt;
}

bool px_db_view_t::unchanged(std::string& why)
{
    if (!db_ || !as_it_stands_ || px_db_files_t::of(path_).same_as(opened_))
        return true;
    why = "it changed while it was read";
    written_since_ = ended_;
    last_failure_ = -1;
    failed_as_it_stands_ = true;
    drop();
    return false;
}

void px_db_view_t::failed(int rc)
{
    last_failure_ = rc;
    failed_as_it_stands_ = as_it_stands_;
    drop();
}

bool px_db_view_t::may_pass() const
{
    if (last_failure_ == -1)
        return true;
    // Read as they stand, the files answer the same until they change.
    if (failed_as_it_stands_)
        return false;
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5, SQLITE_BUSY. I/O
    // errors are compared whole below, because only the shared-memory ones listed count as
    // passing.
    switch (last_failure_ & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
        return true;
    }
    switch (last_failure_) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMLOCK:
    case SQLITE_IOERR_SHMMAP:
        return true;
    }
    return false;
}

void px_db_view_t::drop()
{
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // some.
    statements_.clear();
    db_.reset();
    as_it_stands_ = false;
}
