// A small ext4 of the test's own on a loop device (loop_device.h), mounted
// on a scratch directory and detached when the object goes; valid() false
// (and reason()) where the machine allows none. Header-only.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/loop_device.h"
#include "common/scratch_dir.h"

class ext4_mount_t
{
public:
    // `block_size`: mkfs's own choice when 0.
    explicit ext4_mount_t(int block_size = 0) : loop_(false, 16 << 20), dir_("px-ext4")
    {
        if (!loop_.valid()) {
            reason_ = loop_.reason();
            return;
        }
        std::string const blocks = block_size > 0 ? "-b " + std::to_string(block_size) + " " : "";
        std::string const mkfs = "mkfs.ext4 -q -F " + blocks + loop_.path() + " >/dev/null 2>&1";
        if (std::system(mkfs.c_str()) != 0) {
            reason_ = "mkfs.ext4 failed on " + loop_.path();
            return;
        }
        path_ = boost::filesystem::canonical(dir_.path()).string();
        if (::mount(loop_.path().c_str(), path_.c_str(), "ext4", 0, nullptr) != 0)
            reason_ = std::string("cannot mount an ext4: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~ext4_mount_t()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }

    bool valid() const { return mounted_; }
    std::string const& reason() const { return reason_; }
    std::string const& path() const { return path_; }
    // The loop device it is on ("/dev/loop<n>").
    std::string const& device() const { return loop_.path(); }

private:
    loop_device_t loop_;
    scratch_dir_t dir_;
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};
