// The main of every test program: each runs in a mount namespace of its own,
// so what one test mounts (and the quarantine directories its daemons make
// there) is seen by that test and the processes it starts, never by the
// daemons of tests running beside it, whose start-up passes and discoveries
// look at every mount point.
#include <gtest/gtest.h>

#include "common/private_mounts.h"

int main(int argc, char** argv)
{
    // Where no namespace can be made, tests that mount skip with the reason.
    px_private_mounts();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
