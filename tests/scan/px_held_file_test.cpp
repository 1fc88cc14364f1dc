/*
 * Checks that a scanned file can be opened through a directory held open on behalf of a user. The
 * fixture builds a small tree as root, and the tests vary the directory modes or put links in the
 * path. px_open_held_dir walks to the parent directory and fills the held object, which
 * px_open_held_file and px_user_may_change then use.
 */
#include "scan/px_held_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_identity.h"

namespace fs = boost::filesystem;

namespace {

std::uint32_t const user = 1000;

// root 0755 / top (mode of the case) / mine (the user's, 0700) / file
class HeldFile : public testing::Test
{
protected:
    void SetUp() override
    {
        // Root is required both to chown the tree to another uid and to attempt lookups under that
        // uid.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: another uid";
        // The scratch path is resolved first, because a symbolic link in it would make the open
        // fail for a reason unrelated to the case.
        root = fs::canonical(dir.path()).string();
        ::chmod(root.c_str(), 0755);
        top = root + "/top";
        mine = top + "/mine";
        file = mine + "/file";
        fs::create_directories(mine);
        dir.write("top/mine/file", "x");
        ASSERT_EQ(0, ::chown(mine.c_str(), user, user));
        ASSERT_EQ(0, ::chown(file.c_str(), user, user));
        ASSERT_EQ(0, ::chmod(mine.c_str(), 0700));
    }

    scratch_dir_t dir{"px-held-file"};
    std::string root, top, mine, file;
    nb_fs_identity_t const as_user{user, user, {}};
};

} // namespace

// The user needs search alone on the way, as the kernel's own lookup does,
// and what root then holds serves every later step: the name, its inode
// flags and the directory's.
TEST_F(HeldFile, AUserReachesTheDirectoryWithSearchAlone)
{
    struct case_t
    {
        char const* name;
        mode_t top_mode;
        bool reached;
    };
    // The top directory stays root's, so uid 1000 falls under the last octal digit: 0711 gives 1,
    // search alone, and 0744 gives 4, read without search.
    case_t const cases[] = {
        {"below a 0755 directory", 0755, true},
        {"below a search-only 0711 directory", 0711, true},
        {"below a 0700 directory", 0700, false},
        {"below a 0744 directory, read without search", 0744, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, ::chmod(top.c_str(), c.top_mode));
        px_held_file_t held;
        boost::system::error_code ec;
        bool const opened = px_open_held_dir(file, &as_user, held, ec);
        ASSERT_EQ(c.reached, opened) << ec.message();
        if (!c.reached) {
            EXPECT_EQ(boost::system::errc::permission_denied, ec) << ec.message();
            continue;
        }
        EXPECT_EQ(mine, held.dir_path.string());
        EXPECT_EQ("file", held.name);
        struct stat st;
        ::stat(file.c_str(), &st);
        // Passing the device and inode from stat ties the open to that very file, not merely to
        // its name.
        px_fd_t const opened_file = px_open_held_file(held, st.st_dev, st.st_ino, ec);
        ASSERT_TRUE(opened_file.valid()) << ec.message();
        EXPECT_TRUE(px_user_may_change(user, opened_file, held.st, held.dir, true, ec)) << ec.message();
    }
}

TEST_F(HeldFile, TheUsersLastDirectoryNeedsSearch)
{
    // Mode 0600 leaves the owner read and write but no search bit.
    ASSERT_EQ(0, ::chmod(mine.c_str(), 0600));
    px_held_file_t held;
    boost::system::error_code ec;
    EXPECT_FALSE(px_open_held_dir(file, &as_user, held, ec));
    EXPECT_EQ(boost::system::errc::permission_denied, ec) << ec.message();
    EXPECT_TRUE(px_open_held_dir(file, nullptr, held, ec)) << "root searches anywhere: " << ec.message();
}

TEST_F(HeldFile, NoLinkOfAnyKindOnTheWay)
{
    ::chmod(top.c_str(), 0755);
    fs::create_symlink(mine, root + "/link");
    // The root entry in /proc is a link to the process's root directory, so this path leads to the
    // same file and must still be refused.
    std::string const magic = "/proc/" + std::to_string(::getpid()) + "/root" + file;
    for (auto const* as : {static_cast<nb_fs_identity_t const*>(nullptr), &as_user}) {
        for (std::string const& path : {root + "/link/file", magic}) {
            SCOPED_TRACE(std::string(as ? "user: " : "root: ") + path);
            px_held_file_t held;
            boost::system::error_code ec;
            EXPECT_FALSE(px_open_held_dir(path, as, held, ec));
            EXPECT_EQ(boost::system::errc::too_many_symbolic_link_levels, ec) << ec.message();
        }
    }
}
