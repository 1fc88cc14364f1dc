// A directory with a /proc of its own mounted inside, for an engine to
// chroot into; the mount goes with the object. Header-only.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/scratch_dir.h"

class proc_root_t
{
public:
    proc_root_t()
    {
        proc_ = dir_.path() + "/proc";
        if (::mkdir(proc_.c_str(), 0555) != 0 || ::mount("proc", proc_.c_str(), "proc", 0, nullptr) != 0)
            reason_ = std::string("cannot mount a proc: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~proc_root_t()
    {
        if (mounted_)
            ::umount2(proc_.c_str(), MNT_DETACH);
    }
    proc_root_t(proc_root_t const&) = delete;
    proc_root_t& operator=(proc_root_t const&) = delete;

    bool valid() const { return mounted_; }
    std::string const& reason() const { return reason_; }
    std::string const& path() const { return dir_.path(); }

private:
    scratch_dir_t dir_{"engine-root"};
    std::string proc_;
    std::string reason_;
    bool mounted_ = false;
};
