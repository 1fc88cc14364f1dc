// The watch of the way to the process's handed places (px_handed_dir.h): an
// inotify watch of every directory from "/" down to var_lib_dir (renamed,
// moved, removed, its owner or mode changed) and of the places' name in
// var_lib_dir (removed or renamed where the places are no mount: from another
// mount namespace). Each change seen has the places handed by no path for a
// scan at once (px_handed_dir_t::unsure) and look where they are reached now
// on a worker (px_handed_dir_t::follow); the watches then follow the way
// found. A change of the mount table (something mounted over a directory on
// the way) has them look too. It watches the places whenever they are set
// (px_on_handed_places_set).
//
// Event-loop thread; reading the watch does not touch the disk.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

class px_handed_watch_t
{
public:
    explicit px_handed_watch_t(boost::asio::io_context& io);
    ~px_handed_watch_t();
    px_handed_watch_t(px_handed_watch_t const&) = delete;
    px_handed_watch_t& operator=(px_handed_watch_t const&) = delete;

private:
    struct state_t;
    std::shared_ptr<state_t> state_;
};
