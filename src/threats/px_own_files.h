// The files the daemon keeps for itself, on which it never cures,
// quarantines or deletes for anyone: the files of its databases (each
// database, its write-ahead log, its wal-index, its rollback journal, the
// numbered files beside them, and the lock that marks their writer) and the files of quarantine directories,
// which their own entry operations restore, delete and cure. Cured, moved or
// deleted, a database file loses the records answered done, and an entry's
// file its entry. They are still scanned and reported as any other file.
//
// A file is told by its identity (dev, ino), whatever the path used to reach
// it (a bind mount, a hard link, a path through links): a database file is
// any name in a database directory that begins with a database's name, and
// the file is one of them when it is the same inode; a file of a quarantine
// directory is an entry's file (scan/px_known_qdirs.h), whatever its name,
// or one whose directory, reached through the path and holding the file
// under its name, is a quarantine directory the daemon knows or a directory
// directly in one. A directory that only bears a quarantine directory's
// name is none. The acts themselves ask again on the descriptors they act
// through (px_quarantine_file_refusal), so that a rename between this check
// and the act changes nothing.
//
// No state; any thread but the event loop (it reads directories).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "framework/px_fd.h"

struct px_own_places_t
{
    // The directories the databases are in (descriptors, O_PATH will do);
    // null entries are skipped.
    std::vector<std::shared_ptr<px_fd_t const>> database_dirs;
    // The beginnings of the databases' names there ("<stem>" of
    // "<stem>.db", "<stem>_3.db-wal", ...).
    std::vector<std::string> stems;
};

// Success when the regular file (`dev`, `ino`) recorded for `path` is none
// of the daemon's own; otherwise the refusal, whose text says why:
// EC_INVALID_OPERATION 61 for a database file, EC_QUARANTINED_FILE 82 for a
// file of a quarantine directory. A path that no longer leads to that file
// is no refusal: the operation itself then finds it gone or changed.
boost::system::error_code px_own_file_refusal(px_own_places_t const& places, std::string const& path,
                                              std::uint64_t dev, std::uint64_t ino);
