// The sqlite3 command-line shell on a database file, for tests that look at
// a file the way another process does.
//
//     EXPECT_EQ("1|0\n", px_sqlite_shell(file, "SELECT ...;"));
#pragma once

#include <string>

#include "common/child_run.h"

// Runs `sql` (any number of statements) and returns what the shell printed
// on standard output (list mode, '|' between columns, one line a row);
// standard error is appended after "ERR:" when not empty. A daemon's open
// transaction is waited out for up to `busy_ms`, as the daemon waits for
// others.
inline std::string px_sqlite_shell(std::string const& file, std::string const& sql, int busy_ms = 20000)
{
    auto const r = run_program("/usr/bin/sqlite3",
                               {"sqlite3", "-batch", "-cmd", ".timeout " + std::to_string(busy_ms), file, sql},
                               {"PATH=/usr/bin:/bin"});
    return r.err.empty() ? r.out : r.out + "ERR:" + r.err;
}
