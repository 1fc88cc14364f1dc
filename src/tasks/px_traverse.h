// The plain directory walker of a scan: depth-first in directory order over
// the mask's roots, never following a symbolic link, entering a directory
// only when the requesting user may read and search it and reporting every
// regular file found to a callback. Errors of single paths are logged at
// Debug through the task's log and skipped; a directory left out because
// the process ran out of descriptors is logged at Warning. Interrupted
// (boost thread interruption) once per path.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

class px_path_mask_t;
class px_scan_log_t;
class px_user_access_t;

// Called on the walking thread for every regular file found.
using px_file_callback_t = std::function<void(boost::filesystem::path const&)>;

class px_traverse_t
{
public:
    // Without `warn_skips` a directory left out for want of descriptors is
    // logged at Debug only (a second walk of the same roots).
    px_traverse_t(px_path_mask_t const& mask, px_user_access_t const& access,
                  px_scan_log_t const& log, px_file_callback_t callback, bool warn_skips = true);

    // Every root of the mask, in the mask's order.
    void run();
    // One root: not tested against the search rights above it here.
    void process_path(std::string const& path);

private:
    // `dir_fd` is an open directory of `path`; the walk owns it.
    void process_dir(std::string const& path, int dir_fd);
    // One directory entry; `dir_fd` is its directory.
    void process_entry(std::string const& path, int dir_fd, char const* name, unsigned char type);
    // Opens the directory `name` of `dir_fd` (the whole path when -1) and
    // walks it when the user may list it.
    void enter(std::string const& path, int dir_fd, char const* name);
    void debug(char const* what, std::string const& path) const;
    void debug_errno(char const* what, int err, std::string const& path) const;

    px_path_mask_t const& mask_;
    px_user_access_t const& access_;
    px_scan_log_t const& log_;
    px_file_callback_t callback_;
    bool const check_patterns_;
    bool const check_access_;
    bool const warn_skips_;
};

void px_traverse_roots(px_path_mask_t const& mask, px_user_access_t const& access,
                       px_scan_log_t const& log, px_file_callback_t const& callback,
                       bool warn_skips = true);
