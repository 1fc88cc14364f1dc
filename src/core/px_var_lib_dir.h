// The configured var_lib_dir, where root's threats and quarantine databases
// live, checked once per configuration and held by a descriptor.
//
// The directory is opened as px_open_owned_dir does
// (framework/px_owned_dir.h): no other user may own or write any directory
// on the way to it, nor own a link followed on the way, and var_lib_dir
// itself is the daemon's uid's and writable by it alone, and not on an
// overlay file system (a daemon on the overlay's upper directory would
// write the same files unseen: every mark keys on identities and locks that
// the overlay keeps apart). A directory that is
// missing or fails a check places no database: requests that need one are
// refused with refusal() until a later configuration names a directory that
// passes. The databases are opened through the held descriptor
// (through_path), so what was checked is what they are made in.
//
// A directory that passes is marked as this daemon's (px_var_lib_mark_t)
// before anything is opened there; one that another daemon holds ends this
// one (qm::EC_BAD_CONFIG, with an Error naming the holder), nothing touched.
// One whose lock file cannot be made, or whose lock's name something else
// holds, is an Error saying what to do, at each configuration; its
// databases are not opened until the lock is taken (the openings try it
// again first: px_database_opener_t).
//
// Once a database was placed in a directory (take()), that directory stays
// var_lib_dir while the daemon runs: a configuration that names another one
// (or none) is a Warning naming both, the new one being used from the next
// start, and the directory in use is checked again in its place.
//
// With the lock, the daemon's handed places are set up there
// (px_handed_dir.h) and made the process's (px_set_handed_places); they are
// closed when the lock goes, and with the object. Without them (a lock that
// cannot be taken, a kernel refusing mounts) no cure is handed to the engine:
// said once, at Warning, with the reason.
//
// Event-loop thread.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "core/px_var_lib_mark.h"
#include "framework/px_fd.h"

class px_config_t;

class px_var_lib_dir_t
{
public:
    px_var_lib_dir_t();
    ~px_var_lib_dir_t();
    px_var_lib_dir_t(px_var_lib_dir_t const&) = delete;
    px_var_lib_dir_t& operator=(px_var_lib_dir_t const&) = delete;

    // Checks the var_lib_dir of a new configuration. A configured directory
    // that cannot serve is one Error line naming it and what is wrong; an
    // unset one is said by the configuration holder. The same directory
    // (path and inode) checked again keeps its descriptor, so names made
    // through it stay the same. Throws qm::EC_BAD_CONFIG when another
    // daemon holds the directory.
    void configure(px_config_t const& config);

    // The descriptor of the checked directory (O_PATH), null while none
    // passed the last check. Whoever opens files through it keeps it.
    std::shared_ptr<px_fd_t const> const& held() const noexcept { return held_; }
    // held(), for placing a database there: from now on the directory stays
    // in use (above).
    std::shared_ptr<px_fd_t const> const& take();
    // The directory the databases were placed in (take()), null before.
    std::shared_ptr<px_fd_t const> const& in_use() const noexcept { return in_use_dir_; }
    // The mark of held(): whoever opens a database there has it taken first
    // (px_var_lib_mark_t::ensure). Null while none is held.
    std::shared_ptr<px_var_lib_mark_t> const& mark() const noexcept { return mark_; }
    // The directory as configured.
    boost::filesystem::path const& path() const noexcept { return path_; }
    // The held directory's own path, links resolved, as it was when it was
    // checked: what clients are given to read the databases by. Empty while
    // none is held.
    boost::filesystem::path const& real_path() const noexcept { return real_path_; }
    // Success before the first configuration and while a directory is held;
    // otherwise EC_NOT_READY with "no database: var_lib_dir is not set" or
    // "no database: <dir>: <what is wrong>" (nb_not_ready_code).
    boost::system::error_code const& refusal() const noexcept { return refusal_; }

    // "/proc/self/fd/<n>/<name>": `name` in the directory `dir` holds,
    // whatever happens to the path the directory was found by.
    static boost::filesystem::path through_path(px_fd_t const& dir, std::string const& name);

private:
    std::shared_ptr<px_fd_t const> held_;
    boost::filesystem::path path_;
    boost::filesystem::path real_path_;
    // The configured path of the directory a database was placed in; empty
    // before.
    boost::filesystem::path in_use_;
    std::shared_ptr<px_fd_t const> in_use_dir_;
    boost::system::error_code refusal_;
    // The mark of the directory held last.
    std::shared_ptr<px_var_lib_mark_t> mark_;

    void mark_as_own(boost::filesystem::path const& dir);
};
