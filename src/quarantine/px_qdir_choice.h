// Which quarantine directory takes a file: the nearest acceptable qdir above
// it, else one made at the nearest mount point, top of its device or home
// directory of the file's owner above it, "/" as the last resort. Worker
// threads only (lstat, the mount table, the password database).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>

// For the canonical path of the file to quarantine; returns a qdir that
// exists (made if need be, see px_create_qdir). The walk goes up from the
// file's directory:
// - an acceptable qdir that is no mount point and on the file's device is
//   taken (Debug "Quarantine: found existing <qdir>"); any other object of
//   that name is passed over;
// - at a mount point (Debug "Quarantine: mountpoint detected <dir>"), at the
//   last directory before the device changes (Debug "Quarantine: device
//   boundary detected <dir>") and at the owner's home directory (Debug
//   "Quarantine: home directory detected <dir>") the qdir is made there.
// Throws "lstat" (the file or a directory on the way), the mount table's
// "open" and "read", the errors of px_create_qdir, and "px_choose_qdir"
// with EXDEV when the file is alone on its device.
boost::filesystem::path px_choose_qdir(boost::filesystem::path const& file);
// As above with the mount points given (any order).
boost::filesystem::path px_choose_qdir(boost::filesystem::path const& file,
                                       std::vector<boost::filesystem::path> mount_points);
// As the first with the file's stat known (`file_st`, from the descriptor
// the quarantine checked): the file itself is not looked at again.
boost::filesystem::path px_choose_qdir_checked(boost::filesystem::path const& file, struct stat const& file_st);

// The stat of the uid's home directory (followed), or all zero when the uid
// has no password entry or its home is no directory owned by it. The
// password entry may be one looked up for the same uid less than a second
// before; the directory is looked at every time. Never throws; problems are
// logged at Debug.
void px_get_home_dir_stat(std::uint32_t uid, struct stat& st);
