// A threats fixture with a tmpfs of the test's own, `fs` (mode 0755), for
// the files a test makes and the quarantines they go to: never the host's.
// Where no tmpfs can be mounted the test skips; a fixture built on it
// returns from its own SetUp when IsSkipped().
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"

class tmpfs_threats_fixture_t : public threats_fixture_t
{
protected:
    explicit tmpfs_threats_fixture_t(std::string const& options = "size=4m", pellax_options_t daemon_options = {})
        : threats_fixture_t(std::move(daemon_options)), fs(options)
    {
    }

    void SetUp() override
    {
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        threats_fixture_t::SetUp();
        ::chmod(fs.path().c_str(), 0755);
    }

    tmpfs_mount_t fs;
};
