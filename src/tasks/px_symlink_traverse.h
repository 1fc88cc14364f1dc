// The directory walker of a scan that follows symbolic links: it works on
// canonical paths, reports each regular file once by its canonical path,
// and keeps loops and repeats out with two tries (directories being walked
// and files met; directories finished). Every directory it enters must be
// readable and searchable by the requesting user, with every directory
// above its canonical path searchable; so must the directories above a file
// reached through a link. Errors of single paths are logged at Debug and
// skipped; a directory that exists but could not be read goes to the failure
// callback, and so, with EACCES, does a path the user may not reach or a
// directory it may not list (once each; a link is named as it was met). Interrupted (boost thread interruption) once per step. One
// directory is open at a time.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "tasks/px_path_trie.h"
#include "tasks/px_traverse.h"

class px_path_mask_t;
class px_scan_log_t;
class px_user_access_t;

class px_symlink_traverse_t
{
public:
    enum step_kind_t : unsigned
    {
        enter_step = 0,
        leave_step = 1,
        // Entering a directory met away from the one being listed: the
        // directories above it are tested too.
        enter_away_step = 2,
    };
    using step_t = std::pair<std::string, unsigned>;

    // `warn_skips` as for px_traverse_t.
    px_symlink_traverse_t(px_path_mask_t const& mask, px_user_access_t const& access,
                          px_scan_log_t const& log, px_file_callback_t callback,
                          bool warn_skips = true, px_walk_failure_t on_failure = px_walk_failure_t());

    // One root (never tested against the mask).
    void run(std::string const& root);
    void process_op(step_t const& step);

private:
    bool may_enter(std::string const& dir, bool test_above) const;
    void denied(std::string const& path) const;
    void debug(std::string const& text) const;

    px_file_callback_t callback_;
    px_walk_failure_t on_failure_;
    std::deque<step_t> pending_;
    px_path_trie_t entered_;
    px_path_trie_t finished_;
    px_path_mask_t const& mask_;
    px_user_access_t const& access_;
    px_scan_log_t const& log_;
    bool const warn_skips_;
    px_handed_identity_t const handed_;
};

void px_symlink_traverse_roots(px_path_mask_t const& mask, px_user_access_t const& access,
                               px_scan_log_t const& log, px_file_callback_t const& callback,
                               bool warn_skips = true,
                               px_walk_failure_t const& on_failure = px_walk_failure_t());
