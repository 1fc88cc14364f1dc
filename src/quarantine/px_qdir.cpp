#include "quarantine/px_qdir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "quarantine/px_path_util.h"
#include "quarantine/px_quarantine_path.h"

// Taken around every walk of the password database.
extern boost::mutex px_user_db_mutex;

namespace fs = boost::filesystem;

namespace {

boost::system::error_code errno_code(int e) { return boost::system::error_code(e, boost::system::system_category()); }

// "//server/share" or "host:/export": a network file system's device.
bool network_device(std::string const& device)
{
    if (device.compare(0, 2, "//") == 0)
        return true;
    auto const colon = device.find(':');
    return colon != std::string::npos && colon > 0 && device.find('/') > colon;
}

}  // namespace

bool px_qdir_acceptable(struct stat const& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700;
}

px_fd_t px_open_qdir(fs::path const& qdir, struct stat& st)
{
    px_fd_t fd(::open(qdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        throw fs::filesystem_error("open", qdir, errno_code(errno));
    if (::fstat(fd, &st) != 0)
        throw fs::filesystem_error("fstat", qdir, errno_code(errno));
    if (!px_qdir_acceptable(st))
        throw fs::filesystem_error("px_open_qdir", qdir,
                                   boost::system::error_code(PX_ERR_MISSED_QUARANTINE_DIR, px_error_category()));
    return fd;
}

bool px_is_lorvik_qdir(fs::path const& qdir)
{
    fs::path const marker = qdir / "LORVIK";
    struct stat st;
    if (::lstat(marker.c_str(), &st) != 0) {
        int const e = errno;
        if (e == EPERM || e == ENOENT || e == EACCES || e == ENOTDIR || e == ELOOP)
            return false;
        throw fs::filesystem_error("stat", marker, errno_code(e));
    }
    return st.st_uid == 0;
}

bool check_qdir(fs::path const& candidate)
{
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
        int const e = errno;
        if (e != ENOENT && e != EACCES && e != ENOTDIR && nb_log_threshold <= NB_LOG_WARNING)
            nb_log(NB_LOG_WARNING, "check_qdir: lstat: " + errno_code(e).message() + ": " + nb_log_quoted(candidate));
        return false;
    }
    if (!px_qdir_acceptable(st)) {
        if (nb_log_threshold <= NB_LOG_WARNING)
            nb_log(NB_LOG_WARNING, "check_qdir: not root's own directory: " + nb_log_quoted(candidate));
        return false;
    }
    if (nb_log_threshold <= NB_LOG_DEBUG)
        nb_log(NB_LOG_DEBUG, "check_qdir: found " + nb_log_quoted(candidate));
    return true;
}

std::vector<fs::path> px_get_volume_quarantines()
{
    std::vector<fs::path> found;
    std::istringstream table(px_read_file("/proc/mounts"));
    std::string device, point, type, options, dump, pass;
    while (table >> device >> point >> type >> options >> dump >> pass) {
        if (network_device(device))
            continue;
        fs::path const mount = px_unescape_octal(point);
        if (nb_log_threshold <= NB_LOG_DEBUG)
            nb_log(NB_LOG_DEBUG, "px_get_volume_quarantines: check mountpoint " + nb_log_quoted(mount));
        if (check_qdir(mount / px_qdir_name))
            found.push_back(mount / px_qdir_name);
    }
    return found;
}

std::vector<fs::path> px_get_home_quarantines()
{
    std::set<fs::path> homes;
    {
        boost::lock_guard<boost::mutex> lock(px_user_db_mutex);
        ::setpwent();
        while (struct passwd const* pw = ::getpwent())
            if (pw->pw_dir && *pw->pw_dir)
                homes.insert(pw->pw_dir);
        ::endpwent();
    }
    std::vector<fs::path> found;
    for (auto const& home : homes) {
        if (nb_log_threshold <= NB_LOG_DEBUG)
            nb_log(NB_LOG_DEBUG, "px_get_home_quarantines: check homedir: " + nb_log_quoted(home));
        if (check_qdir(home / px_qdir_name))
            found.push_back(home / px_qdir_name);
    }
    return found;
}
