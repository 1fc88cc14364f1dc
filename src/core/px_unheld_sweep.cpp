/*
 * Each chosen name is checked, opened, compared with that first look and locked, then looked up
 * once more before it is unlinked; a file that fails a step is skipped and the sweep goes on.
 */
#include "core/px_unheld_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/px_fd.h"
#include "framework/px_path_util.h"

void px_sweep_unheld(int dir, std::function<bool(std::string const&)> const& chosen, bool emptied_first)
{
    auto const same_file = [](struct stat const& a, struct stat const& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    };
    for (auto const& name : px_dir_names(dir)) {
        if (!chosen(name))
            continue;
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != ::geteuid())
            continue;
        px_fd_t const fd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened;
        // Zeroed l_start and l_len with SEEK_SET cover the whole file, and F_OFD_SETLK requires
        // l_pid to be 0.
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Held by no one, and held here while its name is taken away.
        if (!fd.valid() || ::fstat(fd, &opened) != 0 || !same_file(st, opened)
            || ::fcntl(fd, F_OFD_SETLK, &lock) != 0)
            continue;
        // The name may have passed to a new file before the lock was taken; unlinking it then
        // would remove a file not locked here.
        struct stat now;
        if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened)
            && (!emptied_first || ::ftruncate(fd, 0) == 0))
            ::unlinkat(dir, name.c_str(), 0);
    }
}
