// Resolving a path that a user named, so that it passes through no link of
// any kind: neither an ordinary symbolic link nor one of /proc (a process's
// root, cwd or descriptors), on the way or at its end. What is opened is the
// file the path reaches as written, and every search on the way is the
// kernel's decision for the calling thread's identity.
//
// No state; any thread. Nothing here throws.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "framework/px_fd.h"

// Opens `path` (absolute, or relative to the directory `at`) with `flags`
// (O_NOFOLLOW and O_CLOEXEC are added): openat2 with RESOLVE_NO_SYMLINKS
// and RESOLVE_NO_MAGICLINKS, or px_open_linkless_walk where the kernel
// lacks that call. A link anywhere, the last part included (also with
// O_PATH), gives ELOOP; any failure an invalid descriptor and the errno in
// `ec`.
px_fd_t px_open_linkless(int at, std::string const& path, int flags, boost::system::error_code& ec);

// The same by a walk that opens each part with O_PATH | O_NOFOLLOW and
// looks at what it opened; the last part is opened with `flags`.
px_fd_t px_open_linkless_walk(int at, std::string const& path, int flags, boost::system::error_code& ec);

// A failure to open a user's path, as that user's request is answered: a
// link in the way and the kernel's refusals (EACCES, EPERM) are
// EC_PERMISSION_DENIED (24); anything else (a missing part, ...) stays.
boost::system::error_code px_user_path_error(boost::system::error_code const& ec);
