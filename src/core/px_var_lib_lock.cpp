#include "core/px_var_lib_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

char const* const px_var_lib_lock_t::file_name = "com.quelm.pellax.lock";

namespace {

struct flock whole_file(short type)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// The pid the holder wrote into the file, 0 when there is none yet.
long written_pid(int fd)
{
    char text[32] = {};
    ssize_t const n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    long const pid = std::strtol(text, &end, 10);
    return pid > 0 && (*end == '\n' || *end == '\0') ? pid : 0;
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

// Why the inode `st` is not the daemon's lock file, "" when it may be.
std::string not_own_because(struct stat const& st)
{
    if (!S_ISREG(st.st_mode))
        return kind_of(st.st_mode);
    if (st.st_uid != ::geteuid())
        return "a file of uid " + std::to_string(st.st_uid);
    if (st.st_nlink != 1)
        return "a file with " + std::to_string(st.st_nlink) + " names";
    return {};
}

} // namespace

px_var_lib_lock_t::result_t px_var_lib_lock_t::take(int dir, std::string const& shown_dir, std::string& what)
{
    std::string const shown = shown_dir + "/" + file_name;
    auto const not_own = [&](std::string const& because) {
        what = shown + " is " + because + ", not the daemon's lock file";
        return result_t::not_own;
    };
    // What is there is looked at before anything opens it: a FIFO or a
    // device is never opened.
    struct stat st;
    if (::fstatat(dir, file_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        std::string const because = not_own_because(st);
        if (!because.empty())
            return not_own(because);
    }
    px_fd_t fd(::openat(dir, file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid()) {
        int const error = errno;
        if (error == ELOOP)
            return not_own("a symbolic link");
        if (error == EISDIR)
            return not_own("a directory");
        what = shown + ": " + std::strerror(error);
        return result_t::failed;
    }
    // Checked again on what was opened: it may have been replaced since.
    if (::fstat(fd, &st) != 0) {
        what = shown + ": " + std::strerror(errno);
        return result_t::failed;
    }
    std::string const because = not_own_because(st);
    if (!because.empty())
        return not_own(because);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        what = shown + ": " + std::strerror(errno);
        return result_t::failed;
    }
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        int const error = errno;
        if (error != EAGAIN && error != EACCES) {
            what = shown + ": " + std::strerror(error);
            return result_t::failed;
        }
        long const pid = written_pid(fd);
        what = (pid > 0 ? "process " + std::to_string(pid) : std::string("another process")) + " holds " + shown;
        return result_t::held_elsewhere;
    }
    // Who holds it, for the next one refused; a file system too full for
    // these few bytes only leaves the holder unnamed.
    std::string const pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()))
        ::fdatasync(fd);
    fd_ = std::move(fd);
    return result_t::taken;
}

bool px_var_lib_dir_held_by_live_daemon(boost::filesystem::path const& dir)
{
    // Opened for reading only, without following a link, and never a FIFO
    // or device: the lock is only asked about.
    std::string const file = (dir / px_var_lib_lock_t::file_name).string();
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    px_fd_t const fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    struct flock lock = whole_file(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}
