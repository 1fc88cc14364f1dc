// The quarantine directories the daemon has opened in this run, and the
// files of their entries, by identity (dev, ino): a file in one of them, or
// an entry's data or info file under any other name (a hard link, a bind
// mount of the file or of its directory), is recognised whatever path
// reaches it. A directory that merely bears a quarantine directory's name
// is none of them.
//
// Kept for the life of the process. The directories are few (one per mount
// point or home in use) and bounded; past the bound a directory is not
// noted. An entry's file is noted with its directory and its name there;
// the record of a name is replaced when the name gets a new inode (an info
// file rewritten), and a record whose name no longer holds its inode (the
// entry restored or deleted) is forgotten when it is next looked up. Past
// the bound of entry files a file is not noted: it is still known while it
// lies in its directory.
//
// Any thread; a lock of its own, never held across a system call.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

// Notes the qdir (`dev`, `ino`) opened at `path` as `fd` (-1: not at hand),
// kept to look its entries up again: by the directory's file handle, which
// finds it whatever its name becomes and tells it gone once removed, else
// by the path.
void px_note_qdir(std::uint64_t dev, std::uint64_t ino, std::string const& path = std::string(),
                  int fd = -1) noexcept;

// Whether (`dev`, `ino`) is a qdir noted before.
bool px_known_qdir(std::uint64_t dev, std::uint64_t ino) noexcept;

// Notes the file (`dev`, `ino`) of an entry, `name` in the qdir open as
// `qdir_fd` (noted before by px_note_qdir).
void px_note_entry_file(int qdir_fd, std::string const& name, std::uint64_t dev, std::uint64_t ino) noexcept;

// Notes every entry's data and info file directly in the qdir open as
// `qdir_fd`. Never throws: a name that cannot be looked at is passed.
void px_note_entry_files(int qdir_fd) noexcept;

// Whether (`dev`, `ino`) is an entry's file: its record is looked at again
// in its qdir, reached through its handle from `on_fs` (a descriptor on the
// file's file system; -1: by the qdir's path, checked to be that qdir). A
// record whose name in its qdir holds another file, or whose qdir is gone,
// is forgotten; one that cannot be looked at again counts. Not on the event
// loop (it opens the directory).
bool px_is_entry_file(int on_fs, std::uint64_t dev, std::uint64_t ino) noexcept;

// Whether the file `st`, open as `file` in the directory open as `dir`
// (either -1: not at hand), is a quarantine file: `dir` or the directory above it is a noted qdir, or
// the file is an entry's file. Refused with EC_QUARANTINED_FILE 82 and the
// text that says to act through the entry; `ec` is untouched otherwise.
// For the acts that change a threat's file, on the descriptors they act
// through.
bool px_quarantine_file_refusal(int dir, int file, struct stat const& st, boost::system::error_code& ec) noexcept;

// The refusal of px_quarantine_file_refusal.
boost::system::error_code px_quarantine_file_refused();
