// The watch of var_lib_dir and of the way to it: one inotify instance for
// every directory from "/" down to var_lib_dir, the directory itself and the
// lock file held there, and a wait on the mount table, for two readers with
// rules of their own. What they look at on the disk runs on one worker; the
// event loop only reads the watch.
//
// The lock file (px_var_lib_mark_t, set with watch()): the lock file's name
// in the directory made, removed or renamed (there or over it), the
// directory's own metadata, and the held file's (its mode, a name given to
// it anywhere). Each change seen has the mark look at its name again
// (px_var_lib_mark_t::ensure): what was changed is made the daemon's again at
// once; the writers' marks are followed the same way, their directory (and
// its name in its parent) watched once a file is marked. When another
// daemon holds the lock file at the name now, or the daemon gave the
// directory up (a database file replaced at its name), the mark is lost: no
// write transaction begins any more (px_var_lib_may_write), an Error says
// who holds it or why, and the daemon ends with qm::EC_BAD_CONFIG a second
// later, once what it had in hand has been answered.
//
// The handed places (px_handed_dir.h), whenever they are set
// (px_on_handed_places_set):
// - A directory on the way renamed or moved (itself or a rename over it),
//   removed or unmounted, or the places' name in var_lib_dir made, removed
//   or renamed: the places are handed by no path for a scan at once
//   (px_handed_dir_t::unsure) and look where they are reached now
//   (px_handed_dir_t::follow); the watches then follow the way found.
// - A directory's metadata changed (times, mode, owner, links), the mount
//   table changed (the daemon's own bindings change it too), or an event
//   was lost: the worker first walks the way again by its names and looks
//   whether what decides it changed: the directory met at each name (its
//   device and inode), its owner and mode, and what the places' name leads
//   to. Only then do the places look again. So a utime, a chmod to the mode
//   a directory has, a chown back, or any user setting the times of a
//   sticky /tmp above var_lib_dir leaves every scan as it goes, while an
//   owner or mode that lets another user change the way, or a mount over a
//   directory on it, has the places reached by no path until it is put back
//   (px_handed_reach).
//
// Event-loop thread.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

class px_var_lib_mark_t;

class px_var_lib_watch_t
{
public:
    explicit px_var_lib_watch_t(boost::asio::io_context& io);
    ~px_var_lib_watch_t();
    px_var_lib_watch_t(px_var_lib_watch_t const&) = delete;
    px_var_lib_watch_t& operator=(px_var_lib_watch_t const&) = delete;

    // Watches `mark`'s directory and lock file from now on; the same mark
    // again changes nothing, null stops nothing already watched.
    void watch(std::shared_ptr<px_var_lib_mark_t> const& mark);

private:
    struct state_t;
    std::shared_ptr<state_t> state_;
};
