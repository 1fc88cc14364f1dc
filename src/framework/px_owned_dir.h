// A directory that root keeps its own files in (the client sockets below
// run_dir, the databases in var_lib_dir), opened so that no other user can
// have chosen or can change what it is.
//
// Every component of the path (from "/", or from the working directory for a
// relative one) is opened without following links, one at a time:
// - each directory on the way is owned by root or by the daemon's uid, and
//   writable by group or others only with the sticky bit (as /tmp), so that
//   nobody else can rename, replace or remove what comes next;
// - a symbolic link on the way is followed only when root or the daemon's
//   uid owns it: a link in a checked directory is as much the administrator's
//   choice as the directory, while a link another user owns is that user's;
// - the directory itself is owned by the daemon's uid and not writable by
//   group or others, sticky bit or not, since root's files are made in it.
#pragma once

#include <sys/types.h>

#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "framework/px_fd.h"

// A component that another user controls: code EC_PERMISSION_DENIED, path1
// the component, reason() what is wrong with it ("<role> owned by uid 1000,
// not by the daemon's uid 0").
class px_dir_refused_t : public boost::filesystem::filesystem_error
{
public:
    px_dir_refused_t(std::string const& reason, boost::filesystem::path const& path);
    ~px_dir_refused_t() override;

    std::string const& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

// How the directory itself is checked.
enum class px_owned_last_t
{
    // As above: the daemon's own, writable by nobody else.
    own,
    // As a directory on the way: root's or the daemon's, writable by group
    // or others only with the sticky bit (a mount point under which root
    // makes a directory of its own).
    on_the_way,
};

// Opens `dir` as above (O_PATH) and returns its descriptor; `role` names it
// in the reasons ("run_dir", "var_lib_dir"). Logs nothing. Throws
// px_dir_refused_t for a component another user controls, and
// boost::filesystem::filesystem_error with the failing call, the component
// and errno otherwise ("open" with ENOENT or ENOTDIR for a component that is
// missing or not a directory).
px_fd_t px_open_owned_dir(boost::filesystem::path const& dir, std::string const& role,
                          px_owned_last_t last = px_owned_last_t::own);

// What is wrong with `dir`, from an exception px_open_owned_dir threw: the
// refusal's reason, "missing" or "not a directory" (followed by the
// component when it is not `dir` itself), or the failure's text.
std::string px_owned_dir_problem(boost::filesystem::filesystem_error const& e, boost::filesystem::path const& dir);
