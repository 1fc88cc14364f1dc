// The main of every test program: each runs in a mount namespace of its own,
// so what one test mounts (and the quarantine directories its daemons make
// there) is seen by that test and the processes it starts, never by the
// daemons of tests running beside it, whose start-up passes and discoveries
// look at every mount point. The machine's mounts (but the root, the
// system's own and those holding the checkout) and its home directories are
// left out of it. The machine's own quarantine directories and
// cure stages are hidden in it: no test, and no daemon a test starts, sees or
// changes them, and /tmp, where tests make their files, is a tmpfs of the
// test's own (a checkout below /tmp bound into it), so nothing a test leaves
// there outlives it; so is /run, where daemons keep the marks of the
// database files they write (the machine's entries bound into it, but for
// its directory of marks: the test's daemons make their own). A test that
// could reach the machine's /run, or its quarantines, does not run.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "common/private_mounts.h"

int main(int argc, char** argv)
{
    // Where no namespace can be made, tests that mount skip with the reason.
    px_private_mounts();
    // Only the mounts the test makes are places where its daemons look for
    // quarantines, besides the root and the system's own.
    std::string const mounts = px_leave_host_mounts();
    if (!mounts.empty())
        std::fprintf(stderr, "test_main: %s\n", mounts.c_str());
    // Scratch directories on a file system of the test's own.
    std::string const tmp = px_private_tmp();
    if (!tmp.empty())
        std::fprintf(stderr, "test_main: %s\n", tmp.c_str());
    // Nor the machine's run-time directory, where daemons mark the database
    // files they write: a test that could reach it does not run.
    std::string const run = px_private_run();
    if (!run.empty()) {
        std::fprintf(stderr, "test_main: %s\n", run.c_str());
        if (!px_run_is_private() && ::access("/run", W_OK) == 0) {
            std::fprintf(stderr, "test_main: the daemons of the tests would keep their marks in the machine's /run\n");
            return 1;
        }
    }
    // And no home directory of the machine's.
    std::string const homes = tmp.empty() ? px_leave_host_homes() : "";
    if (!homes.empty())
        std::fprintf(stderr, "test_main: %s\n", homes.c_str());
    // A test that could reach the machine's quarantine does not run.
    std::string const hidden = px_hide_host_quarantines();
    if (!hidden.empty()) {
        std::fprintf(stderr, "test_main: %s\n", hidden.c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
