#include "core/px_var_lib_lock.h"
#include "core/px_var_lib_held.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/px_proc_walk.h"
#include "core/px_unheld_sweep.h"
#include "core/px_writers_guard.h"
#include "framework/px_path_util.h"

char const* const px_var_lib_lock_t::file_name = "com.quelm.pellax.lock";

namespace {

struct flock lock_of(short type, off_t start, off_t length)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

struct flock whole_file(short type) { return lock_of(type, 0, 0); }

// Whether a write lock of another open file description is on the bytes of
// `lock` (a read lock asked for is refused by writers alone); false when
// the kernel cannot say.
bool write_locked(int fd, struct flock lock)
{
    lock.l_type = F_RDLCK;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
}

// The pid the holder wrote into the file, 0 when there is none.
pid_t written_pid(int fd)
{
    char text[32] = {};
    ssize_t const n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    long const pid = std::strtol(text, &end, 10);
    return pid > 0 && (*end == '\n' || *end == '\0') ? static_cast<pid_t>(pid) : 0;
}

// Who holds the lock, for the next one refused, and the tag; a file system
// too full for these few bytes only leaves the holder unnamed.
void write_pid(int fd, std::string const& tag)
{
    std::string const text = std::to_string(::getpid()) + "\n" + (tag.empty() ? std::string() : tag + "\n");
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
        ::fdatasync(fd);
}

// What an inode of type `mode` that is no regular file is, in words.
char const* kind_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK: return "a symbolic link";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "not a regular file";
    }
}

// Why the inode `st` is not a lock file at all, "" when it is a regular
// file.
std::string not_own_because(struct stat const& st)
{
    return S_ISREG(st.st_mode) ? std::string() : kind_of(st.st_mode);
}

// Whether the lock file `st` is the daemon's alone: its own, and no one
// else can have opened it or reach it by another name.
bool alone(struct stat const& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
}

