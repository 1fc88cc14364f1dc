// A small tmpfs of the test's own, mounted on a scratch directory and
// detached again when the object goes. Tests run as root; where mounting is
// not allowed, valid() is false and the test skips with reason().
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/scratch_dir.h"

// Moves the calling process, and the daemons it starts later, into a mount
// namespace of its own: a tmpfs mounted afterwards is seen by no other
// process. A daemon's start-up recovery walks the quarantine directories of
// every mount point; without this, a daemon of another test finishes or
// removes the entries that this test's daemon is making. False when the
// kernel refuses.
inline bool px_private_mount_namespace()
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The same as the first base or member of a fixture, so that the switch
// comes before the daemon starts.
struct px_private_mounts_t
{
    px_private_mounts_t() : isolated(px_private_mount_namespace()) {}
    bool isolated;
};

class tmpfs_mount_t
{
public:
    explicit tmpfs_mount_t(std::string const& options = "size=4m")
        : dir_("px-qtmpfs")
    {
        path_ = boost::filesystem::canonical(dir_.path()).string();
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~tmpfs_mount_t()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    tmpfs_mount_t(tmpfs_mount_t const&) = delete;
    tmpfs_mount_t& operator=(tmpfs_mount_t const&) = delete;

    bool valid() const { return mounted_; }
    std::string const& reason() const { return reason_; }
    // The mount point (canonical).
    std::string const& path() const { return path_; }

    // Turns the file system read-only; false when the kernel refuses.
    bool remount_read_only()
    {
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    scratch_dir_t dir_;
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};
