/*
 * Answers permission questions for one user from a set of group ids gathered at construction and
 * the owner, group and mode of a file. The single-file tests all come down to one bit test that
 * picks the class. The path tests stat each directory above the target and ask for search on it,
 * so they reflect the file system at the time of the call, while the groups stay as first read.
 */
#include "framework/px_user_access.h"

#include <grp.h>
#include <pwd.h>
#include <string.h>

#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/thread/lock_guard.hpp>

#include "framework/px_path_util.h"

namespace fs = boost::filesystem;

namespace {

// Ends the group database pass on every way out.
struct group_pass_t
{
    group_pass_t() { ::setgrent(); }
    ~group_pass_t() { ::endgrent(); }
    group_pass_t(group_pass_t const&) = delete;
    group_pass_t& operator=(group_pass_t const&) = delete;
};

} // namespace

px_user_access_t::px_user_access_t(std::uint32_t uid)
    : uid_(uid)
{
    if (uid == 0)
        return;
    // getpwuid and getgrent use storage and a read position shared by the whole process, so the
    // lock is held until the pass ends.
    boost::lock_guard<boost::mutex> lock(px_user_db_mutex);
    struct passwd const* pw = ::getpwuid(uid);
    if (!pw)
        return;
    // Added on its own because a group's member list need not name the users who have it as their
    // primary group.
    groups_.insert(pw->pw_gid);
    std::string const name = pw->pw_name;
    group_pass_t pass;
    while (struct group const* gr = ::getgrent()) {
        for (char** member = gr->gr_mem; member && *member; ++member) {
            if (name == *member) {
                groups_.insert(gr->gr_gid);
                break;
            }
        }
    }
}

px_user_access_t::px_user_access_t(std::uint32_t uid, std::set<std::uint32_t> groups)
    : uid_(uid)
    , groups_(uid == 0 ? std::set<std::uint32_t>() : std::move(groups))
{
}

bool px_user_access_t::allows(std::uint32_t owner, std::uint32_t group, std::uint32_t mode,
                              std::uint32_t bits) const noexcept
{
    if (uid_ == 0)
        return true;
    if (uid_ == owner)
        return (mode & bits) != 0;
    // 0400 >> 3 is 0040, the group's read bit. With mode 0604 a member gets 0604 & 0040 = 0 and is
    // denied, although others may read.
    if (groups_.count(group))
        return (mode & (bits >> 3)) != 0;
    return (mode & (bits >> 6)) != 0;
}

bool px_user_access_t::can_read(std::uint32_t owner, std::uint32_t group,
                                std::uint32_t mode) const noexcept
{
    return allows(owner, group, mode, S_IRUSR);
}

bool px_user_access_t::can_write(std::uint32_t owner, std::uint32_t group,
                                 std::uint32_t mode) const noexcept
{
    return allows(owner, group, mode, S_IWUSR);
}

bool px_user_access_t::can_search(std::uint32_t owner, std::uint32_t group,
                                  std::uint32_t mode) const noexcept
{
    return allows(owner, group, mode, S_IXUSR);
}

bool px_user_access_t::can_list(struct stat const& st) const noexcept
{
    return can_read(st.st_uid, st.st_gid, st.st_mode) && can_search(st.st_uid, st.st_gid, st.st_mode);
}

bool px_user_access_t::prefixes_searchable(fs::path const& path) const
{
    std::string const& text = path.string();
    std::string::size_type end = text.find('/');
    if (end != 0)
        return false; // not absolute
    // For "/a//b" this tests "/" and "/a//" but not "b"; for "/a/" it tests "/" alone. The
    // separator kept at the end makes stat follow a link to its directory.
    while (end != std::string::npos) {
        // The prefix up to and including this separator names a directory.
        std::string const prefix = text.substr(0, end + 1);
        std::string::size_type const next = text.find('/', end + 1);
        if (next == std::string::npos && end + 1 == text.size())
            break; // a trailing separator: the last prefix is the path itself
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)
            || !can_search(st.st_uid, st.st_gid, st.st_mode))
            return false;
        // Runs of separators add nothing.
        end = next;
        while (end != std::string::npos && end + 1 < text.size() && text[end + 1] == '/')
            ++end;
    }
    return true;
}

bool px_user_access_t::can_reach_canonical(fs::path const& canonical) const
{
    return uid_ == 0 || prefixes_searchable(canonical);
}

bool px_user_access_t::can_reach(fs::path const& path) const
{
    if (uid_ == 0)
        return true;
    // Both passes are needed. If "/l" links to "/x/y", the written "/l/f" tests "/" and "/x/y" but
    // not "/x", which only the canonical form shows; that form in turn loses directories left
    // again by "..".
    if (!prefixes_searchable(path))
        return false;
    try {
        return prefixes_searchable(px_canonical(path));
    } catch (fs::filesystem_error const&) {
        // A path that cannot be resolved, as with too many links, counts as out of reach.
        return false;
    }
}
