// A file that root changes for a request, reached through a directory the
// daemon holds open: the directory is opened through no link of any kind,
// ordinary or of /proc (as the requesting user, so that the kernel decides
// every search as it would for that user), and the file is named only
// inside it. A rename of a directory above, or a link put in place of one,
// cannot redirect what follows.
//
// Also the rules by which root refuses, for a user, what the kernel would
// refuse that user: a file or a directory with the immutable or the
// append-only inode flag, and a file with more than one link that is not
// the user's (another user's inode, reached through a hard link).
//
// No state; any thread. Nothing here throws for a failed step: the error is
// written into `ec` (the errno in the system category, or EC_FILE_WAS_CHANGED
// 32 / EC_PERMISSION_DENIED 24 of "qm.Error").
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "scan/px_file.h"

class nb_fs_identity_t;

struct px_held_file_t
{
    boost::filesystem::path dir_path;  // the directory's path, as walked
    px_fd_t dir;                       // opened without following links
    std::string name;                  // the file's name in `dir`
    struct stat st {};                 // the name's lstat at the last check
};

// Opens the directory of the absolute `path` through no link
// (px_open_linkless) into `held`; ELOOP for a link in the way, EINVAL for a
// path that is not absolute or names no file. With `as` neither null nor
// root, that user reaches the directory needing search alone, on the way
// and on the directory itself (EACCES otherwise), and root then opens what
// the user reached again, through its descriptor, for reading.
bool px_open_held_dir(std::string const& path, nb_fs_identity_t const* as, px_held_file_t& held,
                      boost::system::error_code& ec);

// The name in the held directory, not followed, is still the regular file
// (`dev`, `ino`): its lstat goes to held.st. ENOENT for a missing name, 32
// for anything else.
bool px_check_held_file(px_held_file_t& held, std::uint64_t dev, std::uint64_t ino,
                        boost::system::error_code& ec);

// Opens the name (read only, without following a link, without blocking)
// and checks on the descriptor that it is the regular file (`dev`, `ino`);
// an invalid descriptor and `ec` otherwise.
px_fd_t px_open_held_file(px_held_file_t& held, std::uint64_t dev, std::uint64_t ino,
                          boost::system::error_code& ec);

// The two halves of px_open_held_file: the name opened as there, its fstat
// in held.st (an invalid descriptor and `ec` for a failure, ELOOP for a
// link as the open gives it); and the check of held.st.
px_fd_t px_open_held_name(px_held_file_t& held, boost::system::error_code& ec);
bool px_held_file_is(px_held_file_t const& held, std::uint64_t dev, std::uint64_t ino,
                     boost::system::error_code& ec);

// For `uid` other than root: 24 when the file (`file`, whose fstat is
// `st`) or the directory `dir` (-1: not looked at) carries the immutable or
// the append-only flag, or, with `links_count`, when the file has more than
// one link and `uid` does not own it (its content or mode would change for
// every name). Root passes; so does a file system without inode flags.
bool px_user_may_change(std::uint32_t uid, int file, struct stat const& st, int dir, bool links_count,
                        boost::system::error_code& ec);

// The path by which another process of this machine opens the very file
// the daemon holds open as `fd`: "/proc/<daemon pid>/fd/<fd>". The kernel
// resolves it to that open file, whatever its names have become; no name
// that anyone can change takes part.
std::string px_descriptor_name(int fd);

// Removes the name of the checked file that the daemon holds open as
// `file`: the name in the held directory must still be the regular file
// (`dev`, `ino`) right before it goes (else 32, or ENOENT for a missing
// name), and the file must have lost a link after it (else 32: what went
// was another file put in its place meanwhile).
bool px_unlink_held_file(px_held_file_t& held, int file, std::uint64_t dev, std::uint64_t ino,
                         boost::system::error_code& ec);

// Gives the checked file the plain name `to` in the held directory, never
// in place of another name (EC_FILE_EXISTS 27 when one is there): the name
// must still be the regular file (`dev`, `ino`) right before, and `to` must
// be it right after (else 32). held.name becomes `to` on success.
bool px_rename_held_file(px_held_file_t& held, std::string const& to, std::uint64_t dev, std::uint64_t ino,
                         boost::system::error_code& ec);

// A path that a peer reports for something in the held directory, either
// as "/proc/<daemon pid>/fd/<held.dir>/<name>" or below `held.dir_path`, as one plain
// name in that directory; empty for anything else (another directory, a
// "." or "..", nothing after the directory).
std::string px_name_in_held_dir(px_held_file_t const& held, std::string const& path);
