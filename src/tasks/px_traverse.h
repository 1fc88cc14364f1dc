// The plain directory walker of a scan: depth-first in directory order over
// the mask's roots, never following a symbolic link, entering a directory
// only when the requesting user may read and search it and reporting every
// regular file found to a callback. Errors of single paths are logged at
// Debug through the task's log and skipped. Interrupted (boost thread
// interruption) once per path.
//
// Descriptors: the directories of the first `open_depth` levels stay open
// while their subdirectories are walked; a deeper directory is read whole and
// closed before its subdirectories are entered, and opened again when one of
// them is: from its parent's descriptor, name by name, without following a
// link, each checked by fstat to be the directory that was read. A walk thus
// holds at most `open_depth` + 2 descriptors, however deep the tree.
//
// A directory that exists but could not be walked (no descriptor free, a
// read error, replaced while it was walked) is a failure: it goes to the
// failure callback and is logged at Debug, or at Warning when descriptors ran
// out (at Debug again for a walk without `warn_skips`, the second walk of the
// same roots). A path the user may not reach or a directory it may not list
// goes to the failure callback with EACCES, once, as find says "Permission
// denied" once per directory; nothing below it is looked at, so every name
// reported comes from a directory the user may read (or from the request).
// A quarantine directory the daemon knows (scan/px_known_qdirs.h) that the
// user may not list is no failure: it goes to the callback as
// px_walk_quarantine_dir, passed over.
//
// The daemon's handed places (core/px_handed_dir.h), known by their identity
// when the walk is made, are passed over with what is bound in them: by
// root's walk without a word, by a user's (who may not list them) as
// px_walk_handed_places, no failure.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "scan/px_file.h"

class px_path_mask_t;
class px_scan_log_t;
class px_user_access_t;

// A regular file a walk found: its path, and where it lies, so that it can
// be looked at without resolving the path again: `name` in the directory open
// as `dir_fd`, whose identity is `dir_dev` and `dir_ino`, or the whole path
// (`dir_fd` -1, identity 0) when none of its directories is open. A
// descriptor number may come back for another directory; the identity tells
// them apart.
struct px_found_file_t
{
    explicit px_found_file_t(std::string const& whole)
        : path(whole)
        , dir_fd(-1)
        , name(whole.c_str())
    {
    }
    px_found_file_t(std::string const& p, int fd, char const* n, dev_t dev, ino_t ino)
        : path(p)
        , dir_fd(fd)
        , name(fd == -1 ? p.c_str() : n)
        , dir_dev(fd == -1 ? 0 : dev)
        , dir_ino(fd == -1 ? 0 : ino)
    {
    }

    std::string const& path;
    int const dir_fd;
    char const* const name;
    dev_t const dir_dev = 0;
    ino_t const dir_ino = 0;
};

// Called on the walking thread for every regular file found; the directory
// descriptor is the walk's own, valid only during the call.
using px_file_callback_t = std::function<void(px_found_file_t const&)>;
// Called on the walking thread for every directory that could not be walked,
// with the errno value of the failure (EACCES: the user may not list it, or
// may not reach the path; px_walk_not_regular: a root that is neither a
// regular file nor a directory, left out).
using px_walk_failure_t = std::function<void(std::string const& path, int err)>;
// What a walk reports for a root named to it that it leaves out for its
// type (a FIFO, a device, a socket): no errno, and no failure of the walk.
constexpr int px_walk_not_regular = -1;
// What a walk reports for a quarantine directory the user may not list: its
// entries are seen through the quarantine, not by a scan; no failure.
constexpr int px_walk_quarantine_dir = -2;
// What a walk reports for the daemon's handed places met by a user's walk:
// nothing of anyone's to scan; no failure.
constexpr int px_walk_handed_places = -3;

