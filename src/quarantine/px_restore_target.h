// The place a quarantined file goes back to. Root writes there into a
// directory that a user may control, so nothing of the path is trusted:
// the path is taken as written (no symbolic link is followed anywhere, the
// final name included), its directory is reached one component at a time
// with O_NOFOLLOW from "/", and the caller works on the opened directory
// only. A link anywhere in the directory part refuses the restore.
//
// Any thread. Failures are thrown as boost::system::system_error
// (EC_NOT_ABSOLUTE_PATH 20) or boost::filesystem::filesystem_error "open"
// with the directory's path and the errno (ELOOP or ENOTDIR for a link in
// the way).
#pragma once

#include <sys/stat.h>

#include <string>

#include <boost/filesystem/path.hpp>

#include "scan/px_file.h"

class nb_fs_identity_t;

struct px_restore_target_t
{
    // The target made absolute text without "." and "..": the path that the
    // entry's history records.
    boost::filesystem::path path;
    px_fd_t dir;       // its directory, opened without following links
    struct stat dir_st {};
    std::string name;  // the last component, in `dir`
};

// The ".." components apply to the text: with no link on the way the text
// names the place. `as` (may be null, or root) walks with that user's
// file-system identity, so that every directory on the way must grant that
// user search as the kernel decides it.
px_restore_target_t px_open_restore_target(std::string const& target, nb_fs_identity_t const* as);
