// The watch of the var_lib_dir this daemon holds: an inotify watch of the
// directory (the lock file's name made, removed or renamed, there or over
// it) and of the held lock file itself (its mode, a name given to it
// anywhere). Each change seen has the mark look at its name again on a
// worker (px_var_lib_mark_t::ensure): what was changed is made the
// daemon's again at once. When another daemon holds the lock file at the
// name now, or the daemon gave the directory up (a database file replaced
// at its name), the mark is lost: no write transaction begins any more
// (px_var_lib_may_write), an Error says who holds it or why, and the daemon
// ends with qm::EC_BAD_CONFIG a second later, once what it had in hand has
// been answered.
//
// Event-loop thread; reading the watch does not touch the disk.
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
