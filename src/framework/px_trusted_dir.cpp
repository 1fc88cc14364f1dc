/*
 * Opens a directory by walking its path from "/" one part at a time, and returns its descriptor
 * only once the checks on owner and mode have passed for the way and for the directory itself. The
 * parts still to visit wait in a queue; a symbolic link puts its target's parts at the front, so
 * they meet the same checks. Each check reads the descriptor that the next openat starts from, so
 * a rename in between cannot swap the directory checked. The path text kept beside it serves the
 * error messages alone.
 */
#include "framework/px_trusted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include <boost/filesystem/operations.hpp>

#include "framework/nb_error.h"
#include "framework/nb_fs_error.h"

namespace fs = boost::filesystem;

namespace {

// Links followed on the way, as many as the kernel follows in one path.
constexpr int max_links_on_the_way = 40;

[[noreturn]] void refuse(std::string const& what, fs::path const& path) { throw px_untrusted_dir_t(what, path); }

void check_on_the_way(struct stat const& st, fs::path const& path, uid_t self, std::string const& where)
{
    if (st.st_uid != 0 && st.st_uid != self)
        refuse(where + " owned by uid " + std::to_string(st.st_uid) + ", neither root nor the daemon's uid "
                   + std::to_string(self),
               path);
    // In a sticky directory only root, its owner or an entry's owner may rename or remove that
    // entry, so mode 1777 passes while 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        refuse(where + " writable by group or others without the sticky bit (mode " + px_octal_mode(st.st_mode)
                   + ")",
               path);
}

void check_own(struct stat const& st, fs::path const& path, uid_t self, std::string const& subject)
{
    if (st.st_uid != self)
        refuse(subject + " owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid "
                   + std::to_string(self),
               path);
    // The sticky bit does not keep others from creating names here, so 1777 is refused too.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refuse(subject + " writable by group or others (mode " + px_octal_mode(st.st_mode) + ")", path);
}

px_fd_t open_root()
{
    px_fd_t fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        throw nb_fs_error("open", "/", errno);
    return fd;
}

std::string link_target(int fd, fs::path const& path)
{
    char target[4096];
    // The empty name reads the link that `fd` itself refers to, not whatever its path names by
    // now.
    ssize_t const n = ::readlinkat(fd, "", target, sizeof target);
    if (n < 0)
        throw nb_fs_error("readlink", path, errno);
    // A full buffer may hold a cut target, so 4096 bytes already count as too long.
    if (static_cast<std::size_t>(n) == sizeof target)
        throw nb_fs_error("readlink", path, ENAMETOOLONG);
    return std::string(target, static_cast<std::size_t>(n));
}

void push_front_parts(std::deque<std::string>& todo, fs::path const& path)
{
    // Gathered first and inserted as one block to keep the order: target "a/b" before a waiting
    // "c" gives a, b, c.
    std::deque<std::string> parts;
    for (auto const& part : path.relative_path())
        parts.push_back(part.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

} // namespace

px_untrusted_dir_t::px_untrusted_dir_t(std::string const& reason, fs::path const& path)
    : fs::filesystem_error(reason, path, qm::make_error_code(qm::EC_PERMISSION_DENIED)), reason_(reason)
{
}

std::string px_octal_mode(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

px_fd_t px_open_trusted_dir(fs::path const& dir, std::string const& subject, px_trusted_last_t last)
{
    uid_t const self = ::geteuid();
    std::string const where = "directory on the way to " + subject;
    fs::path const start = dir.empty() ? fs::current_path() : fs::absolute(dir);
    std::deque<std::string> todo;
    push_front_parts(todo, start);
    px_fd_t at = open_root();
    fs::path shown = "/";
    int links = 0;
    for (;;) {
        struct stat st;
        if (::fstat(at, &st) != 0)
            throw nb_fs_error("fstat", shown, errno);
        // A trailing slash can leave an empty or "." part; dropped here, it does not hide that the
        // last directory is reached.
        while (!todo.empty() && (todo.front().empty() || todo.front() == "."))
            todo.pop_front();
        if (todo.empty()) {
            if (last == px_trusted_last_t::own)
                check_own(st, shown, self, subject);
            else
                check_on_the_way(st, shown, self, subject);
            return at;
        }
        // Must pass before the next name is looked up: whoever controls this directory decides
        // what that name leads to.
        check_on_the_way(st, shown, self, where);

        std::string const name = todo.front();
        todo.pop_front();
        fs::path const path = shown / name;
        // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so its owner can be
        // checked before its target is used.
        px_fd_t next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            throw nb_fs_error("open", path, errno);
        if (::fstat(next, &st) != 0)
            throw nb_fs_error("fstat", path, errno);
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != self)
                refuse("symbolic link on the way to " + subject + " owned by uid " + std::to_string(st.st_uid),
                       path);
            if (++links > max_links_on_the_way)
                throw nb_fs_error("open", path, ELOOP);
            fs::path const target = link_target(next, path);
            push_front_parts(todo, target);
            // A relative target goes on from `at`, which is still the directory holding the link;
            // only an absolute one starts again at "/".
            if (target.is_absolute()) {
                at = open_root();
                shown = "/";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            throw nb_fs_error("open", path, ENOTDIR);
        at = std::move(next);
        // Links are never added to `shown`, so cutting its last part matches the parent that ".."
        // opened; at "/" both stay put.
        if (name != "..")
            shown = path;
        else if (shown.has_relative_path())
            shown = shown.parent_path();
    }
}
