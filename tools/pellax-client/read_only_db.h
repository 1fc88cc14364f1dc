// The stand-in client's read-only connections to the databases the daemon
// names to its subscribers (the daemon alone writes them).
//
// Every connection goes through a file layer of the client's own that opens
// each file read-only and never creates nor removes one: whoever runs the
// client (root included) leaves var_lib_dir as it found it, whatever state
// the files are in (a log that the daemon removed at its stop, a wal-index
// that a killed daemon left, a file that vanishes meanwhile).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

using px_db_t = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using px_stmt_t = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// A read-only connection to the database at `path` while its daemon runs:
// it reads the write-ahead log through the daemon's wal-index, waits up to
// 5 s for the daemon's writes, and no longer once a stop signal is caught.
// It never writes the wal-index either (readonly_shm), which is written
// through a mapping: a full file system cannot end the client there.
// Null, with `why` set, when it cannot be opened.
px_db_t px_open_read_only(std::string const& path, std::string& why);

// A read-only connection to the database at `path` as its files stand, for
// a database that no process writes (its daemon has ended): it takes no
// lock and ignores any wal-index. The write-ahead log, when there is one,
// is read whole into the connection's memory, every transaction committed
// to it taken in (a log whose header is not sound holds none); without one
// the database file is read alone. What it reads is sound only while no one
// writes the files: px_db_files_t tells whether they changed meanwhile.
px_db_t px_open_as_it_stands(std::string const& path, std::string& why);

// The state of a database's files, the database and its write-ahead log,
// as far as their status tells (anything written to a file changes its
// times): equal states between two looks mean nothing was written between.
struct px_db_files_t
{
    std::optional<struct stat> db;
    std::optional<struct stat> log;
    // A status that could not be told (other than a missing file).
    bool unknown = false;

    static px_db_files_t of(std::string const& db_path);
    bool same_as(px_db_files_t const& other) const;
};

// Whether the database at `path` has a write-ahead log beside it (true too
// when that cannot be told).
bool px_db_has_log(std::string const& path);

// The statement, or null with `why` set.
px_stmt_t px_prepare(sqlite3* db, char const* sql, std::string& why);

// The first step of a statement. A reader that never writes the wal-index
// may meet its header half-written by the daemon in that moment, which
// SQLite says as SQLITE_READONLY_RECOVERY: the step is tried again, for up
// to a second, and not once a stop signal is caught.
int px_first_step(sqlite3_stmt* stmt);

// Column `i` as the bytes it holds.
std::string px_text_column(sqlite3_stmt* stmt, int i);
