// The file layer under both databases of the daemon: the VFS every
// connection opens through, and what it knows of the locks of the files.
//
// The database files, their write-ahead logs and wal-indexes are readable by
// every user who can read var_lib_dir, and a read-only descriptor is enough
// to take a shared lock on any byte of them. The VFS is the system's unix
// one with these changes:
//
// - Names: an absolute name is opened as it is written, its links not
//   resolved first, so that a name through a held directory
//   ("/proc/self/fd/<n>/<name>") and the journals made beside it stay in that
//   directory whatever happens to its path.
// - Locks belong to the descriptor that took them (open file description
//   locks, px_sqlite_locks.h), not to the process: a descriptor of the same
//   file opened and closed elsewhere in the daemon (a scan of var_lib_dir, a
//   digest) leaves them held. There is one descriptor per file and per
//   connection, and the wal-index has one descriptor per process, so the
//   daemon's own locks are kept in order by SQLite's own bookkeeping as
//   before.
// - The write, checkpoint and recovery locks of the wal-index are taken only
//   by a writer, that is by the daemon or a process that can write the files;
//   a reader holds them at most shared, to look whether a writer is there.
//   The daemon holds them within the process (px_sqlite_wal_index.h), backed
//   by a shared lock of its own descriptor on their bytes for as long as it
//   holds them: a writer of another process (which needs the byte
//   exclusively) waits for it, readers' shared locks do not stop it, and the
//   daemon's connections still exclude each other. A read mark refused only
//   by other processes' shared locks, on which no reader relies, is granted
//   so too. A lock that another process holds exclusively is still waited
//   for, and who holds it is told (px_sqlite_lock_holder). A read mark a
//   reader relies on is respected only as long as the log's bounds allow
//   (px_sqlite_log.h), and every frame of a log has the room of its page kept
//   in the database file before it is written.
// - The wal-index is written through a mapping, where a write that finds no
//   free block kills the process (SIGBUS) instead of failing. Every region is
//   allocated (fallocate) before it is handed out, and before the daemon
//   writes through the mapping under an exclusive lock, blocks that a
//   snapshot shares are made the file's own by a write through the
//   descriptor: a full file system is a SQLITE_FULL of that step. A write
//   that finds no block all the same goes to a private copy of its page
//   (px_sqlite_shm_fault.h): the file's header is made unusable at once, so
//   no other opener nor the next daemon trusts the file's index, and every
//   writer's lock is kept from other processes until the pages are back
//   (written back at the next writer's lock, and every second from the
//   database workers meanwhile: px_sqlite_write_back_held).
//
// No writer's slot (write, checkpoint, recovery) is taken once another
// daemon holds the process's var_lib_dir, or the daemon let go of it
// (px_var_lib_may_write): that write fails with SQLITE_READONLY, which
// px_sqlite_error says as that reason (px_var_lib_lost_text), EC_NOT_READY.
//
// The names of the files (px_sqlite_names.h):
// - Before each write transaction (the write slot) and after each commit
//   (px_sqlite_after_commit), the database's name is looked at: once it
//   leads to another file, or to none (root moved a restored backup over
//   it, or removed it), the file is replaced for good. No write transaction
//   of it begins any more (SQLITE_READONLY, said as px_sqlite_replaced_text
//   says), the log and the wal-index it has open are taken away from their
//   names (only while those still lead to them), so that the file at the
//   name now opens at the next start without anything of the old one, and
//   the daemon lets go of var_lib_dir (px_var_lib_give_up), which ends it.
//   The old file's checkpoints, which write it and its log through the
//   connection's descriptors, go on: its close empties its log into it.
// - Closing a connection (px_sqlite_let_go) empties its log into the file
//   first, and keeps the log and the wal-index at their names (empty) when
//   another name leads to either: no other name of the log then keeps
//   records a later opener could replay over newer pages, and a hard-link
//   copy of var_lib_dir and the original keep sharing one log and one index,
//   whichever daemon writes the file next, after a crash too. A log that
//   could not be emptied is never removed.
// - While another name leads to the database file itself, every commit is
//   followed by a checkpoint that empties the log, waiting for no one
//   (px_sqlite_after_commit): what was answered done is in the file, not in
//   a log another name cannot see.
#pragma once

#include <sqlite3.h>

#include <string>

// The name of the VFS above, registered at the first call (as the process's
// default, so that every connection of the process keeps to the same locks).
// Null when it could not be registered.
char const* px_sqlite_vfs();

// What held the lock that a database connection of the calling thread was
// last refused ("process 1234 holds the write lock of
// /var/lib/x/threats.db-shm"), or empty when no refusal was seen since
// px_sqlite_forget_lock_holder().
std::string px_sqlite_lock_holder();
void px_sqlite_forget_lock_holder();

// Whether a write of the wal-index of `db` that found no block, since the
// last call, could not make the file's index unusable to other openers (see
// px_sqlite_shm_fault.h): what `db` committed meanwhile could be lost to a
// crash, and is reported as failed.
bool px_sqlite_index_exposed(sqlite3* db);

// Why no write transaction of `db` begins any more: its database was
// replaced at its name (px_sqlite_replaced_text), else empty.
std::string px_sqlite_replaced_text(sqlite3* db);

// After a commit of `db` (no transaction open): the name looked at as
// above; the reason when the file was replaced, else empty, the log
// emptied into the file first when another name leads to it.
std::string px_sqlite_after_commit(sqlite3* db);

// Before `db` is closed: its log emptied into its file (the write lock, the
// checkpoint lock and the readers' marks waited for a second at most), and
// the log and index kept at their names where they have to be (above).
// Nothing for a connection whose files are to be kept as they are
// (px_sqlite_keep_files_on_close) or that has no log.
void px_sqlite_let_go(sqlite3* db) noexcept;

// Whether a wal-index of the process is held: a page of it is the process's
// own copy (px_sqlite_shm_fault.h), and other processes cannot read that
// database until it is written back. Cheap; any thread.
bool px_sqlite_index_held() noexcept;
// Tries the write-back of every held wal-index of the process, as a
// writer's lock does (under every writer's lock of it, kept from other
// processes, its file's header checked), from a database worker, never the
// event loop: true when none is held any more.
bool px_sqlite_write_back_held();
