#include "client/px_socket_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

namespace fs = boost::filesystem;

namespace {

// Links followed on the way, as many as the kernel follows in one path.
constexpr int max_links_on_the_way = 40;

std::string octal_mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

[[noreturn]] void refuse(std::string const& what, fs::path const& path)
{
    NB_LOG(NB_LOG_ERROR, "Server: " + what + ": " + nb_log_quoted(path) + "; no socket is made there");
    throw fs::filesystem_error(what, path, qm::make_error_code(qm::EC_PERMISSION_DENIED));
}

// A component of run_dir that is missing or not a directory fails the
// request as making the socket directory would.
[[noreturn]] void fail_on_the_way(int err, fs::path const& component, fs::path const& dir)
{
    if (err == ENOENT || err == ENOTDIR)
        throw nb_fs_error("mkdir", dir, err);
    throw nb_fs_error("open", component, err);
}

void check_on_the_way(struct stat const& st, fs::path const& path, uid_t self)
{
    if (st.st_uid != 0 && st.st_uid != self)
        refuse("directory on the way to run_dir owned by uid " + std::to_string(st.st_uid)
                   + ", neither root nor the daemon's uid " + std::to_string(self),
               path);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        refuse("directory on the way to run_dir writable by group or others without the sticky bit (mode "
                   + octal_mode(st.st_mode) + ")",
               path);
}

void check_run_dir(struct stat const& st, fs::path const& path, uid_t self)
{
    if (st.st_uid != self)
        refuse("run_dir owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid "
                   + std::to_string(self),
               path);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refuse("run_dir writable by group or others (mode " + octal_mode(st.st_mode) + ")", path);
}

px_fd_t open_root(fs::path const& dir)
{
    px_fd_t fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        fail_on_the_way(errno, "/", dir);
    return fd;
}

std::string link_target(int fd, fs::path const& path)
{
    char target[4096];
    ssize_t const n = ::readlinkat(fd, "", target, sizeof target);
    if (n < 0)
        throw nb_fs_error("readlink", path, errno);
    if (static_cast<std::size_t>(n) == sizeof target)
        throw nb_fs_error("readlink", path, ENAMETOOLONG);
    return std::string(target, static_cast<std::size_t>(n));
}

void push_front_parts(std::deque<std::string>& todo, fs::path const& path)
{
    std::deque<std::string> parts;
    for (auto const& part : path.relative_path())
        parts.push_back(part.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// run_dir opened one component at a time without following a link on its
// own, each directory checked before the next name is looked up in it.
px_fd_t open_run_dir(fs::path const& run_dir, fs::path const& dir, uid_t self)
{
    fs::path const start = run_dir.empty() ? fs::current_path() : fs::absolute(run_dir);
    std::deque<std::string> todo;
    push_front_parts(todo, start);
    px_fd_t at = open_root(dir);
    fs::path shown = "/";
    int links = 0;
    for (;;) {
        struct stat st;
        if (::fstat(at, &st) != 0)
            throw nb_fs_error("fstat", shown, errno);
        while (!todo.empty() && (todo.front().empty() || todo.front() == "."))
            todo.pop_front();
        if (todo.empty()) {
            check_run_dir(st, shown, self);
            return at;
        }
        check_on_the_way(st, shown, self);

        std::string const name = todo.front();
        todo.pop_front();
        fs::path const path = shown / name;
        px_fd_t next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            fail_on_the_way(errno, path, dir);
        if (::fstat(next, &st) != 0)
            throw nb_fs_error("fstat", path, errno);
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != self)
                refuse("symbolic link on the way to run_dir owned by uid " + std::to_string(st.st_uid), path);
            if (++links > max_links_on_the_way)
                throw nb_fs_error("open", path, ELOOP);
            fs::path const target = link_target(next, path);
            push_front_parts(todo, target);
            if (target.is_absolute()) {
                at = open_root(dir);
                shown = "/";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            fail_on_the_way(ENOTDIR, path, dir);
        at = std::move(next);
        if (name != "..")
            shown = path;
        else if (shown.has_relative_path())
            shown = shown.parent_path();
    }
}

} // namespace

px_fd_t px_hold_socket_dir(fs::path const& dir, mode_t mode)
{
    uid_t const self = ::geteuid();
    px_fd_t const run_dir = open_run_dir(dir.parent_path(), dir, self);
    std::string const name = dir.filename().string();

    struct stat st;
    if (::fstatat(run_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            throw nb_fs_error("stat", dir, errno);
        if (::mkdirat(run_dir, name.c_str(), mode) != 0)
            throw nb_fs_error("mkdir", dir, errno);
    } else if (S_ISLNK(st.st_mode)) {
        refuse("socket directory is a symbolic link", dir);
    } else if (!S_ISDIR(st.st_mode)) {
        refuse("socket directory is not a directory", dir);
    }

    px_fd_t fd(::openat(run_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        throw nb_fs_error("open", dir, errno);
    if (::fstat(fd, &st) != 0)
        throw nb_fs_error("fstat", dir, errno);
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
