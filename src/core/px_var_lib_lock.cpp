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

} // namespace

px_var_lib_lock_t::result_t px_var_lib_lock_t::take(int dir, std::string const& shown_dir, std::string& what)
{
    std::string const shown = shown_dir + "/" + file_name;
    px_fd_t fd(::openat(dir, file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid()) {
        what = shown + ": " + std::strerror(errno);
        return result_t::failed;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        what = shown + ": not a file of the daemon's alone";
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
