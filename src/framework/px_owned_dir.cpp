/*
 * Walks a directory path from "/" one component at a time, holding a descriptor of the current
 * directory and checking its owner and mode before looking up the next name in it. Names still to
 * visit wait in a queue, and a followed link puts the parts of its target at the front. A
 * component under another user's control is thrown as px_dir_refused_t, a failing call as an
 * ordinary file system error, and px_owned_dir_problem words either for a message.
 */
#include "framework/px_owned_dir.h"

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

// Masks off the file type: a directory's st_mode of 040755 gives "0755", and a sticky one 01777
// gives "1777".
std::string octal_mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// `what`: "directory on the way to run_dir", or the directory itself.
void check_on_the_way(struct stat const& st, fs::path const& path, uid_t self, std::string const& what)
{
    if (st.st_uid != 0 && st.st_uid != self)
        throw px_dir_refused_t(what + " owned by uid " + std::to_string(st.st_uid)
                                   + ", neither root nor the daemon's uid " + std::to_string(self),
                               path);
    // With the sticky bit, users who own neither the directory nor the entry cannot rename or
    // remove it, so a root-owned 1777 passes while 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        throw px_dir_refused_t(what + " writable by group or others without the sticky bit (mode "
                                   + octal_mode(st.st_mode) + ")",
                               path);
}

// Stricter than check_on_the_way: a root-owned directory is refused when the daemon runs under
// another uid, and the sticky bit excuses nothing, as it does not stop others from adding files.
void check_last(struct stat const& st, fs::path const& path, uid_t self, std::string const& role)
{
    if (st.st_uid != self)
        throw px_dir_refused_t(role + " owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid "
                                   + std::to_string(self),
                               path);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw px_dir_refused_t(role + " writable by group or others (mode " + octal_mode(st.st_mode) + ")", path);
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
    // The empty name reads the link that `fd` refers to. The target thus comes from the very link
    // whose owner was checked, even if its name has since been given to something else.
    ssize_t const n = ::readlinkat(fd, "", target, sizeof target);
    if (n < 0)
        throw nb_fs_error("readlink", path, errno);
    // readlinkat cuts a long target without an error, so a full buffer is treated as a cut one.
    if (static_cast<std::size_t>(n) == sizeof target)
        throw nb_fs_error("readlink", path, ENAMETOOLONG);
    return std::string(target, static_cast<std::size_t>(n));
}

void push_front_parts(std::deque<std::string>& todo, fs::path const& path)
{
    // Gathered in a list of their own to keep their order: target "a/b" in front of a pending "c"
    // gives "a", "b", "c".
    std::deque<std::string> parts;
    for (auto const& part : path.relative_path())
        parts.push_back(part.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

} // namespace

px_dir_refused_t::px_dir_refused_t(std::string const& reason, fs::path const& path)
    : fs::filesystem_error(reason, path, qm::make_error_code(qm::EC_PERMISSION_DENIED)), reason_(reason)
{
}

px_dir_refused_t::~px_dir_refused_t() = default;

// Each directory is checked before the next name is looked up in it.
px_fd_t px_open_owned_dir(fs::path const& dir, std::string const& role, px_owned_last_t last)
{
    uid_t const self = ::geteuid();
    fs::path const start = dir.empty() ? fs::current_path() : fs::absolute(dir);
    std::deque<std::string> todo;
    push_front_parts(todo, start);
    px_fd_t at = open_root();
    // Text for messages and exceptions; lookups go through the descriptor `at`.
    fs::path shown = "/";
    int links = 0;
    for (;;) {
        struct stat st;
        if (::fstat(at, &st) != 0)
            throw nb_fs_error("fstat", shown, errno);
        // Dropped before the test for the end, so that a path written with a trailing slash or
        // "/." still ends at its last real directory.
        while (!todo.empty() && (todo.front().empty() || todo.front() == "."))
            todo.pop_front();
        if (todo.empty()) {
            if (last == px_owned_last_t::own)
                check_last(st, shown, self, role);
            else
                check_on_the_way(st, shown, self, role);
            return at;
        }
        check_on_the_way(st, shown, self, "directory on the way to " + role);

        std::string const name = todo.front();
        todo.pop_front();
        fs::path const path = shown / name;
        // With O_PATH and O_NOFOLLOW a link is opened as itself, which lets its owner be checked
        // before it is followed.
        px_fd_t next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            throw nb_fs_error("open", path, errno);
        if (::fstat(next, &st) != 0)
            throw nb_fs_error("fstat", path, errno);
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != self)
                throw px_dir_refused_t("symbolic link on the way to " + role + " owned by uid "
                                           + std::to_string(st.st_uid),
                                       path);
            // Counted over the whole walk, so a link that leads back to itself ends in ELOOP at
            // the 41st instead of looping for good.
            if (++links > max_links_on_the_way)
                throw nb_fs_error("open", path, ELOOP);
            fs::path const target = link_target(next, path);
            push_front_parts(todo, target);
            // A relative target goes on from `at`, the directory that holds the link. An absolute
            // one starts over at the root, and every directory it passes is checked again.
            if (target.is_absolute()) {
                at = open_root();
                shown = "/";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            throw nb_fs_error("open", path, ENOTDIR);
        at = std::move(next);
        // The descriptor already stands at the real parent, so the text follows it: "/a/b" becomes
        // "/a", and "/" stays "/".
        if (name != "..")
            shown = path;
        else if (shown.has_relative_path())
            shown = shown.parent_path();
    }
}

std::string px_owned_dir_problem(fs::filesystem_error const& e, fs::path const& dir)
{
    // Lets "/run/x/" and "/run/x" compare as the same directory; a lone "/" is kept.
    auto const bare = [](fs::path const& p) {
        std::string s = p.string();
        while (s.size() > 1 && s.back() == '/')
            s.pop_back();
        return s;
    };
    auto const with_component = [&](std::string const& what) {
        // For `dir` "/run/x", a missing "/run" gives "missing: /run", while "/run/x" itself gives
        // just "missing".
        return e.path1().empty() || bare(e.path1()) == bare(dir) ? what : what + ": " + e.path1().string();
    };
    if (auto const* refused = dynamic_cast<px_dir_refused_t const*>(&e))
        return with_component(refused->reason());
    if (e.code() == boost::system::errc::no_such_file_or_directory)
        return with_component("missing");
    if (e.code() == boost::system::errc::not_a_directory)
        return with_component("not a directory");
    return nb_exception_text(e);
}
