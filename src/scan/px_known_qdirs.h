// The quarantine directories the daemon has opened in this run, and the
// files of their entries, by identity: a file in one of them, or an entry's
// data or info file under any other name (a hard link, a bind mount of the
// file or of its directory), is recognised whatever path reaches it. A
// directory that merely bears a quarantine directory's name is none of them,
// nor is one that got the inode of a removed one: a qdir is known by its
// (dev, ino), its file handle (which tells a removed directory from the next
// one on its inode) and its owner and mode (root's, 0700).
//
// Kept for the life of the process, as large as what still exists: a qdir
// found removed (its handle stale, or its inode holding another directory)
// is forgotten with its entries' files; so is every removed qdir of a file
// system when the next one there is noted. The directories are few (one per
// mount point, device boundary or home in use) and bounded; past the bound
// a directory is not noted. An entry's file is noted with its directory and
// its name there; the record of a name is replaced when the name gets a new
// inode (an info file rewritten), and dropped when the entry is deleted,
// restored or cured by deletion (or, missed there, when it is next looked up
// and its name no longer holds its inode). Past the bound of entry files a
// file is not noted: it is still known while it lies in its directory.
//
// Any thread; a lock of its own, never held across a system call.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

// Notes the qdir (`dev`, `ino`) opened at `path` as `fd` (-1: not at hand),
// kept to look its entries up again: by the directory's file handle, which
// finds it whatever its name becomes and tells it gone once removed, else
// by the path.
void px_note_qdir(std::uint64_t dev, std::uint64_t ino, std::string const& path = std::string(),
                  int fd = -1) noexcept;

// A directory, owned by root, mode exactly 0700: what a qdir is.
bool px_qdir_acceptable(struct stat const& st);

// A pass that notes the qdirs already on disk (the start's recovery and
// its reading of the recorded ones), for as long as it lives: meanwhile
// px_known_qdir waits for the passes to end before it calls a directory
// named px_qdir_name that it does not know none, so that a walk right
// after the start passes over a quarantine as it would a moment later. The
// waits of all walks together end 30 s after the pass began at the latest.
// Any thread.
class px_qdirs_pass_t
{
public:
    px_qdirs_pass_t() noexcept;
    ~px_qdirs_pass_t();
    px_qdirs_pass_t(px_qdirs_pass_t const&) = delete;
    px_qdirs_pass_t& operator=(px_qdirs_pass_t const&) = delete;
};

// Whether the directory `name` in `dir` (name_to_handle_at's `flags`: 0, or
// AT_SYMLINK_FOLLOW for a path that was followed), whose stat is `st`, is a
// qdir noted before and still that one: acceptable, of its (dev, ino) and,
// where its file system gives handles, of its handle. A record whose inode
// now holds another directory is forgotten. Waits while a px_qdirs_pass_t
// lives (see there) for such a directory named px_qdir_name that it does
// not know; not on the event loop.
bool px_known_qdir(int dir, char const* name, struct stat const& st, int flags = 0) noexcept;

// Notes the file (`dev`, `ino`) of an entry, `name` in the qdir open as
// `qdir_fd` (noted before by px_note_qdir).
void px_note_entry_file(int qdir_fd, std::string const& name, std::uint64_t dev, std::uint64_t ino) noexcept;

// Notes every entry's data and info file directly in the qdir open as
// `qdir_fd`. Never throws: a name that cannot be looked at is passed.
void px_note_entry_files(int qdir_fd) noexcept;

// Drops the records of the files of the entry `entry_id` in the qdir open as
// `qdir_fd` whose names no longer hold them: for a deleted, restored or
// cured entry. Never throws.
void px_drop_entry_files(int qdir_fd, std::string const& entry_id) noexcept;

// How many entries' files are noted: those of live entries, once the
// others were dropped.
std::size_t px_noted_entry_files() noexcept;

// Whether (`dev`, `ino`) is an entry's file: its record is looked at again
// in its qdir, reached through its handle from `on_fs` (a descriptor on the
// file's file system; -1: by the qdir's path, checked to be that qdir). A
// record whose name in its qdir holds another file, or whose qdir is gone,
// is forgotten; one that cannot be looked at again counts. Not on the event
// loop (it opens the directory).
bool px_is_entry_file(int on_fs, std::uint64_t dev, std::uint64_t ino) noexcept;

// Where the qdir noted at `path` lies now that `path` no longer holds it
// (its user renamed or moved it): found by its handle; empty when it was
// removed, is unknown, or is still at `path`. Not on the event loop.
std::string px_qdir_now_at(std::string const& path) noexcept;

// Whether the file `st`, open as `file` in the directory open as `dir`
// (either -1: not at hand), is a quarantine file: `dir` or the directory above it is a noted qdir, or
// the file is an entry's file. Refused with EC_QUARANTINED_FILE 82 and the
// text that says to act through the entry; `ec` is untouched otherwise.
// For the acts that change a threat's file, on the descriptors they act
// through.
bool px_quarantine_file_refusal(int dir, int file, struct stat const& st, boost::system::error_code& ec) noexcept;

// The refusal of px_quarantine_file_refusal.
boost::system::error_code px_quarantine_file_refused();
