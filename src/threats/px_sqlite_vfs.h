// The file layer under both databases of the daemon: the VFS every
// connection opens through, and what it knows of the locks of the files.
#pragma once

#include <string>

// The name of the VFS that every connection of the daemon opens through.
// Null when it could not be registered.
char const* px_sqlite_vfs();

// What held the lock that a database connection of the calling thread was
// last refused ("process 1234 holds the write lock of threats.db-shm"), or
// empty when no refusal was seen or its holder is unknown. Cleared by
// px_sqlite_forget_lock_holder().
std::string px_sqlite_lock_holder();
void px_sqlite_forget_lock_holder();
