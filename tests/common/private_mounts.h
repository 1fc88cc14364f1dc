// A mount namespace of the test process's own: what the test mounts after
// this is seen by it and by the daemons and stand-ins it starts later, and
// by no daemon of another test (whose start-up passes look at every mount
// point's quarantine directory). Mounts made before stay visible; nothing
// mounted here reaches the machine's namespace. Header-only.
//
// The daemon of a fixture is started when the fixture is made, so the
// namespace is made before, in SetUpTestSuite:
//
//     static void SetUpTestSuite() { px_private_mounts(); }
//     void SetUp() override
//     {
//         if (!px_private_mounts().empty())
//             GTEST_SKIP() << px_private_mounts();
//         ...
//     }
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

// Makes the namespace on the first call; empty when that was done, else
// why not.
inline std::string const& px_private_mounts()
{
    static std::string const problem = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        return std::string();
    }();
    return problem;
}
