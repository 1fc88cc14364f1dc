/*
 * Small helpers for paths, descriptors and short files, largely independent of each other:
 * resolving links, testing how a path is written, reading a whole file, decoding escapes, syncing
 * and listing directories, making random hex text. They differ in how they report failure, which a
 * caller has to know. Those that use nb_fs_error throw, px_fd_path returns false with errno set,
 * and px_random_hex and px_dir_names give an empty result.
 */
#include "framework/px_path_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "framework/nb_fs_error.h"
#include "framework/px_fd.h"

namespace fs = boost::filesystem;

namespace {

int const max_link_expansions = 128;

// The target of the link at `path`.
std::string read_link(std::string const& path, std::size_t size_hint)
{
    // The hint is lstat's size, which is 0 for many links in /proc, hence the minimum of 256. The
    // extra byte lets a target of exactly the hinted length be seen as complete.
    std::vector<char> buf(size_hint + 1 > 256 ? size_hint + 1 : 256);
    for (;;) {
        ssize_t const n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0)
            throw nb_fs_error("px_canonical", path, errno);
        // A result that fills the buffer may have been cut, so it is read again with twice the
        // room.
        if (static_cast<std::size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// Puts the elements of `p` (without its root) in front of `pending`.
void push_front_elements(fs::path const& p, std::deque<std::string>& pending)
{
    std::vector<std::string> parts;
    for (auto const& e : p.relative_path())
        parts.push_back(e.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

} // namespace

bool px_fd_path(int fd, std::string& path)
{
    char text[4096];
    std::string const link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t const n = ::readlink(link.c_str(), text, sizeof text);
    // A filled buffer may hold a cut path, so it is refused with ENAMETOOLONG, as an empty result
    // is; a negative result keeps readlink's errno.
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof text) {
        if (n >= 0)
            errno = ENAMETOOLONG;
        return false;
    }
    path.assign(text, static_cast<std::size_t>(n));
    return true;
}

int px_hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// `result` holds the resolved path so far, and `pending` the parts still to add. If /a/l links to
// "../b", then "/a/l/c" reaches "/a", replaces "l" by "..", "b" in front of "c", and goes on
// through "/" and "/b" to "/b/c".
fs::path px_canonical(fs::path const& path)
{
    fs::path const absolute = path.has_root_directory() ? path : fs::current_path() / path;
    std::deque<std::string> pending;
    push_front_elements(absolute, pending);

    std::string result = "/";
    int expansions = 0;
    while (!pending.empty()) {
        std::string const part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            std::string::size_type const slash = result.rfind('/');
            // Cutting the text gives the real parent because `result` contains no links. "/a/b"
            // becomes "/a"; for "/a" and "/" the slash is at 0 and is kept.
            result.erase(slash == 0 ? 1 : slash);
            continue;
        }
        std::string candidate = result.size() == 1 ? result + part : result + "/" + part;
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0) {
            // A missing part is taken as written.
            if (errno != ENOENT && errno != ENOTDIR)
                throw nb_fs_error("px_canonical", candidate, errno);
        } else if (S_ISLNK(st.st_mode)) {
            // Counted over the whole call, so a circle of links ends with EMLINK at the 129th
            // expansion.
            if (++expansions > max_link_expansions)
                throw nb_fs_error("px_canonical", path, EMLINK);
            fs::path const target = read_link(candidate, static_cast<std::size_t>(st.st_size));
            // A relative target needs no change here: `result` is still the directory that holds
            // the link, as the link's own name was not added.
            if (target.has_root_directory())
                result = "/";
            push_front_elements(target, pending);
            continue;
        }
        result = std::move(candidate);
    }
    return result;
}

bool px_plain_path(std::string const& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    // Running up to and including size() makes a trailing slash show as an empty last part, so
    // "/a/" fails as "/a//b" does. "/" alone passes, thanks to the size test, and a name such as
    // "..." is an ordinary part.
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::size_t const n = end - at;
        if (n == 0 ? path.size() > 1 : (n == 1 && path[at] == '.') || (n == 2 && path.compare(at, 2, "..") == 0))
            return false;
        at = end + 1;
    }
    return true;
}

std::string px_read_file(fs::path const& path)
{
    px_fd_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw nb_fs_error("open", path, errno);
    std::string text;
    char buf[256];
    // Reads up to the end of the file rather than trusting its size, since files in /proc report
    // 0.
    for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw nb_fs_error("read", path, errno);
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::string px_unescape_octal(std::string const& s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "\040" gives 4 << 3 = 32, a space. A backslash without three octal digits after it is
        // copied as it stands. Decoded output is not looked at again, so "\134040" gives the text
        // "\040".
        if (s[i] == '\\' && i + 3 < s.size() && is_octal(s[i + 1]) && is_octal(s[i + 2])
            && is_octal(s[i + 3])) {
            out += static_cast<char>(
                ((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string px_unescape_hex(std::string const& s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // "\x2d" gives (2 << 4) | 13 = 45, a "-"; an incomplete escape is copied unchanged.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && px_hex_digit_value(s[i + 2]) >= 0
            && px_hex_digit_value(s[i + 3]) >= 0) {
            out += static_cast<char>((px_hex_digit_value(s[i + 2]) << 4) | px_hex_digit_value(s[i + 3]));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

void px_fsync_dir(int dir_fd, fs::path const& dir)
{
    // Syncing the directory stores its entries, such as a name just created or renamed, which
    // syncing the file alone need not do.
    while (::fsync(dir_fd) != 0)
        if (errno != EINTR)
            throw nb_fs_error("fsync", dir, errno);
}

std::string px_random_hex(std::size_t bytes)
{
    std::vector<unsigned char> data(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t const n = ::getrandom(data.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // The empty string means failure, though a request for 0 bytes gives it too. Callers
        // should test for it before using the text as a name.
        if (n <= 0)
            return {};
        got += static_cast<std::size_t>(n);
    }
    std::string text(2 * bytes, '0');
    // Two digits and the terminating null that snprintf writes.
    char pair[3];
    for (std::size_t i = 0; i < bytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        text[2 * i] = pair[0];
        text[2 * i + 1] = pair[1];
    }
    return text;
}

std::vector<std::string> px_dir_names(int dir)
{
    std::vector<std::string> names;
    // Opening "." anew gives the listing its own read position and lets `dir` be an O_PATH
    // descriptor. closedir then closes this copy, and the caller's descriptor stays open.
    int const copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return names;
    DIR* const listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    // The list comes in the directory's own order, unsorted. An empty one may mean an empty
    // directory or one that could not be opened.
    while (struct dirent const* e = ::readdir(listing)) {
        std::string const name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(listing);
    return names;
}
