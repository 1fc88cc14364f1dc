/*
 * Opens the directory of marks, builds and recognises mark names, and finds out whether a mark is
 * held. A name or a file's presence proves nothing here: a mark counts as held only while the
 * kernel reports a write lock on it. That is asked either by name in the directory or, for marks
 * that may have moved, through the descriptors listed in /proc. The sweep relies on the same name
 * test, so a change to the name format has to be made in both the builder and the recogniser.
 */
#include "core/px_writers_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "core/px_proc_walk.h"
#include "core/px_unheld_sweep.h"
#include "framework/px_owned_dir.h"
#include "framework/px_path_util.h"

namespace {

// Checks the half-open range [from, to). An empty range is refused, which is what makes "-77" and
// "2049-" fail as mark names.
bool digits(std::string const& text, std::size_t from, std::size_t to)
{
    if (from >= to)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// Splits at the first dash, so "2049-77" passes while "2049-77-1" fails: its second dash lies in
// the part that must be digits.
bool mark_name(std::string const& name)
{
    std::size_t const dash = name.find('-');
    return dash != std::string::npos && digits(name, 0, dash) && digits(name, dash + 1, name.size());
}

bool same_mark_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The tag a mark holds after its pid ("<pid>\n<tag>\n"), empty for none.
std::string tag_in(int fd)
{
    // One byte stays zero and at most 95 are read. For "812\n2049-77\n" the newlines are at 3 and
    // 11, so the tag is the 7 characters from 4, "2049-77". A mark whose second newline is not
    // written yet has no tag.
    char text[96] = {};
    ssize_t const n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return {};
    std::string const content(text, static_cast<std::size_t>(n));
    std::size_t const first = content.find('\n');
    std::size_t const second = first == std::string::npos ? first : content.find('\n', first + 1);
    return second == std::string::npos ? std::string() : content.substr(first + 1, second - first - 1);
}

// Whether the descriptor `name` of a process, its fdinfo in `infos`, holds
// an open file description lock for writing on a whole file, as a mark's
// holder does. Read from /proc alone: what the descriptor leads to is not
// looked at (it may be on a file system that hangs).
bool holds_whole_write_lock(int infos, std::string const& name)
{
    px_fd_t const fd(::openat(infos, name.c_str(), O_RDONLY | O_CLOEXEC));
    char text[4096];
    ssize_t const n = fd.valid() ? ::read(fd, text, sizeof text - 1) : -1;
    if (n <= 0)
        return false;
    std::string const info(text, static_cast<std::size_t>(n));
    for (std::size_t at = info.find("lock:"); at != std::string::npos; at = info.find("lock:", at + 1)) {
        std::size_t const end = info.find('\n', at);
        std::string const line = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The three tests ask for a lock of an open file description, for writing, over the range
        // from byte 0 to the end. A lock on a single byte ends in two numbers instead of " 0 EOF"
        // and is passed over.
        if (line.find("OFDLCK") != std::string::npos && line.find(" WRITE ") != std::string::npos
            && line.size() >= 6 && line.compare(line.size() - 6, 6, " 0 EOF") == 0)
            return true;
    }
    return false;
}

// Whether a process holds a write lock on the mark open as `fd`.
bool mark_locked(int fd)
{
    // Start and length stay 0, which means the whole file, and l_pid must be 0 for the F_OFD_
    // commands. Asking for a read lock makes only a write lock conflict. A lock of the description
    // behind `fd` itself never conflicts, so callers pass a freshly opened one; a mark held by
    // this process through another description does count.
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
}

}  // namespace

char const* const px_writers_guard_dir = "/run/com.quelm.pellax.writers";

px_fd_t px_open_writers_guard(std::string const& path, bool make, std::string& what)
{
    what.clear();
    boost::filesystem::path const dir(path);
    auto const refused = [&](std::string const& why) {
        what = "the writers' marks cannot be kept in " + path + ": " + why;
        return px_fd_t();
    };
    // Everything below goes through this descriptor rather than the path, so a rename further up
    // cannot lead the steps to different directories.
    px_fd_t parent;
    try {
        parent = px_open_owned_dir(dir.parent_path(), "the directory of the writers' marks' parent",
                                   px_owned_last_t::on_the_way);
    } catch (boost::filesystem::filesystem_error const& e) {
        return refused(px_owned_dir_problem(e, dir.parent_path()));
    }
    std::string const name = dir.filename().string();
    // A directory that exists already is no error here; whether it can be used is decided by the
    // open and the checks on its owner and mode.
    if (make && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return refused(std::strerror(errno));
    px_fd_t fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT && !make)
            return px_fd_t();
        return refused(errno == ELOOP || errno == ENOTDIR ? "not a directory of its own" : std::strerror(errno));
    }
    // Looked at through the open descriptor, so the owner and mode checked are those of the
    // directory that is returned.
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return refused(std::strerror(errno));
    if (st.st_uid != ::geteuid())
        return refused("owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid "
                       + std::to_string(::geteuid()));
    // All twelve permission bits are compared, so a set-group-ID or sticky bit is removed too, as
    // is a mode that the umask narrowed at creation.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        return refused(std::strerror(errno));
    return fd;
}

