/*
 * Decides whether a uid may read a path by walking it name by name from the root and comparing
 * mode bits, without switching identity. The constructor gathers the uid's groups once, and
 * may_read uses them through allows at each step. The walk keeps a queue of names still to
 * resolve, the directory reached and the last object seen; a symbolic link puts its target's names
 * at the front of that queue.
 */
#include "flow/px_proxy_access.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace {

// Symbolic links followed in one lookup before it gives up, as the kernel.
constexpr int max_links = 40;

boost::system::error_code errno_code(int err)
{
    return boost::system::error_code(err, boost::system::system_category());
}

// Empty parts and "." are dropped, so "/a//./b" gives a and b. ".." is kept, because its meaning
// depends on the links resolved before it.
void split_into(std::string const& path, std::deque<std::string>& parts, bool front)
{
    std::vector<std::string> found;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type const end = path.find('/', start);
        std::string const part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty() && part != ".")
            found.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (front)
        parts.insert(parts.begin(), found.begin(), found.end());
    else
        parts.insert(parts.end(), found.begin(), found.end());
}

// "/a/b" gives "/a"; "/a" and "/" both give "/", so ".." never climbs above the root.
std::string parent_of(std::string const& dir)
{
    std::string::size_type const slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

} // namespace

px_proxy_reader_t::px_proxy_reader_t(std::uint32_t uid)
    : uid_(uid)
{
    if (uid == 0)
        return;
    long const size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // ERANGE means the buffer was too small for the entry, so it is doubled and the call repeated.
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!found)
        return;
    groups_.insert(found->pw_gid);
    std::vector<gid_t> gids(64);
    int count = static_cast<int>(gids.size());
    // On failure `count` holds the number needed: with 100 groups the first call fails at 64 and
    // the second runs with 100.
    while (::getgrouplist(found->pw_name, found->pw_gid, gids.data(), &count) < 0) {
        gids.resize(static_cast<std::size_t>(count) > gids.size() ? static_cast<std::size_t>(count)
                                                                  : gids.size() * 2);
        count = static_cast<int>(gids.size());
    }
    groups_.insert(gids.begin(), gids.begin() + count);
}

// `bits` comes in the position of the other class and is shifted for owner and group. An owner
// facing mode 0047 is refused read, although group and other have it.
bool px_proxy_reader_t::allows(struct stat const& st, unsigned int bits) const
{
    if (uid_ == 0)
        return true;
    unsigned int const mode = st.st_mode & 0777;
    if (st.st_uid == uid_)
        return (mode & (bits << 6)) == (bits << 6);
    if (groups_.count(st.st_gid) != 0)
        return (mode & (bits << 3)) == (bits << 3);
    return (mode & bits) == bits;
}

boost::system::error_code px_proxy_reader_t::may_read(std::string const& path) const
{
    if (uid_ == 0)
        return {};
    unsigned int const read_bit = 04;
    unsigned int const search_bit = 01;

    std::deque<std::string> parts;
    split_into(path, parts, false);
    std::string dir = "/";
    struct stat dir_st;
    if (::stat("/", &dir_st) != 0)
        return errno_code(errno);
    // For the path "/" the loop never runs, and the root itself is judged.
    struct stat object_st = dir_st;
    int links = 0;
    while (!parts.empty()) {
        std::string const name = parts.front();
        parts.pop_front();
        if (!allows(dir_st, search_bit))
            return errno_code(EACCES);
        if (name == "..") {
            // `dir` holds resolved names without links, so cutting its last name gives the real
            // parent.
            dir = parent_of(dir);
            if (::lstat(dir.c_str(), &dir_st) != 0)
                return errno_code(errno);
            object_st = dir_st;
            continue;
        }
        std::string const candidate = dir == "/" ? "/" + name : dir + "/" + name;
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0)
            return errno_code(errno);
        if (S_ISLNK(st.st_mode)) {
            // The 40th link is still followed and the 41st gives ELOOP, which also ends link
            // cycles.
            if (++links > max_links)
                return errno_code(ELOOP);
            // Some file systems, such as procfs, report size 0 for a link, hence the PATH_MAX
            // fallback.
            std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
            ssize_t const n = ::readlink(candidate.c_str(), target.data(), target.size());
            if (n < 0)
                return errno_code(errno);
            std::string const text(target.data(), static_cast<std::size_t>(n));
            split_into(text, parts, true);
            // A relative target goes on from the directory holding the link; an absolute one
            // restarts at the root.
            if (!text.empty() && text[0] == '/') {
                dir = "/";
                if (::stat("/", &dir_st) != 0)
                    return errno_code(errno);
            }
            // A link to "/" may leave no names to resolve, so the directory reached becomes the
            // object.
            object_st = dir_st;
            continue;
        }
        if (!parts.empty() && !S_ISDIR(st.st_mode))
            return errno_code(ENOTDIR);
        object_st = st;
        if (S_ISDIR(st.st_mode)) {
            dir = candidate;
            dir_st = st;
        }
    }
    return allows(object_st, read_bit) ? boost::system::error_code() : errno_code(EACCES);
}
