#include "core/px_writers_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "framework/px_owned_dir.h"

char const* const px_writers_guard_dir = "/run/com.quelm.pellax.writers";

px_fd_t px_open_writers_guard(std::string const& path, bool make, std::string& what)
{
    what.clear();
    boost::filesystem::path const dir(path);
    auto const refused = [&](std::string const& why) {
        what = "the writers' marks cannot be kept in " + path + ": " + why;
        return px_fd_t();
    };
    px_fd_t parent;
    try {
        parent = px_open_owned_dir(dir.parent_path(), "the directory of the writers' marks' parent",
                                   px_owned_last_t::on_the_way);
    } catch (boost::filesystem::filesystem_error const& e) {
        return refused(px_owned_dir_problem(e, dir.parent_path()));
    }
    std::string const name = dir.filename().string();
    if (make && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return refused(std::strerror(errno));
    px_fd_t fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT && !make)
            return px_fd_t();
        return refused(errno == ELOOP || errno == ENOTDIR ? "not a directory of its own" : std::strerror(errno));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return refused(std::strerror(errno));
    if (st.st_uid != ::geteuid())
        return refused("owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid "
                       + std::to_string(::geteuid()));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        return refused(std::strerror(errno));
    return fd;
}

std::string px_writers_mark_name(dev_t dev, ino_t ino)
{
    return std::to_string(static_cast<unsigned long long>(dev)) + "-"
           + std::to_string(static_cast<unsigned long long>(ino));
}

bool px_writers_mark_held(int guard, dev_t dev, ino_t ino)
{
    std::string const name = px_writers_mark_name(dev, ino);
    struct stat st;
    if (::fstatat(guard, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    px_fd_t const fd(::openat(guard, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return false;
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
}