std::string px_writers_mark_name(dev_t dev, ino_t ino)
{
    return std::to_string(static_cast<unsigned long long>(dev)) + "-"
           + std::to_string(static_cast<unsigned long long>(ino));
}

bool px_writers_mark_held(int guard, dev_t dev, ino_t ino)
{
    std::string const name = px_writers_mark_name(dev, ino);
    struct stat st;
    // The type is looked at before the open, so that a FIFO or device is not opened at all. The
    // name may change in between, which is why the open refuses links and does not block. Each
    // failure on the way reads as "not held".
    if (::fstatat(guard, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    px_fd_t const fd(::openat(guard, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    return fd.valid() && mark_locked(fd);
}

bool px_is_writers_mark_name(std::string const& name)
{
    if (mark_name(name))
        return true;
    // "." <mark> "." and 16 lower-case hex digits.
    std::size_t const hex = 16;
    // The length test keeps the indices below in range. In ".2049-77.0123456789abcdef", 25
    // characters, the second dot is at 25 - 16 - 1 = 8 and the mark is the 25 - 16 - 2 = 7
    // characters from 1.
    if (name.size() < hex + 4 || name[0] != '.' || name[name.size() - hex - 1] != '.')
        return false;
    for (std::size_t i = name.size() - hex; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
            return false;
    return mark_name(name.substr(1, name.size() - hex - 2));
}

pid_t px_writers_mark_holder(std::set<std::string> const& marks)
{
    // With no names to look for, the walk through the processes is spared.
    if (marks.empty())
        return 0;
    uid_t const uid = ::geteuid();
    pid_t const self = ::getpid();
    return px_first_process([&](pid_t pid, std::string const& dir) {
        struct stat owner;
        // A process's directory is its effective uid's.
        if (pid == self || ::stat(dir.c_str(), &owner) != 0 || owner.st_uid != uid)
            return false;
        px_fd_t const fds(::open((dir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        px_fd_t const infos(::open((dir + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds.valid() || !infos.valid())
            return false;
        for (auto const& fd_name : px_dir_names(fds)) {
            struct stat st;
            // The order matters: fdinfo is read first, and the descriptor's file is looked at only
            // once a whole write lock was seen. The size limit leaves room for the longest mark: a
            // ten-digit pid, two twenty-digit numbers with a dash and two newlines make 10 + 41 +
            // 2 = 53 bytes.
            if (!holds_whole_write_lock(infos, fd_name) || ::fstatat(fds, fd_name.c_str(), &st, 0) != 0
                || !S_ISREG(st.st_mode) || st.st_uid != uid
                || (st.st_mode & 07777) != 0600 || st.st_size > 64)
                continue;
            // Opening through /proc gives a description of its own, so the holder's lock shows up
            // as a conflict. The process may have closed this number and reused it since the look
            // above, hence the comparison of the two files.
            px_fd_t const file(::openat(fds, fd_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat opened;
            if (file.valid() && ::fstat(file, &opened) == 0 && same_mark_file(st, opened) && mark_locked(file)
                && marks.count(tag_in(file)))
                return true;
        }
        return false;
    });
}

void px_sweep_writers_marks(int guard)
{
    // Emptied first: the moment it is held here, a mark says no file it
    // marks to whoever looks through the processes.
    px_sweep_unheld(guard, px_is_writers_mark_name, true);
}
