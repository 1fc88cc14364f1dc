// Quarantine directories (qdirs) on disk: which ones the daemon trusts,
// making one, the storage monitor's marker, and the lists of the qdirs at
// mount points and in home directories. The names inside a qdir are in
// px_quarantine_path.h, the choice of a qdir for a file in
// px_qdir_choice.h.
//
// A qdir is root's alone: the daemon uses an existing one only when it is a
// real directory (not a symbolic link) owned by uid 0 with mode exactly
// 0700, and makes every new one so (never handing it to a user). Anything
// else of that name is passed over.
//
// Run on the workers of the quarantine mover and engine. Filesystem errors
// are boost::filesystem::filesystem_error with the failing call's name, the
// path and errno in the system category.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "scan/px_file.h"
#include "scan/px_known_qdirs.h"  // px_qdir_acceptable

// Opens the qdir (O_RDONLY|O_DIRECTORY|O_NOFOLLOW) and fills `st` from
// fstat of the descriptor. Throws "open" or "fstat", and "px_open_qdir"
// with "px" error 1 (Missed quarantine directory) when the directory is not
// root's own. A qdir opened is noted (scan/px_known_qdirs.h).
px_fd_t px_open_qdir(boost::filesystem::path const& qdir, struct stat& st);

// Makes the qdir (mkdirat in its parent, opened from "/" one component at
// a time without following a link, mode 0700, owner root) and
// fsyncs the parent. An acceptable qdir already there on the parent's
// device is kept. Whatever else has the name is renamed aside to the name
// plus ".bad-<seconds since the epoch>-<16 random hex digits>" with a
// Warning (its content kept).
// Throws "open" (a directory on the way, ELOOP or ENOTDIR for a link, or the
// new qdir), "mkdir", "rename", "fstat",
// "chmod", "fsync", and "px_create_qdir" with "px" error 1 when the new
// directory is not root's after all.
void px_create_qdir(boost::filesystem::path const& qdir);

// px_create_qdir of base / px_qdir_name; returns that path.
boost::filesystem::path px_create_qdir_in(boost::filesystem::path const& base);

// The qdir holds an entry "LORVIK" (any type, not followed) owned by uid 0:
// it belongs to the network-storage monitor. A marker that cannot be
// examined (EPERM, ENOENT, EACCES, ENOTDIR, ELOOP) counts as absent; other
// failures throw "stat" with the marker's path.
bool px_is_lorvik_qdir(boost::filesystem::path const& qdir);
// The same on the opened qdir; `qdir` only names it in the error.
bool px_is_lorvik_qdir(int qdir_fd, boost::filesystem::path const& qdir);

// Whether the lists below log what they look at and what they pass over.
enum class px_qdir_listing_t
{
    logged,
    quiet,  // for the start-up pass, which runs before any configuration
};

// An existing, acceptable qdir. Never throws. Unless quiet: lstat failures
// other than ENOENT, EACCES, ENOTDIR and whatever else has the name are
// logged at Warning ("check_qdir: ..."), an accepted one at Debug.
bool check_qdir(boost::filesystem::path const& candidate, px_qdir_listing_t listing = px_qdir_listing_t::logged);

// The acceptable qdirs at local mount points, in mount-table order. Throws
// "open" or "read" of the mount table.
std::vector<boost::filesystem::path> px_get_volume_quarantines(
    px_qdir_listing_t listing = px_qdir_listing_t::logged);

// The acceptable qdirs in the home directories of the password database,
// in path order. Never throws.
std::vector<boost::filesystem::path> px_get_home_quarantines(px_qdir_listing_t listing = px_qdir_listing_t::logged);
