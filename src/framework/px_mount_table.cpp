/*
 * Reads the kernel's mount tables under /proc as text and answers from them: mount points, all or
 * filtered by device, full mountinfo entries, and the mount id behind a descriptor. The two cached
 * functions share with_table, which asks the kernel whether the table changed and reads it again
 * only if so or if no good copy is held. Where no change signal can be had, it reads the table on
 * each call.
 */
#include "framework/px_mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "framework/px_path_util.h"

namespace fs = boost::filesystem;

std::vector<fs::path> px_get_mount_points(std::function<bool(std::string const&)> const& device_filter)
{
    std::istringstream table(px_read_file("/proc/mounts"));
    std::vector<fs::path> out;
    std::string device, point, type, options, dump, pass;
    while (table >> device >> point >> type >> options >> dump >> pass) {
        if (device_filter && !device_filter(device))
            continue;
        // Unescaped after the split into words: "/mnt/my\040disk" must count as one word before it
        // becomes "/mnt/my disk".
        out.emplace_back(px_unescape_octal(point));
    }
    return out;
}

namespace {

struct table_t
{
    std::vector<fs::path> points;
    // Shared and const, so a caller may go on using its list after a later read has put a new one
    // here.
    std::shared_ptr<std::vector<std::string> const> sorted;
};

table_t read_table()
{
    table_t table;
    table.points = px_get_mount_points();
    auto sorted = std::make_shared<std::vector<std::string>>();
    for (auto const& p : table.points)
        sorted->push_back(p.string());
    std::sort(sorted->begin(), sorted->end());
    table.sorted = std::move(sorted);
    return table;
}

// The table as last read, read again when the kernel signalled a change.
// Never destroyed: a worker abandoned at shutdown (the quarantine's start-up
// pass) may still read it while the process exits.
template <class F>
auto with_table(F use)
{
    struct cached_t
    {
        std::mutex mutex;
        bool read = false;
        table_t table;
    };
    static cached_t* const cached = new cached_t;
    // Kept open for the process's life: poll() on it reports POLLPRI once
    // the table changed after the previous poll (or the opening).
    static int const watch = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    bool& read = cached->read;
    table_t& table = cached->table;
    // The table is a local one in this case, so no lock is needed.
    if (watch < 0)
        return use(read_table());
    std::lock_guard<std::mutex> lock(cached->mutex);
    struct pollfd p {watch, POLLPRI, 0};
    // The zero timeout keeps this from waiting. Any answer but 0, an error included, counts as a
    // change, which costs a read rather than risking a stale table. Polling comes before reading,
    // so a change made during the read is reported by the next poll.
    bool const changed = ::poll(&p, 1, 0) != 0;
    if (changed || !read) {
        read = false;
        table = read_table();  // may throw: read again next time
        read = true;
    }
    // Runs under the lock. The `auto` return type makes the result a value, so no reference into
    // the cached table leaves it.
    return use(table);
}

}  // namespace

std::vector<fs::path> px_get_mount_points_cached()
{
    return with_table([](table_t const& t) { return t.points; });
}

std::shared_ptr<std::vector<std::string> const> px_get_sorted_mount_points_cached()
{
    return with_table([](table_t const& t) { return t.sorted; });
}

bool px_is_network_device(std::string const& device)
{
    if (device.compare(0, 2, "//") == 0)
        return true;
    std::string::size_type const colon = device.find(':');
    // The colon needs a character before it and must precede the first slash. "host:/export" has
    // them at 4 and 5 and is a network device; "/dev/x:1" has its slash at 0 and is not. With no
    // slash at all, find gives npos, which is above any colon's position, so "host:share" counts
    // as well.
    return colon != std::string::npos && colon > 0 && device.find('/') > colon;
}

std::vector<fs::path> px_get_local_mount_points()
{
    return px_get_mount_points([](std::string const& d) { return !px_is_network_device(d); });
}

std::vector<px_mount_entry_t> px_get_mount_entries()
{
    std::istringstream table(px_read_file("/proc/self/mountinfo"));
    std::vector<px_mount_entry_t> out;
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root point options [optional...] - type source super-options
        std::istringstream fields(line);
        px_mount_entry_t entry;
        std::string parent, root, point, word;
        if (!(fields >> entry.id >> parent >> entry.device >> root >> point))
            continue;
        // The number of optional fields varies, so they are skipped up to the "-" that ends them.
        // A line without it is left out by the next test.
        while (fields >> word && word != "-") {
        }
        if (word != "-" || !(fields >> entry.type >> entry.source))
            continue;
        entry.root = px_unescape_octal(root);
        entry.point = px_unescape_octal(point);
        entry.type = px_unescape_octal(entry.type);
        entry.source = px_unescape_octal(entry.source);
        out.push_back(std::move(entry));
    }
    return out;
}

bool px_mount_id_of(int fd, std::uint64_t& id)
{
    struct statx stx {};
    // The empty path with AT_EMPTY_PATH asks about `fd` itself. A kernel that does not know
    // STATX_MNT_ID may still succeed, so the returned mask decides whether the id was filled in.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID)) {
        id = stx.stx_mnt_id;
        return true;
    }
    std::string text;
    try {
        text = px_read_file("/proc/self/fdinfo/" + std::to_string(fd));
    } catch (std::exception const&) {
        // Callers expect errno and not an exception, so any failure to read the entry becomes
        // EBADF.
        errno = EBADF;
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 7, "mnt_id:") != 0)
            continue;
        char* end = nullptr;
        errno = 0;
        unsigned long long const value = std::strtoull(line.c_str() + 7, &end, 10);
        // No digits after the label, or a number out of range, ends the search with ENOTSUP.
        if (errno != 0 || end == line.c_str() + 7)
            break;
        id = value;
        return true;
    }
    errno = ENOTSUP;
    return false;
}
