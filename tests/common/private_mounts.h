// A mount namespace of the test process's own: what the test mounts after
// this is seen by it and by the daemons and stand-ins it starts later, and
// by no daemon of another test (whose start-up passes look at every mount
// point's quarantine directory). Mounts made before stay visible; nothing
// mounted here reaches the machine's namespace. Header-only.
//
// The daemon of a fixture is started when the fixture is made, so the
// namespace is made before, in SetUpTestSuite:
//
//     static void SetUpTestSuite() { px_private_mounts(); }
//     void SetUp() override
//     {
//         if (!px_private_mounts().empty())
//             GTEST_SKIP() << px_private_mounts();
//         ...
//     }
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/scratch_dir.h"
#include "core/px_writers_guard.h"
#include "framework/px_mount_table.h"
#include "scan/px_cure_stage.h"
#include "scan/px_quarantine_path.h"

// Makes the namespace on the first call; empty when that was done, else
// why not.
inline std::string const& px_private_mounts()
{
    static std::string const problem = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        return std::string();
    }();
    return problem;
}

// Takes the machine's mounts out of the test's namespace: each mount top is
// a place where a daemon looks for quarantine directories (its start-up
// passes, its discoveries, its choice of a qdir), so every mount is detached
// here but the root, those of the kernel and of the system's programs and
// settings (at or below /proc, /sys, /dev, /usr, /lib*, /bin, /sbin, /etc,
// /opt and /run) and those that hold the test program, its working
// directory or the checkout. A daemon the test starts then sees the
// machine's root and the mounts the test makes, and no other. Empty when
// done, else why not.
inline std::string px_leave_host_mounts()
{
    if (!px_private_mounts().empty())
        return "cannot leave the machine's mounts: " + px_private_mounts();
    char exe[4096];
    ssize_t const n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    char cwd[4096];
    std::vector<std::string> const needed = {n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "/",
                                             ::getcwd(cwd, sizeof cwd) ? cwd : "/", PX_SOURCE_DIR, PX_BINARY_DIR};
    auto const at_or_below = [](std::string const& path, std::string const& top) {
        return path == top || (path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
    };
    char const* const system[] = {"/proc", "/sys", "/dev", "/usr", "/lib", "/lib32", "/lib64", "/libx32",
                                  "/bin", "/sbin", "/etc", "/opt", "/run"};
    std::set<std::string> points;
    try {
        for (auto const& entry : px_get_mount_entries())
            points.insert(entry.point.string());
    } catch (std::exception const& e) {
        return std::string("cannot read the mount table: ") + e.what();
    }
    // The deepest first, so that each goes before what holds it.
    std::vector<std::string> order(points.begin(), points.end());
    std::sort(order.begin(), order.end(),
              [](std::string const& a, std::string const& b) { return a.size() > b.size(); });
    for (auto const& point : order) {
        bool keep = point == "/";
        for (char const* top : system)
            keep = keep || at_or_below(point, top);
        for (auto const& path : needed)
            keep = keep || at_or_below(path, point);
        // Mounts stacked on one point go one after the other; one gone with
        // what held it is no longer there.
        for (int i = 0; !keep && i < 64 && ::umount2(point.c_str(), MNT_DETACH) == 0; ++i) {
        }
    }
    return std::string();
}

// Takes the machine's home directories out of the test's sight: in the
// test's namespace /etc/passwd is a copy whose every home is /nonexistent
// (names, uids, groups and shells as they were), so that a daemon looks in
// no home of the machine's for a quarantine directory. A test that needs
// homes brings a user database of its own (user_db.h). Call it once /tmp is
// the test's own: the copy is a scratch file there ("<prefix>passwd.XXXXXX",
// scratch_dir.h), whose name is the root of the binding in the mount table.
// Empty when done, else why not.
inline std::string px_leave_host_homes()
{
    if (!px_private_mounts().empty())
        return "cannot leave the machine's homes: " + px_private_mounts();
    std::ifstream in("/etc/passwd");
    if (!in)
        return "cannot read /etc/passwd";
    std::string text;
    for (std::string line; std::getline(in, line);) {
        // name:password:uid:gid:gecos:home:shell
        std::vector<std::string> fields;
        std::string::size_type from = 0;
        for (std::string::size_type colon; (colon = line.find(':', from)) != std::string::npos; from = colon + 1)
            fields.push_back(line.substr(from, colon - from));
        fields.push_back(line.substr(from));
        if (fields.size() == 7)
            fields[5] = "/nonexistent";
        for (std::size_t i = 0; i < fields.size(); ++i)
            text += (i == 0 ? "" : ":") + fields[i];
        text += '\n';
    }
    std::string name;
    int const fd = px_make_scratch_file("passwd", name);
    if (fd < 0)
        return std::string("cannot make the copy of /etc/passwd: ") + std::strerror(errno);
    bool const written = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // The copy stays in the test's /tmp: a test that binds a user database
    // of its own over /etc/passwd needs the file bound there to have a name.
    if (!written)
        return std::string("cannot write the copy of /etc/passwd: ") + std::strerror(errno);
    if (::mount(name.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        return std::string("cannot bind over /etc/passwd: ") + std::strerror(errno);
    return std::string();
}

// A tmpfs of the test's own on /tmp (its source "<prefix>tmp",
// scratch_dir.h), where every scratch directory of a test is made: what a
// daemon makes at the root of the file system of a test's files (a
// quarantine directory, a cure's private link) is made there, never on the
// machine's, and nothing a test leaves behind outlives it. When the
// test program itself or its working directory lives below /tmp (a checkout
// there), the directory of /tmp that holds it is bound into the new tmpfs at
// the same path. Empty when done, else why not.
inline std::string px_private_tmp()
{
    char exe[4096];
    ssize_t const n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string const self = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
    char cwd[4096];
    std::string const here = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    // "/tmp/<first component>" of each path below /tmp.
    std::set<std::string> kept;
    for (auto const& path : {self, here}) {
        if (path.compare(0, 5, "/tmp/") == 0 && path.size() > 5)
            kept.insert(path.substr(0, path.find('/', 5)));
    }
    if (!px_private_mounts().empty())
        return "cannot mount /tmp: " + px_private_mounts();
    std::vector<std::pair<std::string, int>> held;
    auto const close_held = [&held] {
        for (auto const& h : held)
            ::close(h.second);
    };
    for (auto const& dir : kept) {
        int const fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            close_held();
            return "cannot open " + dir + ": " + std::strerror(errno);
        }
        held.emplace_back(dir, fd);
    }
    std::string const source = px_scratch_prefix() + "tmp";
    if (::mount(source.c_str(), "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        close_held();
        return std::string("cannot mount /tmp: ") + std::strerror(errno);
    }
    std::string problem;
    for (auto const& h : held) {
        std::string const from = "/proc/self/fd/" + std::to_string(h.second);
        if (problem.empty()
            && (::mkdir(h.first.c_str(), 0755) != 0
                || ::mount(from.c_str(), h.first.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
            problem = "cannot bind " + h.first + " into the private /tmp: " + std::strerror(errno);
    }
    close_held();
    if (!problem.empty())
        ::umount2("/tmp", MNT_DETACH);
    return problem;
}

// The name of the entry of /run that holds the machine's directory of
// writers' marks (core/px_writers_guard.h), empty when it is elsewhere.
inline std::string px_host_writers_entry()
{
    std::string const dir = px_writers_guard_dir;
    if (dir.compare(0, 5, "/run/") != 0 || dir.size() == 5)
        return std::string();
    return dir.substr(5, dir.find('/', 5) - 5);
}

// Gives the test a /run of its own: a tmpfs over it in the test's namespace
// (its source "<prefix>run", scratch_dir.h), into which every entry of the
// machine's /run is bound again (a link made again as a link), so that what
// the system keeps there (its services' sockets, its programs' locks and
// tables) stays reachable, but for the directory of writers' marks. That
// one is never the machine's: the first daemon the test starts that writes
// a database makes it afresh in the test's /run, and every daemon, stand-in
// and program the test starts afterwards (in its namespace or in one made
// from it) sees that same directory, so two daemons of one test still know
// each other's marks; a test that locks, removes or replaces the directory
// acts on its own, and no mark of the test's reaches the machine or
// outlives the test. Empty when done, else why not.
inline std::string px_private_run()
{
    if (!px_private_mounts().empty())
        return "cannot mount /run: " + px_private_mounts();
    int const old = ::open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (old < 0)
        return std::string("cannot open /run: ") + std::strerror(errno);
    std::string const writers = px_host_writers_entry();
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::dup(old))) {
        while (struct dirent const* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && e->d_name != writers)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::string const source = px_scratch_prefix() + "run";
    if (::mount(source.c_str(), "/run", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
        ::close(old);
        return std::string("cannot mount /run: ") + std::strerror(errno);
    }
    std::string problem;
    for (auto const& name : names) {
        struct stat st;
        if (::fstatat(old, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string const to = "/run/" + name;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t const n = ::readlinkat(old, name.c_str(), target, sizeof target - 1);
            if (n > 0 && ::symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) != 0)
                problem = "cannot link " + to + ": " + std::strerror(errno);
            continue;
        }
        int const from = ::openat(old, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (from < 0)
            continue;
        bool const made = S_ISDIR(st.st_mode) ? ::mkdir(to.c_str(), 0755) == 0
                                              : ::close(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) == 0;
        std::string const path = "/proc/self/fd/" + std::to_string(from);
        if (problem.empty() && (!made || ::mount(path.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
            problem = "cannot bind " + to + " into the private /run: " + std::strerror(errno);
        ::close(from);
    }
    ::close(old);
    return problem;
}

// Whether /run is the test's own (px_private_run mounted it).
inline bool px_run_is_private()
{
    std::string source;
    try {
        for (auto const& entry : px_get_mount_entries())
            if (entry.point == "/run")
                source = entry.source;  // the last one is on top
    } catch (std::exception const&) {
        return false;
    }
    return source == px_scratch_prefix() + "run";
}

// Hides the machine's quarantine directories from the test and every daemon
// it starts: each qdir at a mount point or in a home directory of the
// password database, and each cure stage at a mount point, gets an empty
// tmpfs owned by nobody with mode 0 mounted over it, which no daemon takes
// for a qdir or a stage of its own. So a daemon's start-up pass and
// discoveries never see, complete or remove the entries of the machine's
// own daemon, and its mover never writes there. Empty when every such qdir
// is hidden (or there is none), else why not.
inline std::string px_hide_host_quarantines()
{
    std::set<std::string> places{"/"};
    try {
        for (auto const& point : px_get_mount_points())
            places.insert(point.string());
    } catch (std::exception const& e) {
        return std::string("cannot read the mount table: ") + e.what();
    }
    ::setpwent();
    while (struct passwd const* pw = ::getpwent())
        if (pw->pw_dir && *pw->pw_dir)
            places.insert(pw->pw_dir);
    ::endpwent();
    // And the private links of the machine's cures (under way, or left by a
    // crash) at the top of its mounts.
    std::vector<std::string> hidden;
    for (auto const& place : places) {
        hidden.push_back((place == "/" ? "" : place) + "/" + px_qdir_name);
        if (DIR* d = ::opendir(place.c_str())) {
            while (struct dirent const* e = ::readdir(d))
                if (px_is_cure_stage_name(e->d_name))
                    hidden.push_back((place == "/" ? "" : place) + "/" + e->d_name);
            ::closedir(d);
        }
    }
    for (auto const& qdir : hidden) {
        struct stat st;
        if (::lstat(qdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (!px_private_mounts().empty())
            return "cannot hide " + qdir + ": " + px_private_mounts();
        if (::mount("tmpfs", qdir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k,mode=0,uid=65534")
            != 0)
            return "cannot hide " + qdir + ": " + std::strerror(errno);
    }
    return std::string();
}
