/*
 * Keeps one entry for each database file being written, with its descriptor and the lock that
 * marks it. hold adds an entry after looking for other daemons, and follow brings the entries back
 * in line with whatever directory is at the path now. Both get that directory from current_guard
 * and fall back to unnamed_mark when no named mark can be had. An entry remembers the directory
 * its mark was made in, so the old name can still be removed after guard_ has moved on to another
 * one.
 */
#include "core/px_writers_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/px_writers_guard.h"

namespace {

bool same_marks_inode(struct stat const& a, struct stat const& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` leads to the directory held as `fd`, still the daemon's
// alone.
bool at_path(std::string const& path, int fd)
{
    struct stat held, now;
    // lstat does not follow a link, so a link put at the path counts as a different thing even
    // when it leads to the same directory. A changed mode or owner also gives false, which sends
    // current_guard on to open the directory again.
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && same_marks_inode(held, now)
           && S_ISDIR(now.st_mode) && now.st_uid == ::geteuid() && (now.st_mode & 07777) == 0700;
}

}  // namespace

px_writers_marks_t::px_writers_marks_t(std::string guard_dir, std::shared_ptr<px_fd_t const> var_lib_dir)
    : guard_dir_(std::move(guard_dir)), var_lib_dir_(std::move(var_lib_dir))
{
}

px_writers_marks_t::~px_writers_marks_t()
{
    for (auto& w : writers_)
        drop_name(w);
    // The entries go before the sweep, since the sweep leaves alone what is still held. It runs
    // only when the path still leads to the directory in use.
    writers_.clear();
    if (guard_ && at_path(guard_dir_, *guard_))
        px_sweep_writers_marks(*guard_);
}

std::shared_ptr<px_fd_t const> px_writers_marks_t::current_guard(std::string& why)
{
    if (guard_ && at_path(guard_dir_, *guard_))
        return guard_;
    px_fd_t fd = px_open_writers_guard(guard_dir_, true, why);
    // guard_ is left as it was, so the directory used so far can be recognised if it comes back.
    if (!fd.valid())
        return nullptr;
    // follow compares directories by pointer. Returning the existing guard_ for the same inode
    // keeps that comparison true; a new descriptor for it would have every mark taken again for
    // nothing.
    struct stat held, opened;
    // The same directory, its mode put back.
    if (guard_ && ::fstat(*guard_, &held) == 0 && ::fstat(fd, &opened) == 0 && same_marks_inode(held, opened))
        return guard_;
    guard_ = std::make_shared<px_fd_t const>(std::move(fd));
    px_sweep_writers_marks(*guard_);
    return guard_;
}

void px_writers_marks_t::drop_name(writer_t& w)
{
    // The name is checked first because another file may have been put there since; only this
    // entry's own mark may be unlinked.
    if (w.mark_dir && w.mark.at_name(*w.mark_dir))
        ::unlinkat(*w.mark_dir, w.mark.name().c_str(), 0);
}

// Makes a file that never has a name, locks all of it and writes the pid and tag that tag_in
// reads. The mode is set to exactly 0600 and the lock belongs to the open file description because
// px_writers_mark_holder looks for just that. On failure at any step the descriptor is closed,
// which ends the lock with it.
px_fd_t px_writers_marks_t::unnamed_mark(std::string const& name) const
{
    px_fd_t fd(::openat(*var_lib_dir_, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    std::string const text = std::to_string(::getpid()) + "\n" + name + "\n";
    if (!fd.valid() || ::fchmod(fd, 0600) != 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0
        || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return px_fd_t();
    return fd;
}

px_var_lib_lock_t::result_t px_writers_marks_t::hold(px_fd_t db, pid_t& holder, std::string& what)
{
    using result_t = px_var_lib_lock_t::result_t;
    holder = 0;
    what.clear();
    struct stat st;
    if (::fstat(db, &st) != 0) {
        what = std::string("the database file cannot be looked at: ") + std::strerror(errno);
        return result_t::failed;
    }
    // Matched by device and inode, so a second name for the same file finds the entry made for the
    // first.
    for (auto const& w : writers_)
        if (w.dev == st.st_dev && w.ino == st.st_ino)
            return result_t::taken;
    std::string const name = px_writers_mark_name(st.st_dev, st.st_ino);
    auto const elsewhere = [&] {
        holder = px_writers_mark_holder({name});
        if (holder > 0)
            what = "process " + std::to_string(holder) + " holds a writers' mark of the file";
        return holder > 0;
    };
    // Another daemon's mark, wherever it is kept.
    if (elsewhere())
        return result_t::held_elsewhere;
    // From here the entry owns the descriptor, so each early return below closes it, and an
    // unnamed mark along with it.
    writer_t w{std::move(db), st.st_dev, st.st_ino, px_var_lib_lock_t(name, name), nullptr, px_fd_t()};
    std::string why;
    if (auto const guard = current_guard(why)) {
        switch (w.mark.take(*guard, guard_dir_, why)) {
        case result_t::taken:
            w.mark_dir = guard;
            break;
        case result_t::held_elsewhere:
            holder = w.mark.holder();
            what = why;
            return result_t::held_elsewhere;
        default:
            why = "the writers' mark of a database file cannot be taken: " + why;
            break;
        }
    }
    // Holds the reason when no named mark was made and is emptied by a success, so it describes
    // the latest attempt only.
    unmade_ = w.mark.held() ? std::string() : why;
    if (!w.mark.held())
        w.unnamed = unnamed_mark(name);
    // Looked at again now that this daemon's mark is there: of two daemons
    // marking the file at once, the later one finds the other.
    if (elsewhere()) {
        drop_name(w);
        return result_t::held_elsewhere;
    }
    // A daemon of an earlier version marks the file by its writers' lock
    // alone; a reader's shared lock on that byte is no daemon.
    pid_t byte_holder = 0;
    // Only a lock held by another daemon refuses the file; with every other outcome the marks
    // taken above are relied on.
    if (px_take_writers_lock(w.db, byte_holder) == px_writers_lock_t::daemon) {
        drop_name(w);
        holder = byte_holder;
        what = (holder > 0 ? "process " + std::to_string(holder) : std::string("another process"))
               + " holds the writers' lock of the file";
        return result_t::held_elsewhere;
    }
    if (!w.mark.held())
        what = why + (w.unnamed.valid() ? "; the file is marked without a name instead, which other daemons find "
                                          "among this daemon's open files"
                                        : "; nor can it be marked without a name in var_lib_dir");
    writers_.push_back(std::move(w));
    return result_t::taken;
}

bool px_writers_marks_t::follow(std::string& what)
{
    using result_t = px_var_lib_lock_t::result_t;
    what.clear();
    // With nothing marked, the directory is neither opened nor made.
    if (writers_.empty())
        return true;
    std::string why;
    auto const guard = current_guard(why);
    for (auto& w : writers_) {
        // Both tests are needed: the directory may have been replaced, or the mark renamed within
        // the same one.
        if (guard && w.mark_dir == guard && w.mark.at_name(*guard))
            continue;
        if (!guard) {
            // What is held stays where it is, found among this daemon's
            // open files.
            if (!w.mark.held() && !w.unnamed.valid())
                w.unnamed = unnamed_mark(w.mark.name());
            continue;
        }
        // The new mark is taken in a separate object while the old one is still held, so the file
        // is at no moment without a mark.
        px_var_lib_lock_t again(w.mark.name(), w.mark.name());
        std::string said;
        switch (again.take(*guard, guard_dir_, said)) {
        case result_t::taken:
            // Must come before the two assignments below, since it uses the old mark and the old
            // directory to find the name.
            drop_name(w);
            w.mark = std::move(again);
            w.mark_dir = guard;
            w.unnamed.reset();
            break;
        case result_t::held_elsewhere:
            what = said;
            // Leaves at once: the entries after this one are not looked at, and unmade_ keeps its
            // earlier value.
            return false;
        default:
            why = "the writers' mark of a database file cannot be taken: " + said;
            if (!w.mark.held() && !w.unnamed.valid())
                w.unnamed = unnamed_mark(w.mark.name());
            break;
        }
    }
    // Empty when every mark is at its name. When several failed, the last reason is the one
    // reported.
    what = unmade_ = why;
    return true;
}
