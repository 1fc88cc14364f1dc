// The directory of the client sockets, held by a descriptor. Clients find
// their socket by its name and trust whatever listens there, and the daemon
// makes, chmods and chowns things in that directory as root: so no other user
// may control any directory on the way to it, nor the directory itself.
//
// The directory is `run_dir` joined with one name of its own. `run_dir` is
// opened as px_open_owned_dir does (framework/px_owned_dir.h): every
// directory on the way root's or the daemon's uid's and not writable by
// others unless sticky, only their links followed, `run_dir` itself the
// daemon's uid's and not writable by group or others.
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
