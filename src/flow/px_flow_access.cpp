// Read access of a flow's user to an event's file.
//
// Provisional: the kernel's first-match rule on owner, group and other for
// the file and for search on every directory above its canonical parent,
// with the user's groups from the user database.
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flow/px_flow.h"

namespace {

std::vector<gid_t> groups_of(std::uint32_t uid)
{
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return {found->pw_gid};
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// `bits` of the class that applies: 4 read, 1 search.
bool grants(struct stat const& st, std::uint32_t uid, std::vector<gid_t> const& groups, unsigned bits)
{
    unsigned mode = st.st_mode;
    if (st.st_uid == uid)
        mode >>= 6;
    else if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
        mode >>= 3;
    return (mode & bits) == bits;
}

} // namespace

bool px_flow_user_may_read(std::uint32_t uid, std::string const& path, struct stat const& st)
{
    if (uid == 0)
        return true;
    std::vector<gid_t> const groups = groups_of(uid);
    if (!grants(st, uid, groups, 4))
        return false;
    std::string::size_type const slash = path.rfind('/');
    std::string const parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (!::realpath(parent.c_str(), resolved))
        return false;
    std::string const canonical(resolved);
    std::string::size_type end = 0;
    do {
        end = canonical.find('/', end + 1);
        std::string const dir = end == std::string::npos ? canonical : canonical.substr(0, end == 0 ? 1 : end);
        struct stat dst;
        if (::stat(dir.c_str(), &dst) != 0 || !grants(dst, uid, groups, 1))
            return false;
    } while (end != std::string::npos);
    struct stat root;
    return ::stat("/", &root) == 0 && grants(root, uid, groups, 1);
}
