/*
 * Walks up from a file's directory and stops at the first level that settles where its quarantine
 * goes: a usable qdir found there, or a boundary at which one is created. The public overloads
 * differ only in where the file's stat and the mount list come from, and end in choose(). The
 * owner's home is resolved at most once per walk, through a one-slot cache of the password
 * database that a mutex shares between threads.
 */
#include "quarantine/px_qdir_choice.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/px_mount_table.h"
#include "quarantine/px_qdir.h"
#include "scan/px_quarantine_path.h"

namespace fs = boost::filesystem;

namespace {

struct stat lstat_or_throw(fs::path const& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw nb_fs_error("lstat", path, errno);
    return st;
}

using mounts_t = std::vector<std::string>;

// Compares whole strings, so `dir` must be spelled as in the list, and `mounts` must be in
// std::string order or the search misses entries.
bool is_mount_point(fs::path const& dir, mounts_t const& mounts)
{
    return std::binary_search(mounts.begin(), mounts.end(), dir.string());
}

// An acceptable qdir at `candidate` on `dev`; logs what it passes over.
bool usable_candidate(fs::path const& candidate, dev_t dev, mounts_t const& mounts)
{
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
        if (errno != ENOENT)
            NB_LOG(NB_LOG_WARNING, std::string("Quarantine: lstat: ") + std::strerror(errno) + ": "
                                       + nb_log_quoted(candidate));
        return false;
    }
    // The device number alone does not show a bind mount of the same filesystem, yet rename()
    // fails with EXDEV across one.
    if (is_mount_point(candidate, mounts))
        return false;
    if (px_qdir_acceptable(st) && st.st_dev == dev)
        return true;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        NB_LOG(NB_LOG_WARNING, "Quarantine: passed over " + nb_log_quoted(candidate));
    return false;
}

bool same_object(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// `mounts` sorted.
fs::path choose(fs::path const& file, struct stat const& fst, mounts_t const& mounts)
{
    struct stat home {};
    bool home_known = false;
    fs::path below;
    // For /data/a/f the walk visits /data/a, /data and /, then the empty parent of / ends it.
    // `below` trails one level behind and is empty in the first round.
    for (fs::path dir = file.parent_path();; below = dir, dir = dir.parent_path()) {
        if (dir.empty())
            return px_create_qdir_in("/");
        struct stat const dst = lstat_or_throw(dir);
        if (dst.st_dev != fst.st_dev) {
            // The first directory is on another device already, as when the file itself is a mount
            // point, so no directory on the way can take a rename.
            if (below.empty())
                throw nb_fs_error("px_choose_qdir", file, EXDEV);
            // With /mnt/x on device 5 and /mnt on device 1, the change shows at /mnt and the qdir
            // goes into /mnt/x.
            NB_LOG(NB_LOG_DEBUG, "Quarantine: device boundary detected " + nb_log_quoted(below));
            return px_create_qdir_in(below);
        }
        fs::path const candidate = dir / px_qdir_name;
        if (usable_candidate(candidate, fst.st_dev, mounts)) {
            NB_LOG(NB_LOG_DEBUG, "Quarantine: found existing " + nb_log_quoted(candidate));
            return candidate;
        }
        if (is_mount_point(dir, mounts)) {
            NB_LOG(NB_LOG_DEBUG, "Quarantine: mountpoint detected " + nb_log_quoted(dir));
            return px_create_qdir_in(dir);
        }
        if (!home_known) {
            px_get_home_dir_stat(fst.st_uid, home);
            home_known = true;
        }
        // Compares identity rather than paths, so a home reached through a link still matches;
        // inode 0 means that no home was found.
        if (home.st_ino != 0 && same_object(dst, home)) {
            NB_LOG(NB_LOG_DEBUG, "Quarantine: home directory detected " + nb_log_quoted(dir));
            return px_create_qdir_in(dir);
        }
    }
}

} // namespace

fs::path px_choose_qdir(fs::path const& file)
{
    return px_choose_qdir_checked(file, lstat_or_throw(file));
}

fs::path px_choose_qdir(fs::path const& file, std::vector<fs::path> mounts)
{
    mounts_t sorted;
    for (auto const& m : mounts)
        sorted.push_back(m.string());
    // Sorted as strings, not as paths: /a-b comes before /a/b as a string but after it as a path,
    // and the binary search compares strings.
    std::sort(sorted.begin(), sorted.end());
    return choose(file, lstat_or_throw(file), sorted);
}

fs::path px_choose_qdir_checked(fs::path const& file, struct stat const& file_st)
{
    return choose(file, file_st, *px_get_sorted_mount_points_cached());
}

namespace {

// The home directory of `uid` in the password database (false for none),
// as the last lookup of that uid found it when that was less than a second
// ago: a burst of quarantines reads the database once.
bool home_path(std::uint32_t uid, std::string& home)
{
    // `known` tells an empty slot from uid 0, and `has_home` lets a missing home be remembered
    // too.
    struct last_t
    {
        bool known = false;
        std::uint32_t uid = 0;
        bool has_home = false;
        std::string home;
        std::chrono::steady_clock::time_point at;
    };
    static std::mutex mutex;
    static last_t last;
    auto const now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (last.known && last.uid == uid && now - last.at < std::chrono::seconds(1)) {
            home = last.home;
            return last.has_home;
        }
    }
    std::vector<char> buf(128);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc;
    // Runs without the lock, so a slow database does not hold up callers the slot can answer; the
    // buffer doubles, 128, 256, 512, until the entry fits.
    while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0) {
        // Not kept: the next file asks again.
        NB_LOG(NB_LOG_DEBUG, "Quarantine: getpwuid_r: " + std::to_string(uid) + ": " + std::strerror(rc));
        return false;
    }
    bool const has_home = found && pw.pw_dir;
    if (!has_home)
        NB_LOG(NB_LOG_DEBUG, "Quarantine: " + std::to_string(uid) + ": no home directory");
    home = has_home ? pw.pw_dir : "";
    std::lock_guard<std::mutex> lock(mutex);
    last = last_t{true, uid, has_home, home, now};
    return has_home;
}

} // namespace

void px_get_home_dir_stat(std::uint32_t uid, struct stat& st)
{
    std::memset(&st, 0, sizeof st);
    std::string dir;
    if (!home_path(uid, dir))
        return;
    struct stat home;
    if (::stat(dir.c_str(), &home) != 0) {
        NB_LOG(NB_LOG_DEBUG, std::string("Quarantine: stat: ") + std::strerror(errno) + ": " + nb_log_quoted(dir));
        return;
    }
    // A service account whose home is a directory of root's, such as /, gets no home here.
    if (!S_ISDIR(home.st_mode) || home.st_uid != uid) {
        NB_LOG(NB_LOG_DEBUG, "Quarantine: " + std::to_string(uid) + ": invalid home directory");
        return;
    }
    st = home;
}
