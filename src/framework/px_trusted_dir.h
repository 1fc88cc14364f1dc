// A directory that root may act in by its path: one that no user other than
// root (or the daemon's own uid) can rename, replace or redirect. Its path is
// opened one component at a time, from "/" (or the working directory for a
// relative path), without following a link on its own:
// - each directory on the way is owned by root or by the daemon's uid, and
//   writable by group or others only with the sticky bit (as /tmp), so that
//   nobody else can rename, replace or remove what comes next;
// - a symbolic link on the way is followed only when root or the daemon's
//   uid owns it: a link in a checked directory is as much the administrator's
//   choice as the directory, while a link another user owns is that user's;
// - the directory itself is checked by the rule the caller names.
//
// No state; any thread.
#pragma once

#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "framework/px_fd.h"

enum class px_trusted_last_t
{
    // Owned by the daemon's uid and not writable by group or others, sticky
    // bit or not: the daemon makes its own files in it.
    own,
    // As a directory on the way: root's or the daemon's, writable by group
    // or others only with the sticky bit.
    on_the_way,
};

// A component that another user controls. `what()` is the filesystem error's
// own text; `reason()` says what is wrong ("directory on the way to run_dir
// owned by uid 1000, neither root nor the daemon's uid 0"), path1() where.
// The error code is EC_PERMISSION_DENIED (24).
class px_untrusted_dir_t : public boost::filesystem::filesystem_error
{
public:
    px_untrusted_dir_t(std::string const& reason, boost::filesystem::path const& path);
    std::string const& reason() const { return reason_; }

private:
    std::string reason_;
};

// Opens `dir` as above (O_PATH | O_DIRECTORY) and returns its descriptor;
// `subject` names it in the reasons ("run_dir"). Throws px_untrusted_dir_t
// for a component that fails the checks, boost::filesystem::filesystem_error
// "open" with the component and ENOENT or ENOTDIR for a missing component or
// one that is not a directory, or with the failing call and errno.
px_fd_t px_open_trusted_dir(boost::filesystem::path const& dir, std::string const& subject, px_trusted_last_t last);

// "0755": the permission bits of `mode` in four octal digits.
std::string px_octal_mode(unsigned mode);