// The identity of the daemon's handed places as a walk meets them, taken
// when the walk is made; none while there are none.
class px_handed_identity_t
{
public:
    px_handed_identity_t();
    bool any() const noexcept { return ino_ != 0; }
    // Whether `st` is the top of the handed places.
    bool is(struct stat const& st) const noexcept { return ino_ != 0 && st.st_dev == dev_ && st.st_ino == ino_; }

private:
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Walks of the plain walker: the levels kept open by the walk that produces
// paths and by the walk that only counts them.
constexpr std::size_t px_producer_open_depth = 16;
constexpr std::size_t px_counter_open_depth = 4;

class px_traverse_t
{
public:
    // Without `warn_skips` a directory left out is logged at Debug only.
    // `open_depth` is at least 1.
    px_traverse_t(px_path_mask_t const& mask, px_user_access_t const& access,
                  px_scan_log_t const& log, px_file_callback_t callback, bool warn_skips = true,
                  std::size_t open_depth = px_producer_open_depth,
                  px_walk_failure_t on_failure = px_walk_failure_t());

    // Every root of the mask, in the mask's order.
    void run();
    // One root: not tested against the search rights above it here.
    void process_path(std::string const& path);

private:
    // One directory of the walk being entered: its name in its parent (the
    // whole path for a root), its identity, and its descriptor while it is
    // one of the levels kept open.
    struct level_t
    {
        std::string name;
        dev_t dev;
        ino_t ino;
        int fd;
    };
    struct entry_t
    {
        std::string name;
        unsigned char type;
    };

    // `fd` is the open directory `path`, named `name` in its parent (open
    // as `parent_fd`), with `st` its status; the walk owns `fd`.
    void process_dir(std::string const& path, std::string const& name, int fd, struct stat const& st);
    // A directory kept open: its entries are walked as they are read.
    void walk_open(std::string const& path, int fd);
    // A deep directory: read whole and closed, then its entries walked.
    void walk_closed(std::string const& path, int fd);
    // Reads every entry of `fd` but "." and ".."; closes `fd`. False on a
    // read error, with the entries read before it.
    bool read_all(std::string const& path, int fd, std::vector<entry_t>& entries);
    // The innermost level opened again from the deepest level kept open.
    px_fd_t reopen(std::string const& path);
    // One entry of the directory open as `dir_fd` (the whole path when -1);
    // -1 only for an entry whose type is known and no directory.
    void process_entry(std::string const& path, int dir_fd, char const* name, unsigned char type);
    // Opens the directory `name` of `dir_fd` (the whole path when -1) when
    // the user may list it: its descriptor and status, or -1.
    int open_dir(std::string const& path, int dir_fd, char const* name, struct stat& st);
    void failed(char const* what, int err, std::string const& path) const;
    // The user may not reach or list `path`.
    void denied(std::string const& path) const;
    // The user may not list the directory `path`, whose status is `st`,
    // `name` in `dir_fd` (name_to_handle_at's `flags`): a quarantine
    // directory or the handed places are passed over, any other denied.
    void not_listed(std::string const& path, struct stat const& st, int dir_fd, char const* name,
                    int flags = 0) const;
    // The same for the directory `name` of `dir_fd` (the whole path when
    // -1) that the user could not open.
    void not_listed(std::string const& path, int dir_fd, char const* name) const;
    void debug(char const* what, std::string const& path) const;
    void debug_errno(char const* what, int err, std::string const& path) const;

    px_path_mask_t const& mask_;
    px_user_access_t const& access_;
    px_scan_log_t const& log_;
    px_file_callback_t callback_;
    px_walk_failure_t on_failure_;
    bool const check_patterns_;
    bool const check_access_;
    bool const warn_skips_;
    std::size_t const open_depth_;
    // The directories from the root to the one being walked.
    std::vector<level_t> chain_;
    px_handed_identity_t const handed_;
};

void px_traverse_roots(px_path_mask_t const& mask, px_user_access_t const& access,
                       px_scan_log_t const& log, px_file_callback_t const& callback,
                       bool warn_skips = true, std::size_t open_depth = px_producer_open_depth,
                       px_walk_failure_t const& on_failure = px_walk_failure_t());
