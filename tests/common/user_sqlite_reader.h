#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// A user's process (of `uid`, its group of the same number, no other) with
// the database open read-only through SQLite's own VFS after one query,
// idle, until the object goes: it holds the wal-index's "in use" byte
// shared, as any reader does, so that no other opener is the first.
// ready() once the query was answered. Header-only.
class user_sqlite_reader_t
{
public:
    user_sqlite_reader_t(std::string const& file, std::string const& query, uid_t uid = 65534)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_t const parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1])
                    ::close(fd);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(126);
            sqlite3* db = nullptr;
            bool const read = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, "unix") == SQLITE_OK &&
                              sqlite3_exec(db, query.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            if (!read || ::write(ready[1], "y", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        ready_ = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~user_sqlite_reader_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    user_sqlite_reader_t(user_sqlite_reader_t const&) = delete;
    user_sqlite_reader_t& operator=(user_sqlite_reader_t const&) = delete;

    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};
