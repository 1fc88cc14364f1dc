// A local user who can read a directory and holds shared record locks
// (classic fcntl F_SETLK, F_RDLCK, through read-only descriptors) on every
// byte a database engine locks, of every file there it can open: the lock
// bytes of a database file (pending, reserved and the shared range at
// 1 GiB) and those of a wal-index (120..128). A child process of the test,
// with the user's uid and gid and no other group, looks at the directory
// every 20 ms and locks each file it has not locked yet (a file made later
// included), keeping every descriptor open until it is killed when the
// object goes. Header-only.
//
//     reader_locks_t reader(lib.path());
//     ASSERT_TRUE(reader.holds("threats.db"));
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

class reader_locks_t
{
public:
    explicit reader_locks_t(std::string const& dir, uid_t uid = 65534)
    {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return;
        pid_t const parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            hold(dir.c_str(), uid, report[1], parent);
        }
        ::close(report[1]);
        if (pid_ < 0)
            ::close(report[0]);
        else
            report_ = report[0];
    }
    ~reader_locks_t() { release(); }
    reader_locks_t(reader_locks_t const&) = delete;
    reader_locks_t& operator=(reader_locks_t const&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until the holder has locked the file `name` of the directory;
    // false when it did not within `timeout_ms` (or could not become the
    // user).
    bool holds(std::string const& name, int timeout_ms = 10000)
    {
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (locked_.count(name) == 0 && report_ >= 0) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                break;
            pollfd p{report_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) != 1)
                continue;
            char chunk[512];
            ssize_t const n = ::read(report_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, end + 1))
                locked_.insert(buffer_.substr(0, end));
        }
        return locked_.count(name) != 0;
    }

    // Ends the holder; its locks go with it.
    void release()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (report_ >= 0) {
            ::close(report_);
            report_ = -1;
        }
    }

private:
    // In the child, which may not allocate (the test's other threads may
    // hold the allocator's lock): system calls and buffers on the stack.
    [[noreturn]] static void hold(char const* dir, uid_t uid, int report, pid_t parent)
    {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        // Ends with the test, should it die first (set after the change of
        // uid, which clears it).
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(5);
        // The files opened, by inode number, and whether all their bytes
        // are locked: a byte the daemon holds exclusively for a moment is
        // tried again at the next look.
        ino_t held[256];
        int fds[256];
        bool done[256];
        int count = 0;
        for (;;) {
            int const d = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d >= 0) {
                alignas(8) char entries[8192];
                long n;
                while ((n = ::syscall(SYS_getdents64, d, entries, sizeof entries)) > 0) {
                    for (long at = 0; at < n;) {
                        struct entry_t
                        {
                            ino64_t ino;
                            off64_t off;
                            unsigned short reclen;
                            unsigned char type;
                            char name[1];
                        };
                        auto const* e = reinterpret_cast<entry_t const*>(entries + at);
                        at += e->reclen;
                        if ((e->type != DT_REG && e->type != DT_UNKNOWN) || count == 256)
                            continue;
                        int known = -1;
                        for (int i = 0; i < count && known < 0; ++i)
                            if (held[i] == e->ino)
                                known = i;
                        if (known < 0) {
                            // Never closed: closing any descriptor of a file
                            // would drop this process's locks on it.
                            int const fd = ::openat(d, e->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                            struct stat st;
                            if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != e->ino)
                                continue;
                            known = count++;
                            held[known] = st.st_ino;
                            fds[known] = fd;
                            done[known] = false;
                        }
                        if (done[known] || !lock_all(fds[known]))
                            continue;
                        done[known] = true;
                        char line[300];
                        int const len = std::snprintf(line, sizeof line, "%s\n", e->name);
                        if (len > 0 && ::write(report, line, static_cast<std::size_t>(len)) < 0)
                            ::_exit(4);
                    }
                }
                // The directory's descriptor is no file of a database.
                ::close(d);
            }
            ::usleep(20000);
        }
    }

    // Whether every range was locked.
    static bool lock_all(int fd)
    {
        // Pending, reserved, the shared range; the wal-index's write,
        // checkpoint, recovery, read-mark and DMS bytes, one by one.
        off_t const ranges[][2] = {{0x40000000, 1}, {0x40000001, 1}, {0x40000002, 510}, {120, 1}, {121, 1},
                                   {122, 1},        {123, 1},        {124, 1},          {125, 1}, {126, 1},
                                   {127, 1},        {128, 1}};
        for (auto const& r : ranges) {
            struct flock l;
            std::memset(&l, 0, sizeof l);
            l.l_type = F_RDLCK;
            l.l_whence = SEEK_SET;
            l.l_start = r[0];
            l.l_len = r[1];
            if (::fcntl(fd, F_SETLK, &l) != 0)
                return false;
        }
        return true;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    std::string buffer_;
    std::set<std::string> locked_;
};
