/*
 * Opens a path without following any symbolic link. openat2 does this in one call; where the
 * kernel answers ENOSYS, a walk opens one part at a time, each relative to the descriptor of the
 * part before. A failure comes back as an invalid px_fd_t with its errno in `ec`, while success
 * leaves `ec` as it was, so the descriptor is what tells them apart.
 */
#include "framework/px_linkless_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"

namespace {

// Returns false so that a check can store the error and give its result in one expression.
bool fail(boost::system::error_code& ec, int err)
{
    ec = nb_errno_code(err);
    return false;
}

// A descriptor opened with O_PATH | O_NOFOLLOW may be the link itself.
bool no_link(int fd, boost::system::error_code& ec)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return fail(ec, errno);
    return !S_ISLNK(st.st_mode) || fail(ec, ELOOP);
}

// Drops empty parts: "/a//b/" gives "a" and "b", and "/" gives none. "." and ".." stay as parts,
// for the kernel to resolve.
std::vector<std::string> parts_of(std::string const& path)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

int open_at(int dir, char const* name, int flags)
{
    return nb_retry_eintr([&] { return ::openat(dir, name, flags); });
}

} // namespace

px_fd_t px_open_linkless_walk(int at, std::string const& path, int flags, boost::system::error_code& ec)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (path.empty()) {
        fail(ec, ENOENT);
        return px_fd_t();
    }
    std::vector<std::string> const parts = parts_of(path);
    // An absolute path starts at "/" and ignores `at`. A relative one opens "." in `at`, so that
    // the walk holds a descriptor of its own and the caller's stays open.
    int const start = path[0] == '/' ? AT_FDCWD : at;
    char const* const first = path[0] == '/' ? "/" : ".";
    px_fd_t dir;
    // The starting point itself is no part of the path's text: never a link.
    if (parts.empty()) {
        px_fd_t whole(open_at(start, first, flags));
        if (!whole.valid())
            fail(ec, errno);
        return whole;
    }
    dir.reset(open_at(start, first, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        fail(ec, errno);
        return px_fd_t();
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_DIRECTORY is left out on purpose: a link is then opened as itself, and the fstat can
        // tell it (ELOOP) from any other non-directory (ENOTDIR).
        px_fd_t next(open_at(dir, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!next.valid() || ::fstat(next, &st) != 0) {
            fail(ec, errno);
            return px_fd_t();
        }
        if (!S_ISDIR(st.st_mode)) {
            fail(ec, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
            return px_fd_t();
        }
        // Closes the parent and goes on from the directory just checked, so renaming an earlier
        // part now cannot redirect the next lookup.
        dir = std::move(next);
    }
    std::string const& last = parts.back();
    px_fd_t file(open_at(dir, last.c_str(), flags));
    if (!file.valid()) {
        int err = errno;
        struct stat st;
        // O_DIRECTORY may answer a link with ENOTDIR.
        if (err == ENOTDIR && ::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            err = ELOOP;
        fail(ec, err);
        return px_fd_t();
    }
    if ((flags & O_PATH) && !no_link(file, ec))
        return px_fd_t();
    // A trailing slash asks for a directory, as the kernel reads one.
    if (path.back() == '/' && !(flags & O_DIRECTORY)) {
        struct stat st;
        if (::fstat(file, &st) != 0 || !S_ISDIR(st.st_mode)) {
            fail(ec, ENOTDIR);
            return px_fd_t();
        }
    }
    return file;
}

px_fd_t px_open_linkless(int at, std::string const& path, int flags, boost::system::error_code& ec)
{
#ifdef SYS_openat2
    // Shared by all threads. Relaxed order is enough because the flag guards no other data; a
    // thread that reads it late makes one more failing call.
    static std::atomic<bool> missing{false};
    if (!missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        px_fd_t fd(nb_retry_eintr(
            [&] { return static_cast<int>(::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how)); }));
        if (fd.valid()) {
            if ((flags & O_PATH) && !no_link(fd, ec))
                return px_fd_t();
            return fd;
        }
        // O_DIRECTORY may answer a link at the end with ENOTDIR: the walk
        // tells which it was.
        if (errno == ENOTDIR)
            return px_open_linkless_walk(at, path, flags, ec);
        if (errno != ENOSYS) {
            fail(ec, errno);
            return px_fd_t();
        }
        missing.store(true, std::memory_order_relaxed);
    }
#endif
    return px_open_linkless_walk(at, path, flags, ec);
}

boost::system::error_code px_user_path_error(boost::system::error_code const& ec)
{
    // These are portable conditions, so a system error ELOOP, EACCES or EPERM matches them.
    if (ec == boost::system::errc::too_many_symbolic_link_levels || ec == boost::system::errc::permission_denied
        || ec == boost::system::errc::operation_not_permitted)
        return qm::make_error_code(qm::EC_PERMISSION_DENIED);
    return ec;
}
