/*
 * Opens, creates and lists root's quarantine directories, judging a candidate by its type, owner
 * and mode and not by its name alone. px_create_qdir() keeps the parent open and makes, examines
 * and opens the name relative to that descriptor; a foreign occupant is moved away by
 * rename_aside(), so nothing is deleted. The two listings collect candidate paths from the mount
 * table and the password database and let check_qdir() filter them. A listed path can change
 * before it is used, so px_open_qdir() checks again on the opened directory.
 */
#include "quarantine/px_qdir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include <boost/filesystem/exception.hpp>
#include <boost/thread/lock_guard.hpp>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"
#include "framework/nb_fs_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_user_db.h"
#include "framework/px_mount_table.h"
#include "framework/px_path_util.h"
#include "quarantine/px_file_move.h"
#include "quarantine/px_restore_target.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"

namespace fs = boost::filesystem;

namespace {

// The default argument reads errno at the point of the call. Where other work comes between the
// failure and the throw, the caller saves the value and passes it.
[[noreturn]] void throw_errno(char const* what, fs::path const& path, int err = errno)
{
    throw nb_fs_error(what, path, err);
}

[[noreturn]] void throw_not_root_qdir(char const* what, fs::path const& path)
{
    throw fs::filesystem_error(what, path, px_make_error_code(PX_ERR_MISSED_QUARANTINE_DIR));
}

// 16 hex digits no user can guess ahead.
std::string random_suffix()
{
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // An interrupted or short read goes round again: after a return of 5, got is 5 and the
        // next call asks for the remaining 3 bytes.
        ssize_t const n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            throw_errno("getrandom", fs::path());
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f becomes "3f" and 8 bytes give 16 digits.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Moves whatever occupies the qdir's name out of the way, keeping it. The
// new name ends in a random part, so that a user who may write the parent
// cannot take it ahead; one taken all the same is tried again.
void rename_aside(int parent, fs::path const& qdir)
{
    std::string const name = qdir.filename().string();
    std::string aside;
    boost::system::error_code ec;
    for (int attempt = 0;; ++attempt) {
        aside = name + ".bad-" + std::to_string(static_cast<long long>(std::time(nullptr))) + "-" + random_suffix();
        if (px_rename_noreplace(parent, name, parent, aside, ec))
            break;
        // Only a taken name is worth another try, with a fresh random part. Attempts run from 0 to
        // 64, so the 65th failure throws; any other error throws at once.
        if (!px_name_taken(ec) || attempt >= 64)
            throw fs::filesystem_error("rename", qdir, qdir.parent_path() / aside, ec);
    }
    NB_LOG(NB_LOG_WARNING, "Quarantine: not a quarantine directory, renamed aside: " + nb_log_quoted(qdir)
                               + " to " + nb_log_quoted(qdir.parent_path() / aside));
}

// The name is free, or holds a usable qdir on the parent's own device.
bool keep_existing(int parent, std::string const& name)
{
    // A symbolic link is judged itself, not its target, and a stat that fails gives false. The
    // device comparison turns down a filesystem mounted on the name, since files cannot be renamed
    // into it from the parent's device.
    struct stat pst, st;
    return ::fstat(parent, &pst) == 0 && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
           && px_qdir_acceptable(st) && st.st_dev == pst.st_dev;
}

bool marker_owned_by_root(int rc, struct stat const& st, fs::path const& qdir)
{
    // rc and errno are those of the caller's stat call, so nothing that may change errno can be
    // put between the two. `st` is filled only when rc is 0.
    if (rc == 0)
        return st.st_uid == 0;
    // Saved first, because building the marker's path for the exception allocates memory and may
    // change errno.
    int const err = errno;
    if (err == EPERM || err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP)
        return false;
    throw_errno("stat", qdir / "LORVIK", err);
}

} // namespace

px_fd_t px_open_qdir(fs::path const& qdir, struct stat& st)
{
    px_fd_t fd(nb_retry_eintr([&] { return ::open(qdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd.valid())
        throw_errno("open", qdir);
    // Taken from the descriptor rather than the path, so that the directory examined is the one
    // returned, even if the name is changed meanwhile.
    if (::fstat(fd, &st) != 0)
        throw_errno("fstat", qdir);
    if (!px_qdir_acceptable(st))
        throw_not_root_qdir("px_open_qdir", qdir);
    // Comes after the check, so that a directory turned down is not noted.
    px_note_qdir(st.st_dev, st.st_ino, qdir.string(), fd);
    return fd;
}

void px_create_qdir(fs::path const& qdir)
{
    // The parent may be a directory a user owns (a device boundary below a
    // home): it is reached from "/" one component at a time, never through
    // a link.
    px_restore_target_t at = px_open_restore_target(qdir.string(), nullptr);
    std::string const name = at.name;
    px_fd_t const parent = std::move(at.dir);
    auto const make = [&] { return nb_retry_eintr([&] { return ::mkdirat(parent, name.c_str(), 0700); }); };
    if (make() != 0) {
        if (errno != EEXIST)
            throw_errno("mkdir", qdir);
        if (!keep_existing(parent, name)) {
            rename_aside(parent, qdir);
            // Tried once more only: if the name is taken again after the rename, EEXIST is thrown
            // instead of looping.
            if (make() != 0)
                throw_errno("mkdir", qdir);
        }
    }
    px_fd_t fd(nb_retry_eintr(
        [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd.valid())
        throw_errno("open", qdir);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw_errno("fstat", qdir);
    // mkdirat() gives no descriptor, so the name was looked up a second time and may by then hold
    // another directory; the owner is therefore checked on what was really opened.
    if (st.st_uid != 0)
        throw_not_root_qdir("px_create_qdir", qdir);
    // mkdir's mode passed through the umask.
    if ((st.st_mode & 07777) != 0700 && nb_retry_eintr([&] { return ::fchmod(fd, 0700); }) != 0)
        throw_errno("chmod", qdir);
    // The new name is an entry of the parent, so it is the parent that has to be synced for the
    // name to survive a crash.
    px_fsync_dir(parent, qdir.parent_path());
}

fs::path px_create_qdir_in(fs::path const& base)
{
    fs::path const qdir = base / px_qdir_name;
    px_create_qdir(qdir);
    return qdir;
}

bool px_is_lorvik_qdir(fs::path const& qdir)
{
    struct stat st;
    int const rc = ::lstat((qdir / "LORVIK").c_str(), &st);
    return marker_owned_by_root(rc, st, qdir);
}

bool px_is_lorvik_qdir(int qdir_fd, fs::path const& qdir)
{
    struct stat st;
    // Looked up in the opened directory, so the answer holds for that directory even if its path
    // has been renamed.
    int const rc = ::fstatat(qdir_fd, "LORVIK", &st, AT_SYMLINK_NOFOLLOW);
    return marker_owned_by_root(rc, st, qdir);
}

bool check_qdir(fs::path const& candidate, px_qdir_listing_t listing)
{
    bool const logged = listing == px_qdir_listing_t::logged;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
        // Kept before any logging, which may overwrite errno.
        int const err = errno;
        if (logged && err != ENOENT && err != EACCES && err != ENOTDIR)
            NB_LOG(NB_LOG_WARNING, std::string("check_qdir: lstat: ") + std::strerror(err) + ": "
                                       + nb_log_quoted(candidate));
        return false;
    }
    if (px_qdir_acceptable(st)) {
        if (logged)
            NB_LOG(NB_LOG_DEBUG, "check_qdir: found " + nb_log_quoted(candidate));
        return true;
    }
    if (!logged)
        return false;
    // A directory gets here for its owner or mode: uid 1000 with mode 0755 is logged as "(owner
    // 1000, mode 0755)". Anything else, a link to a directory included, is logged with the text of
    // ENOTDIR.
    if (S_ISDIR(st.st_mode)) {
        std::ostringstream s;
        s << "check_qdir: passed over (owner " << st.st_uid << ", mode 0" << std::oct << (st.st_mode & 07777)
          << "): " << nb_log_quoted(candidate);
        NB_LOG(NB_LOG_WARNING, s.str());
    } else {
        NB_LOG(NB_LOG_WARNING, std::string("check_qdir: ") + std::strerror(ENOTDIR) + ": "
                                   + nb_log_quoted(candidate));
    }
    return false;
}

std::vector<fs::path> px_get_volume_quarantines(px_qdir_listing_t listing)
{
    std::vector<fs::path> out;
    for (auto const& point : px_get_local_mount_points()) {
        if (listing == px_qdir_listing_t::logged)
            NB_LOG(NB_LOG_DEBUG, "px_get_volume_quarantines: check mountpoint " + nb_log_quoted(point));
        fs::path const qdir = point / px_qdir_name;
        if (check_qdir(qdir, listing))
            out.push_back(qdir);
    }
    return out;
}

std::vector<fs::path> px_get_home_quarantines(px_qdir_listing_t listing)
{
    // Accounts often share a home directory; the set has each path examined once and puts the
    // result in path order.
    std::set<fs::path> homes;
    try {
        // getpwent() moves one cursor shared by the whole process and may reuse its storage, so
        // the walk runs under the mutex and each directory is copied before the next call.
        boost::lock_guard<boost::mutex> lock(px_user_db_mutex);
        ::setpwent();
        while (struct passwd const* pw = ::getpwent())
            if (pw->pw_dir && *pw->pw_dir)
                homes.insert(pw->pw_dir);
        ::endpwent();
    } catch (std::exception const& e) {
        ::endpwent();
        // Homes gathered before the exception are kept and still examined below.
        NB_LOG(NB_LOG_WARNING, std::string("px_get_home_quarantines: ") + nb_exception_text(e));
    }
    std::vector<fs::path> out;
    for (auto const& home : homes) {
        if (listing == px_qdir_listing_t::logged)
            NB_LOG(NB_LOG_DEBUG, "px_get_home_quarantines: check homedir: " + nb_log_quoted(home));
        fs::path const qdir = home / px_qdir_name;
        if (check_qdir(qdir, listing))
            out.push_back(qdir);
    }
    return out;
}
