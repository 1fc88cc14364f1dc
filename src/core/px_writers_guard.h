// The writers' marks of the host: one daemon at a time writes a database
// file, however each reaches it (the same var_lib_dir, a hard-link copy of
// it, a bind mount, a link) and whatever any user locks.
//
// A daemon marks each database file it writes with a lock file of its own
// (px_var_lib_lock_t) in one directory that every daemon of the host uses,
// px_writers_guard_dir, named after the database file's identity
// ("<st_dev>-<st_ino>" in decimal): taken before anything opens the
// database, and held while the daemon runs. The directory is root's (the
// daemon's uid's), mode 0700, on the run-time file system, so no user can
// open a mark, let alone lock it, and no mark outlives the boot; a mark's
// lock goes with the process that held it, however it ends, so nothing
// stale ever keeps a database from being opened. A daemon that finds the
// mark of a file held by another one opens nothing there until that one has
// ended.
//
// A mark also holds the name it was made for (px_var_lib_lock.h), so that
// it is known for what it is wherever it went: a mark whose directory was
// removed or renamed while its daemon runs, one renamed itself, or one that
// had to be made without a name (px_writers_marks.h) is found among the open
// files of the daemon that holds it (px_writers_mark_holder). Marks that no
// daemon holds any more (a crash's) are swept when a daemon opens the
// directory (px_sweep_writers_marks).
//
// Tests give their daemons a run-time directory of their own (a private
// /run in their mount namespace), never the host's.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

#include "framework/px_fd.h"

// Where every daemon of the host keeps the marks.
extern char const* const px_writers_guard_dir;

// Opens the directory of marks at `path` (px_writers_guard_dir outside
// tests), making it when it is missing and `make`: its parent checked as
// px_open_owned_dir checks a directory on the way, the directory itself a
// directory of the daemon's uid, never a link, its mode put back to 0700
// when it was widened. An invalid descriptor and `what` (the directory and
// what is wrong) when it cannot be used; with `make` false, a missing
// directory is an invalid descriptor with `what` empty.
px_fd_t px_open_writers_guard(std::string const& path, bool make, std::string& what);

// The name of the mark of the file (`dev`, `ino`) in the directory.
std::string px_writers_mark_name(dev_t dev, ino_t ino);

// Whether a live process holds the mark of the file (`dev`, `ino`) in the
// directory held as `guard` (a write lock on it). Opens the mark read-only,
// never a FIFO or device, and locks nothing.
bool px_writers_mark_held(int guard, dev_t dev, ino_t ino);

// Whether `name` is a mark's name ("<st_dev>-<st_ino>") or the temporary of
// one (px_var_lib_lock.h: "." <mark> "." and 16 hex digits).
bool px_is_writers_mark_name(std::string const& name);

// A process other than this one that holds a writers' mark of one of the
// files named by `marks` (their mark names), wherever the mark is now: a
// regular file of the daemon's uid, mode 0600, that a process of the
// daemon's uid holds open with a write lock of its open file description on
// all of it, and that holds one of those names on the line after the pid.
// 0 when none is found (nor can be: a /proc that shows no other process).
// Looks through the open files of every process of the daemon's uid, by
// what /proc says of their locks first: only a file held so is looked at.
// A worker's call, never the event loop's.
pid_t px_writers_mark_holder(std::set<std::string> const& marks);

// Removes from the directory of marks held as `guard` every mark, and
// every temporary of one, that no process holds: only regular files of the
// daemon's uid, each opened by its name without following a link, locked
// (so that nobody takes it meanwhile) and removed while its name still
// leads to it. A daemon that takes a mark at a name checks it again once it
// holds the lock, so it never keeps one removed under it.
void px_sweep_writers_marks(int guard);
