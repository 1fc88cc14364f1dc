/*
 * Checks how device names are sorted into network shares and local devices, and compares the lists
 * of mount points with a real tmpfs mounted for the purpose. The tests that mount are skipped
 * where mounting is not permitted. What they look for is the resolved path of the mount point,
 * since the lists are searched for an exact match.
 */
#include "framework/px_mount_table.h"

#include <sys/mount.h>

#include <algorithm>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"

namespace fs = boost::filesystem;

namespace {

TEST(MountTable, NetworkSharesAreTold)
{
    struct case_t
    {
        char const* device;
        bool network;
    };
    // A colon alone does not make a share: ":/x" has no host before it, and the by-id name starts
    // with a slash, so its colon is part of a file name.
    case_t const cases[] = {
        { "//server/share", true },
        { "server:/export", true },
        { "10.0.0.1:/srv", true },
        { "/dev/sda1", false },
        { "tmpfs", false },
        { ":/x", false },
        { "/dev/disk/by-id/a:b", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(px_is_network_device(c.device), c.network) << c.device;
}

TEST(MountTable, MountPointsAreUnescaped)
{
    scratch_dir_t dir("px-mount-table");
    // The blank matters: the kernel writes it as \040 in its mount table, so the path is found
    // only if the escape has been undone.
    std::string const point = fs::canonical(dir.path()).string() + "/my disk";
    fs::create_directory(point);
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs";
    auto const all = px_get_mount_points();
    auto const local = px_get_local_mount_points();
    // The filter is given the device, which is the first argument of mount above, and keeps the
    // entries for which it returns true.
    auto const filtered = px_get_mount_points([](std::string const& d) { return d != "tmpfs"; });
    ::umount2(point.c_str(), MNT_DETACH);
    EXPECT_NE(std::find(all.begin(), all.end(), point), all.end());
    EXPECT_NE(std::find(local.begin(), local.end(), point), local.end());
    EXPECT_EQ(std::find(filtered.begin(), filtered.end(), point), filtered.end());
    EXPECT_NE(std::find(all.begin(), all.end(), fs::path("/")), all.end());
}

// The kept copy follows mounts and unmounts made after it was read.
TEST(MountTable, TheKeptTableFollowsChanges)
{
    scratch_dir_t dir("px-mount-cache");
    std::string const point = fs::canonical(dir.path()).string();
    // Asks for the kept table anew at each call, so the same question can be put before the mount,
    // during it and after it.
    auto const has = [&point] {
        auto const points = px_get_mount_points_cached();
        return std::find(points.begin(), points.end(), point) != points.end();
    };
    // This call also reads the table before anything is mounted, so the later answers show that an
    // existing copy is brought up to date.
    EXPECT_FALSE(has());
    EXPECT_EQ(px_get_mount_points(), px_get_mount_points_cached());
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs";
    EXPECT_TRUE(has());
    ::umount2(point.c_str(), MNT_DETACH);
    EXPECT_FALSE(has());
}

} // namespace
