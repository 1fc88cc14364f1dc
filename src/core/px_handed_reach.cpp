#include "core/px_handed_reach.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/exception.hpp>

#include "framework/nb_log_quote.h"
#include "framework/px_owned_dir.h"
#include "framework/px_path_util.h"

namespace fs = boost::filesystem;

namespace {

// What the kernel adds to the name of a directory that was removed.
char const removed_mark[] = " (deleted)";

bool ends_with(std::string const& s, char const* tail)
{
    std::size_t const n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// How often a look is made again when the held directory was renamed while
// it was looked at.
constexpr int max_reach_looks = 4;

px_handed_reach_t look_once(int var_lib, char const* name, std::uint64_t dev, std::uint64_t ino,
                            fs::path const& shown)
{
    px_handed_reach_t reach;
    std::string named;
    struct stat held {};
    if (::fstat(var_lib, &held) != 0 || !px_fd_path(var_lib, named) || named.empty() || named[0] != '/') {
        reach.why_not = "var_lib_dir " + nb_log_quoted(shown.string()) + " cannot be named by the daemon's descriptor"
                        + (named.empty() ? ": " + std::string(std::strerror(errno)) : " (" + named + ")");
        return reach;
    }
    reach.var_lib = named;
    px_fd_t found;
    try {
        found = px_open_owned_dir(reach.var_lib, "var_lib_dir");
    } catch (fs::filesystem_error const& e) {
        // A removed directory keeps its last name, marked as removed.
        if (held.st_nlink == 0 || ends_with(named, removed_mark))
            reach.why_not = "var_lib_dir " + nb_log_quoted(shown.string()) + " was removed";
        else
            reach.why_not = "var_lib_dir " + nb_log_quoted(shown.string()) + " is " + nb_log_quoted(named)
                            + " now, which cannot serve: " + px_owned_dir_problem(e, reach.var_lib);
        return reach;
    }
    struct stat st {};
    if (::fstat(found, &st) != 0 || st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
        reach.why_not = nb_log_quoted(named) + " is another directory than the daemon's var_lib_dir "
                        + nb_log_quoted(shown.string());
        return reach;
    }
    // The name leads across the mount to the places' top, or to whatever
    // took their name.
    if (::fstatat(found, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev || st.st_ino != ino)
        reach.why_not = nb_log_quoted((reach.var_lib / name).string())
                        + " is not the daemon's handed places any more (taken off or removed)";
    return reach;
}

} // namespace

px_handed_reach_t px_handed_reach(int var_lib, char const* name, std::uint64_t dev, std::uint64_t ino,
                                  fs::path const& shown)
{
    // A directory on the way renamed while the path was followed (renamed
    // and put back at once, say) leaves a name that led nowhere: the look is
    // made again where the kernel names the directory then, a few times,
    // so that a passing rename is no moment without the places.
    px_handed_reach_t reach;
    for (int i = 0; i < max_reach_looks; ++i) {
        reach = look_once(var_lib, name, dev, ino, shown);
        std::string now;
        if (reach.reached() || reach.var_lib.empty() || !px_fd_path(var_lib, now) || now == reach.var_lib.string())
            break;
    }
    return reach;
}
