// The stand-in client's read-only connections to the databases the daemon
// names to its subscribers (the daemon alone writes them).
#pragma once

#include <memory>
#include <string>

#include <sqlite3.h>

using px_db_t = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using px_stmt_t = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// A read-only connection to the database at `path` that waits up to 5 s for
// the daemon's writes, and no longer once a stop signal is caught. It never
// writes the wal-index either (readonly_shm), which is written through a
// mapping: a full file system cannot end the client there, run by root too.
// Null, with `why` set, when it cannot be opened.
px_db_t px_open_read_only(std::string const& path, std::string& why);

// A read-only connection to the database file at `path` alone, as it stands,
// taking no lock and reading no write-ahead log: for a database that no
// daemon has open, whose last connection folded its log into it and removed
// it (a read-only connection of the kind above cannot open a database in
// that journal mode without a log). What it reads is sound only while no one
// writes the file: the caller checks that it did not change meanwhile.
px_db_t px_open_as_it_stands(std::string const& path, std::string& why);

// The statement, or null with `why` set.
px_stmt_t px_prepare(sqlite3* db, char const* sql, std::string& why);

// The first step of a statement. A reader that never writes the wal-index
// may meet its header half-written by the daemon in that moment, which
// SQLite says as SQLITE_READONLY_RECOVERY: the step is tried again, for up
// to a second, and not once a stop signal is caught.
int px_first_step(sqlite3_stmt* stmt);

// Column `i` as the bytes it holds.
std::string px_text_column(sqlite3_stmt* stmt, int i);
