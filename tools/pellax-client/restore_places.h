// Why a restore's move met another device (the daemon's answer says only
// that): the quarantine directory and the target's directory are told apart
// by mount, file system and btrfs subvolume, as this process sees them.
#pragma once

#include <string>

enum class cross_place_t
{
    unknown,          // one of the two cannot be looked at
    other_file_system,
    other_subvolume,  // the same file system, another subvolume (its own st_dev)
    other_mount,      // the same file system and subvolume, through another mount
};

// `dir` is the directory the file was to go to.
cross_place_t px_cross_place(std::string const& qdir, std::string const& dir);
