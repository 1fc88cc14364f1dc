// A lack of room, inodes or descriptors behind a failure of SQLite. It is no
// fault of the file: the same file serves again once the shortage passes, so
// its owner waits and tries it again rather than give it up for a new one.
#pragma once

#include <sqlite3.h>

#include <string>

// Whether `err`, an errno value, is such a lack: ENOSPC, EDQUOT, EMFILE,
// ENFILE.
bool px_shortage_errno(int err) noexcept;

// The shortage behind result code `rc` met on `db` (null when the connection
// could not be made) for `file_name` (the database file), as an errno value,
// or 0 for none. The errno SQLite kept for the failure (sqlite3_system_errno,
// kept for the codes of a failed open or I/O) comes first. SQLite retries an
// open that failed read-only, which leaves ENOENT in place of the ENOSPC of
// a journal or wal-index that could not be made: for a failed open that
// names no errno or ENOENT, an unnamed file made in the file's directory
// (O_TMPFILE, gone at its close) and given a few blocks tells whether a file
// could be made and written there now. Whatever it finds, such a failure
// never marks the file unusable (px_sqlite.h): this only names the cause.
int px_sqlite_shortage(sqlite3* db, int rc, std::string const& file_name) noexcept;
