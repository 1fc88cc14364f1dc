// The sqlite3 command-line shell on a database file, for tests that look at
// a file the way another process does.
//
//     EXPECT_EQ("1|0\n", px_sqlite_shell(file, "SELECT ...;"));
#pragma once

#include <cstdio>
#include <string>

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/child_run.h"
#include "common/scratch_dir.h"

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

// The same run by `uid` (its group of the same number, no other): a user
// reading the database at a path the daemon handed out. The file is opened
// read-only where the user may not write it.
inline std::string px_sqlite_shell_as(uid_t uid, std::string const& file, std::string const& sql, int busy_ms = 20000)
{
    std::string const timeout = ".timeout " + std::to_string(busy_ms);
    auto const r = run_in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        char const* const argv[] = {"sqlite3", "-batch", "-cmd", timeout.c_str(), file.c_str(), sql.c_str(), nullptr};
        char const* const env[] = {"PATH=/usr/bin:/bin", nullptr};
        ::execve("/usr/bin/sqlite3", const_cast<char* const*>(argv), const_cast<char* const*>(env));
        ::_exit(127);
    });
    return r.err.empty() && r.status == 0 ? r.out : r.out + "ERR(" + std::to_string(r.status) + "):" + r.err;
}

// Another process holding a database's write lock: a sqlite3 shell that began
// an immediate transaction and keeps it until `release()`.
//
//     px_sqlite_lock_t lock(file);
//     ASSERT_TRUE(lock.held());
//     ...
//     EXPECT_EQ(0, lock.release());
class px_sqlite_lock_t
{
public:
    explicit px_sqlite_lock_t(std::string const& file)
        : file_(file), shell_(::popen(("/usr/bin/sqlite3 '" + file + "' > /dev/null").c_str(), "w"))
    {
        if (!shell_)
            return;
        // The shell makes a marker once its own BEGIN went through: a probe
        // that meets the lock may meet another holder's (the daemon's, for
        // a moment), which this shell is still waiting behind. Whoever holds
        // the lock for a moment is waited for rather than failing the BEGIN;
        // a BEGIN that fails ends the shell, with no marker.
        std::string marker;
        int const fd = px_make_scratch_file("sqlite-lock", marker);
        if (fd < 0)
            return;
        ::close(fd);
        ::unlink(marker.c_str());
        std::string const commands =
            std::string(".bail on\n.timeout 20000\nBEGIN IMMEDIATE;\n.shell touch '") + marker + "'\n";
        std::fputs(commands.c_str(), shell_);
        std::fflush(shell_);
        for (int i = 0; i < 600 && !held_; ++i) {
            held_ = ::access(marker.c_str(), F_OK) == 0;
            if (!held_)
                ::usleep(50000);
        }
        ::unlink(marker.c_str());
    }
    px_sqlite_lock_t(px_sqlite_lock_t const&) = delete;
    px_sqlite_lock_t& operator=(px_sqlite_lock_t const&) = delete;
    ~px_sqlite_lock_t() { release(); }

    bool held() const { return held_; }

    // Commits and ends the shell; answers its exit status as pclose does.
    int release()
    {
        if (!shell_)
            return -1;
        std::fputs("COMMIT;\n.quit\n", shell_);
        int const status = ::pclose(shell_);
        shell_ = nullptr;
        return status;
    }

private:
    std::string file_;
    FILE* shell_;
    bool held_ = false;
};
