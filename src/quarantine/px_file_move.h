// Moves and deletes of files in directories that users may change under
// the daemon: each works relative to an opened parent directory, opens the
// file itself without following a symbolic link, compares its device and
// inode numbers with those the caller recorded, and never replaces an
// existing target.
//
// None of them throws for a failed step: the error is written into `ec`
// (the errno of the failing call in the system category, or EC_FILE_EXISTS
// 27 / EC_FILE_WAS_CHANGED 32 of "qm.Error"), which is left untouched on
// success. Every descriptor opened here is closed before the function
// returns, except those handed to the caller in px_guarded_source_t. No
// state; any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "scan/px_file.h"
#include "scan/px_free_name.h"  // px_rename_noreplace

// A file opened for a guarded move or delete: its parent directory (as the
// path names it, links in the directory part followed), the file itself
// (opened without following a final link, without blocking) and its fstat.
struct px_guarded_source_t
{
    px_fd_t dir;
    px_fd_t file;
    std::string name;  // the last element, relative to `dir`
    struct stat st {};
};

// Opens `path` as a guarded source and checks that it is the regular file
// (`dev`, `ino`); false and `ec` on failure: the system error of the
// directory open, the openat (ELOOP for a symbolic link, ENOENT for a
// missing file) or the fstat, or 32 for another object.
bool px_open_guarded_source(boost::filesystem::path const& path, std::uint64_t dev,
                            std::uint64_t ino, px_guarded_source_t& source,
                            boost::system::error_code& ec);

// Unlinks the name; a directory stays (EISDIR).
void px_delete_file(boost::filesystem::path const& path, boost::system::error_code& ec);

// Moves the regular file (`dev`, `ino`) at `source` to `target_name` in the
// directory `target_dir`: 27 when that name exists (any kind of entry),
// then the errors of px_open_guarded_source, then the rename's.
void px_move_file(boost::filesystem::path const& source, std::uint64_t dev, std::uint64_t ino,
                  int target_dir, std::string const& target_name, boost::system::error_code& ec);

// As above without the identity test: the source is not opened.
void px_move_file(boost::filesystem::path const& source, int target_dir,
                  std::string const& target_name, boost::system::error_code& ec);

// Unlinks the regular file (`dev`, `ino`) at `path` (a hard link of that
// inode counts as that file); the errors of px_open_guarded_source, then
// the unlink's.
void px_delete_threat_file(boost::filesystem::path const& path, std::uint64_t dev,
                           std::uint64_t ino, boost::system::error_code& ec);
