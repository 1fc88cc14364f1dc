// A small btrfs of the test's own: made by mkfs.btrfs on a loop device of
// the test's (loop_device.h), mounted on a scratch directory, and detached
// again when the object goes. Tests run as root; where no loop device can be
// had, mkfs.btrfs is missing or mounting is not allowed, valid() is false and
// the test skips with reason(). Header-only.
#pragma once

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/child_run.h"
#include "common/loop_device.h"
#include "common/scratch_dir.h"

class btrfs_mount_t
{
public:
    btrfs_mount_t() : dir_("px-btrfs")
    {
        // The smallest size mkfs.btrfs takes with its default profiles; the
        // image is sparse.
        device_ = std::make_unique<loop_device_t>(true, off_t(128) << 20);
        if (!device_->valid()) {
            reason_ = "no loop device: " + device_->reason();
            return;
        }
        std::string mkfs;
        for (char const* p : {"/usr/sbin/mkfs.btrfs", "/sbin/mkfs.btrfs", "/usr/bin/mkfs.btrfs"})
            if (::access(p, X_OK) == 0) {
                mkfs = p;
                break;
            }
        if (mkfs.empty()) {
            reason_ = "no mkfs.btrfs (btrfs-progs)";
            return;
        }
        auto const made = run_program(mkfs, {"mkfs.btrfs", "-q", "-f", device_->path()}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
        if (made.status != 0) {
            reason_ = "mkfs.btrfs failed: " + made.out;
            return;
        }
        if (::mount(device_->path().c_str(), dir_.path().c_str(), "btrfs", 0, nullptr) != 0) {
            reason_ = std::string("cannot mount a btrfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~btrfs_mount_t()
    {
        if (mounted_)
            ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    btrfs_mount_t(btrfs_mount_t const&) = delete;
    btrfs_mount_t& operator=(btrfs_mount_t const&) = delete;

    bool valid() const { return mounted_; }
    std::string const& reason() const { return reason_; }
    // The mount point.
    std::string const& path() const { return dir_.path(); }

    // Makes the subvolume `name` in the top volume's root and returns its
    // path; empty (and reason() set) when the kernel refuses.
    std::string make_subvolume(std::string const& name)
    {
        int const fd = ::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        btrfs_ioctl_vol_args args;
        std::memset(&args, 0, sizeof args);
        std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
        bool const made = fd >= 0 && ::ioctl(fd, BTRFS_IOC_SUBVOL_CREATE, &args) == 0;
        if (!made)
            reason_ = std::string("cannot make a subvolume: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return made ? path() + "/" + name : std::string();
    }

private:
    // Removed last: the file system is detached first.
    scratch_dir_t dir_;
    std::unique_ptr<loop_device_t> device_;
    std::string reason_;
    bool mounted_ = false;
};
