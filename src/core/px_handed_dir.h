// The daemon's directory of handed places: where whatever the engine is
// handed in a path is mounted, so that the path names no process.
//
//     <var_lib_dir>/.pellax-handed/            a small tmpfs of its own,
//                                              root's, mode 0700, mounted
//                                              there as a private mount
//     <var_lib_dir>/.pellax-handed/<32 hex>    a cure's stage directory,
//                                              bound there (px_handed_mount_t)
//                                              on an empty directory; or the
//                                              place of a checked file handed
//                                              itself: a small tmpfs of the
//                                              cure's own, root's, mode 0700
//     <var_lib_dir>/.pellax-handed/<32 hex>/<name>
//                                              in such a place, the checked
//                                              file, bound on a socket's inode
//                                              at its own base name
//     <var_lib_dir>/.pellax-handed/fd          this process's
//                                              "/proc/<pid>/fd", bound once
//
// A path below a bound stage or file reaches that stage or file and nothing
// else, whatever becomes of the daemon: a pid that another process takes
// after the daemon has ended takes nothing of it. The "fd" binding keeps the
// daemon's process, not its number: once the daemon has ended it resolves to
// nothing, even when the pid is used again. The tmpfs is a private mount, so
// no binding in it propagates to another mount namespace; the engine must
// share the daemon's to see them (the engine's connector tells whether it
// does, px_kp_connector.h). Its names cost var_lib_dir's file system
// nothing: a user filling that one (a sticky directory on it) keeps no cure
// from being handed.
//
// The directory lives in var_lib_dir, which only the daemon's uid may write,
// and is made only while this daemon holds var_lib_dir's lock
// (px_var_lib_lock.h): one daemon per directory, found again at every start.
// The engine may make anything beside the file it is handed itself: it
// stays in that file's place, whose room (a few hundred names and blocks)
// is that cure's alone, so that no cure, nor any uid (a uid has at most
// one cure at the engine in each of its two lanes, px_healer.h), takes the
// names or bytes of another's. When the binding goes, what the engine made
// there is removed as in a stage (px_engine_made.h, with its Warning), and
// the place is taken off; what cannot be removed is said, and goes with the
// place's file system. A name is never used twice.
//
// open() takes off whatever an earlier run left there (a crash leaves its
// bindings: they still name only that cure's own stage or file) and removes
// the names; take_off_ended(), at every start, does so in whichever
// var_lib_dir an earlier run had. close() (the daemon's stop) detaches
// everything in it at once.
//
// Any thread; bindings are made and detached under one lock, so none is made
// after close().
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "framework/px_fd.h"

class px_handed_mount_t;

class px_handed_dir_t : public std::enable_shared_from_this<px_handed_dir_t>
{
public:
    // The directory's name in var_lib_dir.
    static char const* const name;

    // Makes (or takes again) the directory in var_lib_dir held as
    // `var_lib` (whose real path is `var_lib_path`), detaches what an
    // earlier run left in it, mounts its tmpfs privately there and binds
    // this process's "/proc/<pid>/fd" at "fd". Null, with why not in `why`, when
    // that cannot be done (the kernel refusing mounts in a container).
    static std::shared_ptr<px_handed_dir_t> open(int var_lib, boost::filesystem::path const& var_lib_path,
                                                 std::string& why);

    // At a start, whatever var_lib_dir it is to have: takes off the handed
    // places that an earlier run left bound in any var_lib_dir of this
    // mount namespace, with everything bound in them, and removes their
    // names. Those of a var_lib_dir whose lock a live process holds (a
    // daemon running there) are left as they are, and so are those of a
    // directory with no lock file (no daemon's var_lib_dir) or one reached
    // through a directory another user controls.
    static void take_off_ended();

    ~px_handed_dir_t();
    px_handed_dir_t(px_handed_dir_t const&) = delete;
    px_handed_dir_t& operator=(px_handed_dir_t const&) = delete;

    // Binds the directory held open as `fd` at a fresh name, or the regular
    // file held open as `fd` as `name` (its base name; "file" when empty)
    // in a fresh place of its own, once follow() has found the places
    // reached; an empty binding and `ec` when it cannot be made (ENOSPC or
    // ENOMEM where there is no room), the places are reached by no path
    // (`ec`'s text says why) or the directory was closed.
    px_handed_mount_t hand(int fd, std::string const& name, boost::system::error_code& ec);
    px_handed_mount_t hand(int fd, boost::system::error_code& ec);

    // "<directory>/fd/", through which another process of this machine
    // opens what this process holds open by its number while it lives;
    // empty when that binding could not be made, and while the places are
    // not known to be reached at their path (unsure(), follow()).
    std::string fd_prefix() const;
    // Whether this process's descriptors are bound at "fd" (fd_prefix()
    // is then empty only while the places are not known to be reached).
    bool binds_descriptors() const { return fd_bound_; }
    // A count of the changes that may have moved the places: each unsure()
    // and each look that found them at another path, or reached or not
    // reached as they were not. A path handed through the places while it
    // stays the same still leads to them.
    std::uint64_t moves() const;
    // The directory's path, as last found, and the identity of what is met
    // there (the tmpfs's top).
    boost::filesystem::path path() const;
    std::uint64_t dev() const { return dev_; }
    std::uint64_t ino() const { return ino_; }

