#include "core/px_engine_made.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_fd.h"
#include "framework/px_mount_table.h"
#include "framework/px_path_util.h"

namespace {

// The deepest tree that remove_at() goes into.
constexpr unsigned max_made_depth = 32;

// Removes `name` in the directory held as `dir` (st_dev `dev`, mount
// `mount`), whatever it is, following nothing: a link is removed as a link,
// a directory with what is in it, never below another mount. False (errno
// set) when something stays.
bool remove_at(int dir, std::string const& name, dev_t dev, std::uint64_t mount, unsigned depth)
{
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
    if (depth >= max_made_depth) {
        errno = ELOOP;
        return false;
    }
    px_fd_t const sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat sst {};
    std::uint64_t sub_mount = 0;
    if (!sub.valid() || ::fstat(sub, &sst) != 0 || !px_mount_id_of(sub, sub_mount))
        return false;
    if (sst.st_dev != dev || sst.st_ino != st.st_ino || sub_mount != mount) {
        // Another mount on it, or swapped meanwhile: nothing below is
        // touched.
        errno = EXDEV;
        return false;
    }
    bool all = true;
    for (auto const& inner : px_dir_names(sub))
        all = remove_at(sub, inner, dev, mount, depth + 1) && all;
    return all && (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

} // namespace

char const* px_object_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFBLK:
    case S_IFCHR:
        return "a device";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFREG:
        return "a file";
    }
    return "an object";
}

px_engine_place_t::px_engine_place_t(int held) : dir(held)
{
    struct stat st {};
    known = ::fstat(held, &st) == 0 && px_mount_id_of(held, mount);
    dev = st.st_dev;
}

bool px_remove_engine_made(px_engine_place_t const& place, std::string const& name, struct stat const& st,
                           std::string const& shown)
{
    std::string const quoted = nb_log_quoted(shown);
    if (S_ISREG(st.st_mode)) {
        if (::unlinkat(place.dir, name.c_str(), 0) == 0 || errno == ENOENT)
            return true;
        NB_LOG(NB_LOG_WARNING, "Cure: cannot remove " + quoted + ": " + std::strerror(errno));
        return false;
    }
    std::string const what = px_object_kind(st.st_mode);
    if (place.known && remove_at(place.dir, name, place.dev, place.mount, 0)) {
        NB_LOG(NB_LOG_WARNING, "Cure: " + what + " that the engine made in the cure's private directory, " + quoted
                                   + ", is removed");
        return true;
    }
    NB_LOG(NB_LOG_WARNING, "Cure: cannot remove " + what + " that the engine made in the cure's private directory, "
                               + quoted + ": " + std::strerror(place.known ? errno : EIO));
    return false;
}
