// A user's process (uid 1000) holding read locks on one byte of files it
// can read, both a classic record lock and an open file description lock on
// each, from its construction until the object goes: what any reader of
// the databases can do. Header-only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class user_byte_lock_t
{
public:
    user_byte_lock_t(std::vector<std::string> const& files, off_t byte, uid_t user = 1000)
    {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(126);
            struct flock lock{};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = byte;
            lock.l_len = 1;
            for (auto const& file : files) {
                int const classic = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                int const description = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (classic < 0 || description < 0 || ::fcntl(classic, F_SETLK, &lock) != 0 ||
                    ::fcntl(description, F_OFD_SETLK, &lock) != 0)
                    ::_exit(127);
            }
            if (::write(report[1], "l", 1) != 1)
                ::_exit(127);
            for (;;)
                ::pause();
        }
        ::close(report[1]);
        char c = 0;
        locked_ = pid_ > 0 && ::read(report[0], &c, 1) == 1 && c == 'l';
        ::close(report[0]);
    }
    ~user_byte_lock_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    user_byte_lock_t(user_byte_lock_t const&) = delete;
    user_byte_lock_t& operator=(user_byte_lock_t const&) = delete;

    // Whether every lock is held.
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};
