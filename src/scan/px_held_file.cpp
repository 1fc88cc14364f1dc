/*
 * Opens, checks, removes and renames a file through a directory descriptor, so that a changed path
 * above it has no effect. px_open_held_dir splits the path, opens the parent and fills
 * px_held_file_t; the later calls name the file only relative to that descriptor. Identity is the
 * pair of device and inode on a regular file, compared against held.st, which each lstat or fstat
 * of the name refreshes. Since a name can be swapped between a check and the system call after it,
 * removal and renaming check again afterwards.
 */
#include "scan/px_held_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_fs_identity.h"
#include "framework/px_linkless_open.h"
#include "scan/px_inode_flags.h"

namespace {

// Empty and "." parts are dropped but ".." is kept: "/a//./b/" gives "a" and "b".
std::vector<std::string> components(std::string const& path)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
        at = end + 1;
    }
    return parts;
}

bool same_file(struct stat const& st, std::uint64_t dev, std::uint64_t ino)
{
    return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// The number of this process is used instead of "self", because "self" would mean whichever
// process opens the path.
std::string held_dir_name(int dir)
{
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(dir);
}

// The single plain name after `dir` + "/" in `path`; empty when there is none.
std::string name_after(std::string const& dir_text, std::string const& path)
{
    // For "/" the prefix becomes empty, so "/a" passes the tests below with its slash at index 0
    // and gives "a".
    std::string const dir = dir_text == "/" ? std::string() : dir_text;
    // The slash test keeps a longer sibling out: with "/srv/q", the path "/srv/qx/f" has "x" at
    // that index and gives nothing.
    if (dir_text.empty() || path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0
        || path[dir.size()] != '/')
        return {};
    std::string name = path.substr(dir.size() + 1);
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return {};
    return name;
}

// Search on `dir` as the calling thread's filesystem identity (AT_EACCESS):
// the system call itself, as the C library may answer from the process's ids.
bool searchable(int dir, boost::system::error_code& ec)
{
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself, so no path is walked a
    // second time.
    if (::syscall(SYS_faccessat2, dir, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0)
        return true;
    ec = nb_errno_code(errno);
    return false;
}

// A failed fstat counts as a different inode.
bool same_inode(int a, int b)
{
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

bool px_open_held_dir(std::string const& path, nb_fs_identity_t const* as, px_held_file_t& held,
                      boost::system::error_code& ec)
{
    std::vector<std::string> const parts = components(path);
    // "/" yields no parts and so names no file; a last ".." would name a directory outside the one
    // to be held.
    if (path.empty() || path[0] != '/' || parts.empty() || parts.back() == "..") {
        ec = nb_errno_code(EINVAL);
        return false;
    }
    try {
        boost::filesystem::path dir_path("/");
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            dir_path /= parts[i];
        bool const user = as && !as->is_root();
        px_fd_t dir;
        if (!user) {
            dir = px_open_linkless(AT_FDCWD, dir_path.string(), O_RDONLY | O_DIRECTORY, ec);
        } else {
            // The user needs no more than the kernel's lookup asks for:
            // search on every directory on the way and on the last one, in
            // which the name is looked up.
            px_fd_t reached;
            {
                // The identity must cover both the walk and the search test, and must end before
                // the reopening below, which needs root's rights.
                nb_fs_identity_scope_t const identity(as);
                reached = px_open_linkless(AT_FDCWD, dir_path.string(), O_PATH | O_DIRECTORY, ec);
                // An O_PATH open asks for no permission on the directory it ends at, so search
                // there has to be tested separately.
                if (reached.valid() && !searchable(reached, ec))
                    reached.reset();
            }
            if (!reached.valid())
                return false;
            // Opened again by root, through the descriptor of what the user
            // reached, to read its names and its inode flags.
            dir.reset(nb_retry_eintr([&] { return ::openat(reached, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
            if (!dir.valid())
                ec = nb_errno_code(errno);
            else if (!same_inode(dir, reached)) {
                // The descriptor root will work with must be the directory the user was shown to
                // reach, or the search test would prove nothing about it.
                ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
                dir.reset();
            }
        }
        if (!dir.valid())
            return false;
        // The failure returns above come before this point and leave `held` as it was.
        held.dir = std::move(dir);
        held.dir_path = dir_path;
        held.name = parts.back();
        return true;
    } catch (std::exception const& e) {
        ec = nb_exception_to_error_code(e);
        return false;
    }
}

bool px_check_held_file(px_held_file_t& held, std::uint64_t dev, std::uint64_t ino, boost::system::error_code& ec)
{
    // A symbolic link is reported as itself here, so it fails the regular file test even when it
    // points to the right inode.
    if (::fstatat(held.dir, held.name.c_str(), &held.st, AT_SYMLINK_NOFOLLOW) != 0) {
        ec = nb_errno_code(errno);
        return false;
    }
    if (!same_file(held.st, dev, ino)) {
        ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
        return false;
    }
    return true;
}

px_fd_t px_open_held_name(px_held_file_t& held, boost::system::error_code& ec)
{
    px_fd_t file(nb_retry_eintr([&] {
        // The type is unknown until the fstat: O_NONBLOCK keeps a FIFO without a writer from
        // stalling the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
        return ::openat(held.dir, held.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!file.valid()) {
        ec = nb_errno_code(errno);
        return px_fd_t();
    }
    // Taken from the descriptor, so held.st describes what was opened even if the name has changed
    // since.
    if (::fstat(file, &held.st) != 0) {
        ec = nb_errno_code(errno);
        return px_fd_t();
    }
    return file;
}

bool px_held_file_is(px_held_file_t const& held, std::uint64_t dev, std::uint64_t ino, boost::system::error_code& ec)
{
    if (!same_file(held.st, dev, ino)) {
        ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
        return false;
    }
    return true;
}

px_fd_t px_open_held_file(px_held_file_t& held, std::uint64_t dev, std::uint64_t ino, boost::system::error_code& ec)
{
    px_fd_t file = px_open_held_name(held, ec);
    if (!file.valid()) {
        // O_NOFOLLOW fails with ELOOP on a link, which cannot be the expected regular file, so
        // callers see it as a changed file.
        if (ec == boost::system::errc::too_many_symbolic_link_levels)
            ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
        return px_fd_t();
    }
    if (!px_held_file_is(held, dev, ino, ec))
        return px_fd_t();
    return file;
}

bool px_user_may_change(std::uint32_t uid, int file, struct stat const& st, int dir, bool links_count,
                        boost::system::error_code& ec)
{
    if (uid == 0)
        return true;
    try {
        // With `links_count`, a file of uid 1001 with 2 links is refused to uid 1000, while with 1
        // link it goes on to the flag tests.
        if ((links_count && st.st_nlink > 1 && st.st_uid != uid) || px_lifted_inode_flags(file) != 0
            || (dir >= 0 && px_lifted_inode_flags(dir) != 0)) {
            ec = qm::make_error_code(qm::EC_PERMISSION_DENIED);
            return false;
        }
    } catch (boost::system::system_error const& e) {
        // Flags that cannot be read count as a refusal, with the ioctl's error in `ec`.
        ec = e.code();
        return false;
    }
    return true;
}

std::string px_descriptor_name(int fd) { return held_dir_name(fd); }

bool px_unlink_held_file(px_held_file_t& held, int file, std::uint64_t dev, std::uint64_t ino,
                         boost::system::error_code& ec)
{
    // The link count before the removal is the reference for the test at the end.
    struct stat before {};
    if (::fstat(file, &before) != 0) {
        ec = nb_errno_code(errno);
        return false;
    }
    if (!px_check_held_file(held, dev, ino, ec))
        return false;
    if (nb_retry_eintr([&] { return ::unlinkat(held.dir, held.name.c_str(), 0); }) != 0) {
        ec = nb_errno_code(errno);
        return false;
    }
    struct stat after {};
    if (::fstat(file, &after) != 0) {
        ec = nb_errno_code(errno);
        return false;
    }
    // Going from 2 links to 1, or from 1 to 0, proves that this file lost a name. An unchanged
    // count means the removed name belonged to another inode; that name is already gone by then.
    if (after.st_nlink >= before.st_nlink) {
        ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
        return false;
    }
    return true;
}

bool px_rename_held_file(px_held_file_t& held, std::string const& to, std::uint64_t dev, std::uint64_t ino,
                         boost::system::error_code& ec)
{
    if (!px_check_held_file(held, dev, ino, ec))
        return false;
    if (nb_retry_eintr([&] {
            // RENAME_NOREPLACE makes the kernel refuse an existing `to` in the same step, which a
            // separate test beforehand could not guarantee.
            return ::renameat2(held.dir, held.name.c_str(), held.dir, to.c_str(), RENAME_NOREPLACE);
        }) != 0) {
        ec = errno == EEXIST ? qm::make_error_code(qm::EC_FILE_EXISTS) : nb_errno_code(errno);
        return false;
    }
    std::string const from = std::move(held.name);
    // The check looks up held.name, so the new name has to be in place before it runs.
    held.name = to;
    if (!px_check_held_file(held, dev, ino, ec)) {
        // Something else was put in the file's place right before the
        // rename: the file itself still has its old name.
        held.name = from;
        // Replaces the check's own error, such as ENOENT when `to` has already vanished.
        ec = qm::make_error_code(qm::EC_FILE_WAS_CHANGED);
        return false;
    }
    return true;
}

std::string px_name_in_held_dir(px_held_file_t const& held, std::string const& path)
{
    // The descriptor form is tried first; a path below the directory's walked path is the
    // fallback.
    std::string name = name_after(held_dir_name(held.dir), path);
    if (name.empty())
        name = name_after(held.dir_path.string(), path);
    return name;
}
