// The directory of the client sockets, held by a descriptor. Clients find
// their socket by its name and trust whatever listens there, and the daemon
// makes, chmods and chowns things in that directory as root: so no other user
// may control any directory on the way to it, nor the directory itself.
//
// The directory is `run_dir` joined with one name of its own. Every
// component of `run_dir` (from "/", or from the working directory for a
// relative one) is opened without following links, one at a time:
// - each directory on the way is owned by root or by the daemon's uid, and
//   writable by group or others only with the sticky bit (as /tmp), so that
//   nobody else can rename, replace or remove what comes next;
// - a symbolic link on the way is followed only when root or the daemon's
//   uid owns it: a link in a checked directory is as much the administrator's
//   choice as the directory, while a link another user owns is that user's;
// - `run_dir` itself is owned by the daemon's uid and not writable by group
//   or others, sticky bit or not, since the socket directory is made in it.
// The socket directory is then looked up in the held `run_dir` without
// following a link: it must be a directory of the daemon's uid; it is made
// when missing and its mode set through its descriptor.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include "framework/px_fd.h"

// Opens (and makes, when missing) the socket directory `dir` and sets its
// permission bits to `mode`; returns its descriptor. Throws
// boost::filesystem::filesystem_error: for a component that another user
// controls (or a socket directory that is not a directory of the daemon's
// uid) with EC_PERMISSION_DENIED and a text that says what is wrong, after
// logging it at Error, with nothing made or changed; for a missing component
// of `run_dir` as "mkdir" of `dir` would fail; otherwise with the failing
// call, its path and errno.
px_fd_t px_hold_socket_dir(boost::filesystem::path const& dir, mode_t mode);
