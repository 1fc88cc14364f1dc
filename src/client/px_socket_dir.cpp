/*
 * Reaches the socket directory from its parent down, each step working on a descriptor already
 * held, so that a path renamed meanwhile cannot redirect it. The parent is opened first; the last
 * name is then looked up, made if absent, opened, and checked once more through its own
 * descriptor. Failures leave as exceptions.
 */
#include "client/px_socket_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_owned_dir.h"

namespace fs = boost::filesystem;

namespace {

// Being noreturn, this lets open_run_dir() end a catch block without returning a descriptor.
[[noreturn]] void refuse(std::string const& what, fs::path const& path)
{
    NB_LOG(NB_LOG_ERROR, "Server: " + what + ": " + nb_log_quoted(path) + "; no socket is made there");
    throw fs::filesystem_error(what, path, qm::make_error_code(qm::EC_PERMISSION_DENIED));
}

// A component of run_dir that is missing or not a directory fails the
// request as making the socket directory would.
px_fd_t open_run_dir(fs::path const& dir)
{
    try {
        return px_open_owned_dir(dir.parent_path(), "run_dir");
    } catch (px_dir_refused_t const& e) {
        refuse(e.reason(), e.path1());
    } catch (fs::filesystem_error const& e) {
        if (e.code() == boost::system::errc::no_such_file_or_directory
            || e.code() == boost::system::errc::not_a_directory) {
            // The request's error is the socket directory's; the setting
            // behind it is said too, with what to do.
            fs::path const run_dir = dir.parent_path();
            bool const missing = e.code() == boost::system::errc::no_such_file_or_directory;
            // For run_dir /a/b and a failure at /a, the text names both; when run_dir itself
            // failed, the part about the way is empty.
            NB_LOG(NB_LOG_ERROR,
                   "Server: run_dir " + nb_log_quoted(run_dir) + ": "
                       + (e.path1() == run_dir ? std::string()
                                               : "the directory on its way " + nb_log_quoted(e.path1()) + " ")
                       + (missing ? "does not exist" : "is not a directory")
                       + ": make run_dir (searchable by every client, writable only by root) or name an "
                         "existing directory in the configuration; no socket is made there");
            throw nb_fs_error("mkdir", dir, e.code().value());
        }
        throw;
    }
}

} // namespace

px_fd_t px_hold_socket_dir(fs::path const& dir, mode_t mode)
{
    uid_t const self = ::geteuid();
    px_fd_t const run_dir = open_run_dir(dir);
    std::string const name = dir.filename().string();

    struct stat st;
    // Looks at a link itself, not its target. The answer only chooses between making, refusing and
    // going on: the name may change before it is opened.
    if (::fstatat(run_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            throw nb_fs_error("stat", dir, errno);
        // The umask cuts the mode here: 0711 under umask 077 makes 0700, which the fchmod below
        // sets right.
        if (::mkdirat(run_dir, name.c_str(), mode) != 0)
            throw nb_fs_error("mkdir", dir, errno);
    } else if (S_ISLNK(st.st_mode)) {
        refuse("socket directory is a symbolic link", dir);
    } else if (!S_ISDIR(st.st_mode)) {
        refuse("socket directory is not a directory", dir);
    }

    // If a link or a plain file has taken the name since the lookup, these flags make the open
    // fail.
    px_fd_t fd(::openat(run_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        throw nb_fs_error("open", dir, errno);
    // Refills st from the open directory; after mkdirat it holds nothing usable.
    if (::fstat(fd, &st) != 0)
        throw nb_fs_error("fstat", dir, errno);
    // The owner is checked before the mode is touched, so another user's directory is never
    // chmodded.
    if (st.st_uid != self)
        refuse("socket directory owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid "
                   + std::to_string(self),
               dir);
    // mkdir applies the inherited umask; the directory must be reachable by
    // every client at once, not only from the next request on.
    if ((st.st_mode & 0777) != mode && ::fchmod(fd, mode) != 0)
        throw nb_fs_error("chmod", dir, errno);
    return fd;
}