// The effective uid of process `pid`, -1 when it cannot be read.
long effective_uid(pid_t pid)
{
    px_fd_t const fd(::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    char text[4096];
    ssize_t const n = ::read(fd, text, sizeof text - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char const* const line = std::strstr(text, "\nUid:");
    if (!line)
        return -1;
    char* end = nullptr;
    std::strtol(line + 5, &end, 10);  // the real uid
    long const effective = std::strtol(end, &end, 10);
    return end && (*end == '\t' || *end == ' ' || *end == '\n') ? effective : -1;
}

// Whether `name` is a temporary of the lock file `lock`: "." <lock> "."
// and 16 lower-case hex digits.
bool temporary_of(std::string const& name, std::string const& lock)
{
    std::string const prefix = "." + lock + ".";
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

bool same_inode(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a descriptor of process `pid` (its directory "/proc/<pid>")
// holds a write lock from `start` of the file (`dev`, `ino`).
bool holds_write_lock(std::string const& proc, dev_t dev, ino_t ino, off_t start)
{
    px_fd_t const info(::open((proc + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!info.valid())
        return false;
    std::string const wanted = " WRITE ";
    std::string const from = " " + std::to_string(start) + " ";
    for (auto const& name : px_dir_names(info)) {
        px_fd_t const fd(::openat(info, name.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            continue;
        char text[4096];
        ssize_t const n = ::read(fd, text, sizeof text - 1);
        if (n <= 0)
            continue;
        std::string const lines(text, static_cast<std::size_t>(n));
        bool locked = false;
        for (std::size_t at = lines.find("lock:"); at != std::string::npos && !locked;
             at = lines.find("lock:", at + 1)) {
            std::size_t const end = lines.find('\n', at);
            std::string const line = lines.substr(at, end == std::string::npos ? std::string::npos : end - at) + " ";
            locked = line.find(wanted) != std::string::npos && line.find(from) != std::string::npos;
        }
        struct stat st;
        if (locked && ::stat((proc + "/fd/" + name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
            return true;
    }
    return false;
}

// Whether the regular file `name` in `dir` has a write lock on the bytes of
// `lock`: opened read-only, never a FIFO or device.
bool file_write_locked(int dir, char const* name, struct flock const& lock)
{
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    px_fd_t const fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat opened;
    return fd.valid() && ::fstat(fd, &opened) == 0 && same_inode(st, opened) && write_locked(fd, lock);
}

}  // namespace

px_var_lib_lock_t::result_t px_var_lib_lock_t::adopt(px_fd_t fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return result_t::failed;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    fd_ = std::move(fd);
    return result_t::taken;
}

// A fresh lock file, locked and holding the pid, made without a name and
// then renamed to the lock's name: over what is there (`replace`), or only
// while nothing is. It has its temporary name only while it is locked, so a
// temporary that nobody holds is a crash's. 0, or the errno of what failed.
int px_var_lib_lock_t::make_fresh(int dir, bool replace)
{
    std::string const hex = px_random_hex(8);
    if (hex.empty())
        return EAGAIN;
    std::string const temp = "." + name_ + "." + hex;
    struct flock lock = whole_file(F_WRLCK);
    auto const prepare = [&lock](int fd) {
        return ::fchmod(fd, 0600) == 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    };
    bool named = false;
    px_fd_t fd(::openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (fd.valid()) {
        if (!prepare(fd))
            return errno;
        write_pid(fd, tag_);
        std::string const self = "/proc/self/fd/" + std::to_string(fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return errno;
        named = true;
    } else {
        // A file system without unnamed files: made at its temporary name,
        // unlocked for the moment it takes to lock it.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
        fd = px_fd_t(::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd.valid())
            return errno;
        named = true;
        if (!prepare(fd)) {
            int const error = errno;
            ::unlinkat(dir, temp.c_str(), 0);
            return error;
        }
        write_pid(fd, tag_);
    }
    int error = 0;
    int const done = replace ? ::renameat(dir, temp.c_str(), dir, name_.c_str())
                             : ::renameat2(dir, temp.c_str(), dir, name_.c_str(), RENAME_NOREPLACE);
    if (done != 0)
        error = errno;
    // A file system without the flag: a link fails as well when the name
    // is taken.
    if (done != 0 && !replace && error == EINVAL)
        error = ::linkat(dir, temp.c_str(), dir, name_.c_str(), 0) == 0 ? 0 : errno;
    if (named)
        ::unlinkat(dir, temp.c_str(), 0);
    if (error != 0)
        return error;
    previous_ = 0;
    return adopt(std::move(fd)) == result_t::taken ? 0 : EIO;
}

void px_var_lib_lock_t::sweep_temporaries(int dir) const
{
    px_sweep_unheld(dir, [this](std::string const& name) { return temporary_of(name, name_); }, false);
}

px_var_lib_lock_t::result_t px_var_lib_lock_t::take(int dir, std::string const& shown_dir, std::string& what)
{
    std::string const shown = shown_dir + "/" + name_;
    holder_ = 0;
    auto const not_own = [&](std::string const& because) {
        what = shown + " is " + because + ", not the daemon's lock file";
        return result_t::not_own;
    };
    auto const failed = [&](int error) {
        what = shown + ": " + std::strerror(error);
        return result_t::failed;
    };
    auto const fresh = [&](bool replace) {
        int const error = make_fresh(dir, replace);
        return error == 0 ? result_t::taken : failed(error);
    };
    if (!held() && !swept_) {
        sweep_temporaries(dir);
        swept_ = true;
    }
    // A name that changes under each look is looked at again, a few times.
    for (int round = 0; round < 8; ++round) {
        // What is there is looked at before anything opens it: a FIFO or a
        // device is never opened.
        struct stat st;
        if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return failed(errno);
            int const error = make_fresh(dir, false);
            if (error == EEXIST)
                continue;  // made meanwhile: looked at
            return error == 0 ? result_t::taken : failed(error);
        }
        std::string because = not_own_because(st);
        if (!because.empty())
            return not_own(because);
        if (held() && st.st_dev == dev_ && st.st_ino == ino_)
            return alone(st) ? result_t::taken : fresh(true);
        // Not the daemon's alone: whatever holds it is no daemon.
        if (!alone(st))
            return fresh(true);
        px_fd_t fd(::openat(dir, name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd.valid()) {
            int const error = errno;
            if (error == ENOENT)
                continue;
            if (error == ELOOP)
                return not_own("a symbolic link");
            if (error == EISDIR)
                return not_own("a directory");
            return failed(error);
        }
        // Checked again on what was opened: it may have been replaced since.
        struct stat opened;
        if (::fstat(fd, &opened) != 0)
            return failed(errno);
        if (!same_inode(st, opened))
            continue;
        if (!alone(opened))
            return fresh(true);
        struct flock lock = whole_file(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            // Removed while it was being locked (by a daemon that took the
            // lock to remove a file no one held): let go, looked at again.
            struct stat now;
            if (::fstat(fd, &opened) != 0 || opened.st_nlink != 1
                || ::fstatat(dir, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, opened))
                continue;
            previous_ = written_pid(fd);
            write_pid(fd, tag_);
            return adopt(std::move(fd));
        }
        int const error = errno;
        if (error != EAGAIN && error != EACCES)
            return failed(error);
        // A shared lock is a reader's, never a daemon's.
        if (!write_locked(fd, lock))
            return fresh(true);
        pid_t const pid = px_write_lock_holder(opened.st_dev, opened.st_ino, 0, written_pid(fd));
        // Locked only while a daemon removed it (a sweep of a mark no one
        // held): gone from its name by now, and looked at again.
        struct stat now;
        if (::fstatat(dir, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, opened))
            continue;
        // Nor is a lock of a process of another uid (one that opened the
        // file before it was the daemon's alone).
        long const uid = pid > 0 ? effective_uid(pid) : -1;
        if (uid >= 0 && static_cast<uid_t>(uid) != ::geteuid())
            return fresh(true);
        holder_ = pid;
        what = (pid > 0 ? "process " + std::to_string(pid) : std::string("another process")) + " holds " + shown;
        return result_t::held_elsewhere;
    }
    return failed(EAGAIN);
}

bool px_var_lib_lock_t::at_name(int dir) const
{
    struct stat st;
    return held() && ::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
           st.st_ino == ino_ && alone(st);
}

px_writers_lock_t px_take_writers_lock(int fd, pid_t& holder)
{
    holder = 0;
    struct flock lock = lock_of(F_WRLCK, px_writers_byte, 1);
    for (int round = 0; round < 2; ++round) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
            return px_writers_lock_t::taken;
        if (write_locked(fd, lock)) {
            struct stat st;
            if (::fstat(fd, &st) == 0)
                holder = px_write_lock_holder(st.st_dev, st.st_ino, px_writers_byte, 0);
            return px_writers_lock_t::daemon;
        }
        // Readers alone, or a writer that went meanwhile: once more.
    }
    return px_writers_lock_t::readers;
}

pid_t px_write_lock_holder(dev_t dev, ino_t ino, off_t start, pid_t hint)
{
    if (hint > 0 && holds_write_lock("/proc/" + std::to_string(hint), dev, ino, start))
        return hint;
    return px_first_process([&](pid_t pid, std::string const& dir) {
        return pid != hint && holds_write_lock(dir, dev, ino, start);
    });
}

bool px_var_lib_writers_held(int dir, std::string const& guard_dir)
{
    std::string const suffix = ".db";
    std::string ignored;
    px_fd_t const guard = px_open_writers_guard(guard_dir, false, ignored);
    for (auto const& name : px_dir_names(dir)) {
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        struct stat st;
        if (guard.valid() && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            && px_writers_mark_held(guard, st.st_dev, st.st_ino))
            return true;
        if (file_write_locked(dir, name.c_str(), lock_of(F_WRLCK, px_writers_byte, 1)))
            return true;
    }
    return false;
}

bool px_var_lib_dir_held_by_live_daemon(std::filesystem::path const& var_lib_dir)
{
    px_fd_t const dir(::open(var_lib_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return false;
    return file_write_locked(dir, px_var_lib_lock_t::file_name, whole_file(F_WRLCK)) ||
           px_var_lib_writers_held(dir);
}
