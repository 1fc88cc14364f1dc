// The daemon's directory of handed places: where whatever the engine is
// handed in a path is mounted, so that the path names no process.
//
//     <var_lib_dir>/.pellax-handed/            a small tmpfs of its own,
//                                              root's, mode 0700, mounted
//                                              there as a private mount
//     <var_lib_dir>/.pellax-handed/<32 hex>    a cure's stage directory, or
//                                              the checked file itself, bound
//                                              there (px_handed_mount_t) on
//                                              an empty directory or a
//                                              socket's inode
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

    // Binds the directory or regular file held open as `fd` at a fresh
    // name; an empty binding and `ec` when it cannot be made or the
    // directory was closed.
    px_handed_mount_t hand(int fd, boost::system::error_code& ec);

    // "<directory>/fd/", through which another process of this machine
    // opens what this process holds open by its number while it lives;
    // empty when that binding could not be made.
    std::string const& fd_prefix() const { return fd_prefix_; }
    // The directory's path, and the identity of what is met there (the
    // tmpfs's top).
    boost::filesystem::path const& path() const { return path_; }
    std::uint64_t dev() const { return dev_; }
    std::uint64_t ino() const { return ino_; }

    // Detaches every binding in the directory, the directory's own too, and
    // removes the names; no binding is made after it.
    void close();

private:
    friend class px_handed_mount_t;
    px_handed_dir_t() = default;

    // Detaches the binding at `name` and removes the name.
    void detach(std::string const& name);

    std::mutex mutex_;
    bool closed_ = false;
    px_fd_t var_lib_;
    // The directory: the top of its tmpfs.
    px_fd_t dir_;
    boost::filesystem::path path_;
    std::string fd_prefix_;
    std::uint64_t dev_ = 0;
    std::uint64_t ino_ = 0;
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
    void detach();

private:
    friend class px_handed_dir_t;
    std::shared_ptr<px_handed_dir_t> dir_;
    std::string name_;
    std::string path_;
};

// The handed places of this process (null while none), as set by its
// var_lib_dir; any thread.
std::shared_ptr<px_handed_dir_t> px_handed_places();
void px_set_handed_places(std::shared_ptr<px_handed_dir_t> dir);

// The path by which another process opens what this process holds open as
// `fd`, for reads only (a scan; never a cure): below the handed places' "fd"
// binding when `through_places` (the reader was seen to open it; nothing
// of it is left for a reader once this process has ended), else
// "/proc/<pid>/fd/<fd>", which resolves in every mount namespace of this
// process's pid namespace that has a /proc.
std::string px_handed_fd_path(int fd, bool through_places);
