// A mount namespace of the test process's own: what the test mounts after
// this is seen by it and by the daemons and stand-ins it starts later, and
// by no daemon of another test (whose start-up passes look at every mount
// point's quarantine directory). Mounts made before stay visible; nothing
// mounted here reaches the machine's namespace. Header-only.
//
//     static void SetUpTestSuite() { problem() = px_private_mounts(); }
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

// Empty when done, else why not.
inline std::string px_private_mounts()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    return {};
}
