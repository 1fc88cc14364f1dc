// The record locks of the database files as the file layer takes them
// (px_sqlite_vfs.h): owned by the descriptor that took them (open file
// description locks), not by the process, and when one is refused, the
// naming of what holds it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

// The unix VFS's fcntl: record locks as open file description locks, every
// other command as it is. A lock the kernel refuses is remembered by its
// descriptor (px_refused_lock_fd).
int px_descriptor_fcntl(int fd, int cmd, ...);

// The descriptor of the last lock the kernel refused on this thread, or -1
// when none was since px_forget_refused_lock(): the one SQLite locks the
// file through, whose own locks a question through it does not count.
int px_refused_lock_fd();
void px_forget_refused_lock();

// The lock that stops a write lock of `length` bytes at `start` of `fd`: a
// writer's (an exclusive lock) before a reader's. F_UNLCK when none, else its
// type with l_pid its process (-1 when it is held through a descriptor of its
// own, which names no process).
struct flock px_blocking_lock(int fd, off_t start, off_t length);

// Who holds `lock` on `what` of `file` ("process 1234 holds the write lock
// of /var/lib/x/threats.db-shm"); empty for F_UNLCK.
std::string px_lock_holder_text(struct flock const& lock, std::string const& what, std::string const& file);
// Keeps that text as the calling thread's last refused lock
// (px_sqlite_lock_holder); nothing for F_UNLCK.
void px_note_lock_holder(struct flock const& lock, std::string const& what, std::string const& file);
