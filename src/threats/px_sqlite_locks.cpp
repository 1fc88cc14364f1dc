/*
 * Takes record locks as open file description locks and puts into words who holds one that was
 * refused. px_descriptor_fcntl notes the refused descriptor, px_blocking_lock asks the kernel what
 * stands in the way, and px_note_lock_holder keeps the answer as text. Both notes are per thread,
 * so they must be read on the thread that met the refusal.
 */
#include "threats/px_sqlite_locks.h"

#include <cerrno>
#include <cstdarg>
#include <sstream>

#include "threats/px_sqlite.h"
#include "threats/px_sqlite_vfs.h"

namespace {

thread_local std::string lock_holder;
thread_local int refused_fd = -1;

// A lock of another open file description that stops a lock of `type` of
// `length` bytes at `start` of `fd`: F_UNLCK when none.
struct flock conflicting_lock(int fd, short type, off_t start, off_t length)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    // A question that fails counts as no conflict, so callers see F_UNLCK and name no holder.
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0)
        lock.l_type = F_UNLCK;
    return lock;
}

}  // namespace

int px_descriptor_fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    int result;
    switch (cmd) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW: {
        auto* const lock = va_arg(args, struct flock*);
        struct flock own = *lock;
        own.l_pid = 0;  // required of open file description locks
        int const ofd_cmd = cmd == F_GETLK ? F_OFD_GETLK : cmd == F_SETLK ? F_OFD_SETLK : F_OFD_SETLKW;
        result = ::fcntl(fd, ofd_cmd, &own);
        // Only a query writes back to the caller's struct; setting a lock leaves it untouched.
        if (result == 0 && cmd == F_GETLK)
            *lock = own;
        // Other failures, such as EBADF, are not a refusal and leave the earlier note in place.
        if (result != 0 && cmd == F_SETLK && (errno == EAGAIN || errno == EACCES))
            refused_fd = fd;
        break;
    }
    case F_GETFD:
    case F_GETFL:
        result = ::fcntl(fd, cmd);
        break;
    case F_SETFD:
    case F_SETFL:
        result = ::fcntl(fd, cmd, va_arg(args, int));
        break;
    default:
        result = ::fcntl(fd, cmd, va_arg(args, long));
        break;
    }
    va_end(args);
    return result;
}

int px_refused_lock_fd() { return refused_fd; }

void px_forget_refused_lock() { refused_fd = -1; }

struct flock px_blocking_lock(int fd, off_t start, off_t length)
{
    // A read lock conflicts only with a write lock, so this first question finds a writer even
    // while readers hold other bytes of the range.
    struct flock const writer = conflicting_lock(fd, F_RDLCK, start, length);
    if (writer.l_type != F_UNLCK)
        return writer;
    return conflicting_lock(fd, F_WRLCK, start, length);
}

std::string px_lock_holder_text(struct flock const& lock, std::string const& what, std::string const& file)
{
    if (lock.l_type == F_UNLCK)
        return {};
    std::ostringstream s;
    // An open file description lock reports l_pid -1, which falls to the unnamed form.
    if (lock.l_pid > 0)
        s << "process " << lock.l_pid;
    else
        s << "another process";
    s << " holds " << (lock.l_type == F_WRLCK ? "" : "a shared hold on ") << what << " of "
      << px_sqlite_shown_name(file);
    return s.str();
}

void px_note_lock_holder(struct flock const& lock, std::string const& what, std::string const& file)
{
    if (lock.l_type != F_UNLCK)
        lock_holder = px_lock_holder_text(lock, what, file);
}

std::string px_sqlite_lock_holder() { return lock_holder; }

void px_sqlite_forget_lock_holder() { lock_holder.clear(); }
