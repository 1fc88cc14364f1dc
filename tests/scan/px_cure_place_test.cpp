#include "scan/px_cure_place.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/tmpfs_mount.h"
#include "framework/nb_error.h"
#include "framework/px_fd.h"
#include "scan/px_cure_stage.h"

namespace {

std::uint32_t const place_user = 1000;

// The place found for the file at `path`: its path, or "refused: <why>".
std::string place_of(std::string const& path)
{
    px_fd_t const fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd, &st) != 0)
        return "cannot open " + path;
    px_cure_place_t place;
    std::string why;
    boost::system::error_code ec;
    if (!px_find_cure_place(fd, st, place, why, ec))
        return "refused: " + why;
    struct stat dst {};
    EXPECT_EQ(0, ::fstat(place.dir, &dst));
    EXPECT_EQ(st.st_dev, dst.st_dev) << "the place is on the file's own device";
    return place.path.string();
}

std::string place_file(std::string const& path)
{
    std::ofstream(path) << "x";
    return path;
}

class CurePlace : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
    }
};

// The top directory of the file's own mount, however deep the file; on
// btrfs that of the file's own subvolume (its st_dev is the subvolume's, not
// the one in the mount table); none where a user owns the top directory.
TEST_F(CurePlace, TheTopDirectoryOfTheFilesOwnMountOrSubvolume)
{
    tmpfs_mount_t sticky("size=1m,mode=1777");
    tmpfs_mount_t users("size=1m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(sticky.valid()) << sticky.reason();
    ASSERT_TRUE(users.valid());
    ASSERT_EQ(0, ::mkdir((sticky.path() + "/a").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((sticky.path() + "/a/b").c_str(), 0755));
    ASSERT_EQ(0, ::chown((sticky.path() + "/a/b").c_str(), place_user, place_user));

    EXPECT_EQ(sticky.path(), place_of(place_file(sticky.path() + "/f")));
    EXPECT_EQ(sticky.path(), place_of(place_file(sticky.path() + "/a/b/f")));
    std::string const refused = place_of(place_file(users.path() + "/f"));
    EXPECT_EQ(0u, refused.rfind("refused: the top directory \"" + users.path() + "\" of the file's file system: ", 0))
        << refused;
    EXPECT_NE(std::string::npos, refused.find("owned by uid 1000")) << refused;

    btrfs_mount_t btrfs;
    if (!btrfs.valid())
        GTEST_SKIP() << btrfs.reason();
    std::string const sub = btrfs.make_subvolume("sub");
    ASSERT_FALSE(sub.empty()) << btrfs.reason();
    ASSERT_EQ(0, ::mkdir((sub + "/deep").c_str(), 0755));
    EXPECT_EQ(btrfs.path(), place_of(place_file(btrfs.path() + "/f")));
    EXPECT_EQ(sub, place_of(place_file(sub + "/deep/f")));
    // A subvolume a user owns is the user's.
    std::string const mine = btrfs.make_subvolume("mine");
    ASSERT_EQ(0, ::chown(mine.c_str(), place_user, place_user));
    EXPECT_EQ(0u, place_of(place_file(mine + "/f")).rfind("refused: ", 0));

    // The start-up pass finds the subvolumes' tops as well as the mounts.
    auto const candidates = px_cure_place_candidates();
    for (auto const& p : {btrfs.path(), sub, mine, sticky.path()})
        EXPECT_NE(candidates.end(), std::find(candidates.begin(), candidates.end(), boost::filesystem::path(p)))
            << p;

    // A stage goes into the subvolume, where the link can be made.
    std::string const file = place_file(sub + "/deep/g");
    px_fd_t const fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(0, ::fstat(fd, &st));
    px_cure_stage_t stage;
    boost::system::error_code ec;
    ASSERT_TRUE(stage.make(fd, st, "g", ec)) << stage.why();
    EXPECT_EQ(sub, stage.path().parent_path().string());
    std::string const handed = stage.handed();
    struct stat linked {};
    ASSERT_EQ(0, ::lstat(handed.c_str(), &linked));
    EXPECT_EQ(st.st_ino, linked.st_ino);
    stage.remove();
    EXPECT_NE(0, ::lstat(handed.c_str(), &linked));
}

} // namespace
