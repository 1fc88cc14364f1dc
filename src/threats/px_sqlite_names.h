// The names a database file of the daemon is reached by. SQLite writes a
// database through the name it was opened by, and finds its write-ahead log
// and wal-index by name beside it ("<name>-wal", "<name>-shm"); other names
// may lead to the same files (a hard-link copy of var_lib_dir made by cp -al
// or rsync --link-dest, a user's link where fs.protected_hardlinks is off),
// and root may move another file over the name (a backup restored by mv).
// The file layer (px_sqlite_vfs.h) keeps to these rules with the helpers
// here:
//
// - A name is known by the file it led to when the connection opened it
//   (its identity), never by its text alone: a database whose name leads to
//   another file, or to none, is replaced, and its log and index are taken
//   away from their names only while they lead to the files the connection
//   has open.
// - Nothing here follows the last component of a name.
//
// No state; any thread.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

struct px_sqlite_identity_t
{
    dev_t dev = 0;
    ino_t ino = 0;

    bool known() const noexcept { return ino != 0; }
    bool is(struct stat const& st) const noexcept { return known() && st.st_dev == dev && st.st_ino == ino; }
};

// The identity of `name` when it still leads to the file that `inner` (the
// unix VFS's file of it) has open, else unknown.
px_sqlite_identity_t px_sqlite_identify(std::string const& name, sqlite3_file* inner);

// Whether `name` leads to another file than `id`, or to none. While it leads
// to `id`, `links` (when given) gets the file's count of names. A look that
// fails otherwise (no memory, a directory on the way that cannot be read)
// proves nothing: not moved.
bool px_sqlite_name_moved(std::string const& name, px_sqlite_identity_t id, nlink_t* links = nullptr);

// Takes `name` away while it leads to `id`: the name is renamed aside (to
// ".<file name>.gone.<hex>" beside it), and what was taken is removed when it
// is `id`, else put back. Whether `id` lost that name. Something put at the
// name meanwhile keeps the name, and what was taken keeps the name aside,
// said at Warning.
bool px_sqlite_remove_if(std::string const& name, px_sqlite_identity_t id);

// Why nothing more is written into the database `name` (as opened, shown by
// px_sqlite_shown_name): it was replaced at its name while the daemon ran.
std::string px_sqlite_replaced_text(std::string const& name);
