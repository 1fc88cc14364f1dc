// What a user can do to the daemon's files with locks: a process of the
// user's own (its groups dropped) that opens files and holds locks on them
// until the object goes, and is killed with the test process at the
// latest. Header-only.
//
//     user_lock_t reader({db}, F_RDLCK, px_writers_byte, 1);   // one byte
//     ASSERT_TRUE(reader.locked());
//
// user_process_t runs any such body; user_lock_t is the common one.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

// Runs `body` in a child process of uid and gid `user`, with no
// supplementary groups; the body says how far it got by writing single
// bytes to the descriptor it is given (told() reads them in order) and
// never returns while it holds what it took. A child that cannot become
// the user ends at once, and told() is false.
class user_process_t
{
public:
    user_process_t(std::function<void(int report)> const& body, uid_t user)
    {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0
                || ::setresuid(user, user, user) != 0)
                ::_exit(126);
            ::close(report[0]);
            body(report[1]);
            ::_exit(0);
        }
        ::close(report[1]);
        report_ = pid_ > 0 ? report[0] : -1;
        if (pid_ <= 0)
            ::close(report[0]);
    }
    ~user_process_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0)
            ::close(report_);
    }
    user_process_t(user_process_t const&) = delete;
    user_process_t& operator=(user_process_t const&) = delete;

    // Waits for the next byte the body reports: true when it is `what`.
    bool told(char what)
    {
        char c = 0;
        return report_ >= 0 && ::read(report_, &c, 1) == 1 && c == what;
    }

    pid_t pid() const { return pid_; }

    // The body's side: reports `what`, or ends the child when it cannot.
    static void tell(int report, char what)
    {
        if (::write(report, &what, 1) != 1)
            ::_exit(127);
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// A user's process that opens every file (read-only for a read lock,
// read-write for a write lock) and holds a lock of `type` on `length` bytes
// from `start` of each (0: to its end): a classic record lock, an open file
// description lock, or both (`how`). With `waiting`, each lock is taken as
// soon as it can be had, the files being opened at once all the same.
class user_lock_t
{
public:
    static constexpr int classic = 1;
    static constexpr int description = 2;
    static constexpr int waiting = 4;

    user_lock_t(std::vector<std::string> const& files, short type, off_t start, off_t length,
                int how = classic | description, uid_t user = 1000)
        : process_(
              [files, type, start, length, how](int report) {
                  std::vector<int> fds;
                  for (auto const& file : files) {
                      int const fd = ::open(file.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
                      if (fd < 0)
                          ::_exit(127);
                      fds.push_back(fd);
                  }
                  user_process_t::tell(report, 'o');
                  struct flock lock{};
                  lock.l_type = type;
                  lock.l_whence = SEEK_SET;
                  lock.l_start = start;
                  lock.l_len = length;
                  for (int const fd : fds) {
                      // An open file description lock wants a description
                      // of its own beside the classic one's.
                      int const ofd = (how & description) ? ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                                                   (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC)
                                                          : -1;
                      for (;;) {
                          bool const done = (!(how & classic) || ::fcntl(fd, F_SETLK, &lock) == 0)
                                            && (!(how & description) || ::fcntl(ofd, F_OFD_SETLK, &lock) == 0);
                          if (done)
                              break;
                          if (!(how & waiting))
                              ::_exit(127);
                          ::usleep(10000);
                      }
                  }
                  user_process_t::tell(report, 'l');
                  for (;;)
                      ::pause();
              },
              user)
    {
        opened_ = process_.told('o');
        if (!(how & waiting))
            locked_ = opened_ && process_.told('l');
    }

    // Whether every file was opened.
    bool opened() const { return opened_; }
    // Whether every lock is held; with `waiting`, waits until it is (false
    // when the process ended instead).
    bool locked()
    {
        if (!locked_ && opened_)
            locked_ = process_.told('l');
        return locked_;
    }

private:
    user_process_t process_;
    bool opened_ = false;
    bool locked_ = false;
};
