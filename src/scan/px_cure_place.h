// Where a cure's private link of a file can be made (px_cure_stage.h).
//
// A hard link goes only into the file's own mount and, on btrfs, into the
// file's own subvolume. So the place is found from the file as it is held,
// not from device numbers (on btrfs a file's st_dev is its subvolume's,
// never the one the mount table shows):
// - the mount the descriptor was opened through, by its mount id, and the
//   mount point that the mount table gives that id;
// - below that mount point, on the way to the file, the first directory in
//   the file's own st_dev: the mount's root, or the top directory of a
//   subvolume below it.
// The place is opened from "/" through directories that no user can change
// (px_open_owned_dir: root's, or sticky where others may write), is such a
// directory itself, and must be the mount and st_dev of the file as seen
// through its descriptor. A place that a user owns (a user's removable disk,
// a user's subvolume) is none.
//
// Nothing here throws; any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "framework/px_fd.h"

struct px_cure_place_t
{
    // The directory, held open (O_PATH).
    px_fd_t dir;
    // Its path from "/", through which it was opened.
    boost::filesystem::path path;
};

// The place for the regular file held open as `file` (its fstat `st`).
// False when there is none, with why not in `why` (a log text) and its code
// in `ec` (EC_PERMISSION_DENIED for a directory that another user
// controls).
bool px_find_cure_place(int file, struct stat const& st, px_cure_place_t& place, std::string& why,
                        boost::system::error_code& ec);

// Every directory where a place may have been found, as far as this
// process's mount table and the btrfs subvolumes of its mounts tell them:
// each local mount's point and each subvolume's top directory below it,
// without repeats. Not opened or checked.
std::vector<boost::filesystem::path> px_cure_place_candidates();