    // Looks where the places are reached now (px_handed_reach) and hands
    // paths there from then on; false, with why in `why`, while they are
    // reached by none. A new path, a place reached by none and a place
    // reached again are each said once (Warning, Error, Warning). Touches
    // the disk: a worker's call.
    bool follow(std::string& why);
    // What a directory on the way is changed (renamed, removed, replaced,
    // the places' name changed): no path through the places is handed for a
    // scan until follow() has looked. Counts as a move (moves()), so an
    // engine's answer for a path handed before it is not taken as the
    // file's: called for changes that may move the places, never for one
    // that leaves the way as it was. Touches nothing.
    void unsure();
    // var_lib_dir's path as the kernel named the held directory at the
    // last look, whether the places were reached there or not; empty when
    // it named none.
    boost::filesystem::path var_lib_path() const;
    // var_lib_dir's path where the last look reached the places below it
    // (by that path only root controls, the places met there); empty while
    // that look reached them by none.
    boost::filesystem::path reached_var_lib_path() const;

    // Detaches every binding in the directory, the directory's own too, and
    // removes the names; no binding is made after it.
    void close();

private:
    friend class px_handed_mount_t;
    px_handed_dir_t() = default;

    // A handed file's place: the file's name in it, and the place held
    // open.
    struct place_t
    {
        std::string file;
        px_fd_t dir;
    };

    // Detaches the binding at `name` (with the place there and what is in
    // it) and removes the name.
    void detach(std::string const& name);
    // Whether the place at `name` has no block or no name left.
    bool no_room(std::string const& name);
    px_handed_mount_t hand_file(int fd, std::string const& n, std::string const& name, boost::system::error_code& ec);

    std::mutex mutex_;
    bool closed_ = false;
    // The places of the handed files, by their names in the directory.
    std::map<std::string, place_t> places_;
    px_fd_t var_lib_;
    // The directory: the top of its tmpfs.
    px_fd_t dir_;
    std::uint64_t dev_ = 0;
    std::uint64_t ino_ = 0;
    // Whether "fd" is bound.
    bool fd_bound_ = false;

    // One look at a time (follow()), so that an older one never overrides
    // a newer one.
    std::mutex follow_mutex_;
    // Where the places are, as last found; its lock is held only to read or
    // set these, never across a disk call (the event loop reads them).
    mutable std::mutex where_mutex_;
    // Where the places were last reached.
    boost::filesystem::path path_;
    boost::filesystem::path var_lib_path_;
    // Why they are reached by no path; empty while they are.
    std::string why_not_;
    bool unsure_ = false;
    std::uint64_t moves_ = 0;
};

// One binding in the directory of handed places, detached (and its name
// removed) by detach() or on destruction.
class px_handed_mount_t
{
public:
    px_handed_mount_t() = default;
    ~px_handed_mount_t() { detach(); }
    px_handed_mount_t(px_handed_mount_t&& other) noexcept = default;
    px_handed_mount_t& operator=(px_handed_mount_t&& other) noexcept
    {
        if (this != &other) {
            detach();
            dir_ = std::move(other.dir_);
            name_ = std::move(other.name_);
            path_ = std::move(other.path_);
        }
        return *this;
    }

    bool made() const { return dir_ != nullptr; }
    // The path that reaches the bound stage or file.
    std::string const& path() const { return path_; }
    // For a file handed itself: whether its place has no block or no name
    // left (the engine filled it); before detach().
    bool no_room() const;
    void detach();

private:
    friend class px_handed_dir_t;
    std::shared_ptr<px_handed_dir_t> dir_;
    std::string name_;
    std::string path_;
};

inline px_handed_mount_t px_handed_dir_t::hand(int fd, boost::system::error_code& ec)
{
    return hand(fd, std::string(), ec);
}

// The handed places of this process (null while none), as set by its
// var_lib_dir; any thread.
std::shared_ptr<px_handed_dir_t> px_handed_places();
void px_set_handed_places(std::shared_ptr<px_handed_dir_t> dir);
// `changed` runs each time the process's handed places are set, on the
// thread that sets them, after they are; it must not block. Null: nothing.
void px_on_handed_places_set(std::function<void()> changed);

// The path by which clients are to reach now the file `shown` of
// var_lib_dir, named by var_lib_dir's path when it was checked (the path of
// a database, as it is handed to clients): in var_lib_dir's path as the
// last look of the handed places found it (renamed with a directory on the
// way, px_handed_dir_t::follow), or `shown` itself while the process has no
// handed places. Empty while the last look found var_lib_dir reached by no
// path it can vouch for (moved below another user's directory, covered by a
// mount, removed): no path is handed then. Any thread; touches no disk.
std::string px_var_lib_file_now(std::string const& shown);

// The path by which another process opens what this process holds open as
// `fd`, for reads only (a scan; never a cure): below the handed places' "fd"
// binding when `through_places` (the reader was seen to open it; nothing
// of it is left for a reader once this process has ended), else
// "/proc/<pid>/fd/<fd>", which resolves in every mount namespace of this
// process's pid namespace that has a /proc.
std::string px_handed_fd_path(int fd, bool through_places);
