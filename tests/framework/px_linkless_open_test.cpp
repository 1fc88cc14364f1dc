/*
 * Runs two ways of opening a path without following symbolic links over the same tables of cases
 * and demands the same outcome from both. The fixture builds a small tree in a scratch directory,
 * with one link to a directory and one to a file, and each test loops over the ways. Success is
 * judged by inode number, failure by the error code and by what px_user_path_error makes of it.
 * The last test also changes permission bits and the thread's file system identity, so each round
 * has to leave the modes as it found them.
 */
#include "framework/px_linkless_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_fs_identity.h"

namespace fs = boost::filesystem;

namespace {

using open_t = std::function<px_fd_t(int, std::string const&, int, boost::system::error_code&)>;

// Both ways of opening, which must agree.
struct way_t
{
    char const* name;
    open_t open;
};

way_t const ways[] = {
    {"one call", px_open_linkless},
    {"walk", px_open_linkless_walk},
};

class LinklessOpen : public testing::Test
{
protected:
    LinklessOpen()
    {
        // The scratch directory may itself lie below a link. Such a link in the prefix would be
        // refused in every case, before the part under test is reached, so the root is resolved
        // first.
        root = fs::canonical(dir.path()).string();
        fs::create_directories(root + "/a/b");
        dir.write("a/b/file", "x");
        fs::create_symlink("b", root + "/a/dirlink");
        fs::create_symlink("file", root + "/a/b/filelink");
    }

    static ino_t ino_of(int fd)
    {
        struct stat st {};
        ::fstat(fd, &st);
        return st.st_ino;
    }

    // lstat does not follow a link at the end, so a path that named a link would give the link's
    // own inode and not match the file behind it.
    static ino_t ino_of(std::string const& path)
    {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_ino;
    }

    // Initialised here so that the directory exists before the constructor's body resolves it and
    // fills it.
    scratch_dir_t dir{"px-linkless-open"};
    std::string root;
};

} // namespace

TEST_F(LinklessOpen, OpensWhatThePathReachesAsWritten)
{
    // The base for the relative case. It has to stay open until the loops end, because the table
    // below copies only its number and does not own it.
    px_fd_t const at(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct case_t
    {
        char const* name;
        int at;
        std::string path;
        int flags;
        std::string reached;
    };
    // The untidy path takes the parts a, ".", b, "..", b and file in turn, and so ends at
    // a/b/file. It has no link in it, so ".." and doubled slashes alone must not cause a refusal.
    case_t const cases[] = {
        {"absolute, read only", AT_FDCWD, root + "/a/b/file", O_RDONLY, root + "/a/b/file"},
        {"absolute, O_PATH", AT_FDCWD, root + "/a/b/file", O_PATH, root + "/a/b/file"},
        {"a directory", AT_FDCWD, root + "/a/b", O_PATH | O_DIRECTORY, root + "/a/b"},
        {"relative to a directory", at, "a/b/file", O_RDONLY, root + "/a/b/file"},
        {"empty and dot parts, \"..\"", AT_FDCWD, root + "//a/./b/../b/file", O_PATH, root + "/a/b/file"},
        {"the root directory", AT_FDCWD, "/", O_PATH | O_DIRECTORY, "/"},
    };
    for (auto const& way : ways) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + c.name);
            boost::system::error_code ec;
            px_fd_t const fd = way.open(c.at, c.path, c.flags, ec);
            // Fatal, because the checks after it need an open descriptor.
            ASSERT_TRUE(fd.valid()) << ec.message();
            EXPECT_FALSE(ec);
            EXPECT_EQ(ino_of(c.reached), ino_of(fd));
            // No case passes O_CLOEXEC, so both ways have to set it by themselves.
            EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
}

TEST_F(LinklessOpen, RefusesEveryLinkOnTheWayAndAtTheEnd)
{
    // /proc/<pid>/root and cwd are links of /proc that lead anywhere,
    // another mount namespace included.
    std::string const self = "/proc/" + std::to_string(::getpid());
    struct case_t
    {
        char const* name;
        std::string path;
        int flags;
    };
    // The kernel reports a final link differently by flags: with O_NOFOLLOW, O_PATH alone opens
    // the link itself, and O_DIRECTORY gives ENOTDIR. Both ways must still report these as links.
    // /proc/self is a link too, which is why the cases for root and cwd go through the numeric
    // pid: otherwise self would be refused first and the link in question never reached.
    case_t const cases[] = {
        {"a link to a directory on the way", root + "/a/dirlink/file", O_RDONLY},
        {"a link at the end", root + "/a/b/filelink", O_RDONLY},
        {"a link at the end, O_PATH", root + "/a/b/filelink", O_PATH},
        {"a link at the end, a directory asked for", root + "/a/dirlink", O_RDONLY | O_DIRECTORY},
        {"a process's root on the way", self + "/root" + root + "/a/b/file", O_PATH},
        {"a process's working directory", self + "/cwd", O_PATH | O_DIRECTORY},
        {"/proc/self", "/proc/self/status", O_RDONLY},
    };
    for (auto const& way : ways) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + c.name);
            boost::system::error_code ec;
            px_fd_t const fd = way.open(AT_FDCWD, c.path, c.flags, ec);
            EXPECT_FALSE(fd.valid());
            // This condition is ELOOP. It is the code that px_user_path_error turns into a denied
            // permission on the next line.
            EXPECT_EQ(boost::system::errc::too_many_symbolic_link_levels, ec) << ec.message();
            EXPECT_EQ(qm::make_error_code(qm::EC_PERMISSION_DENIED), px_user_path_error(ec));
        }
    }
}

TEST_F(LinklessOpen, OtherFailuresKeepTheirErrno)
{
    struct case_t
    {
        char const* name;
        std::string path;
        int err;
    };
    // A regular file in the middle of a path gives ENOTDIR, while a part that does not exist gives
    // ENOENT wherever it stands. An empty path is an error as well and does not stand for the
    // starting directory.
    case_t const cases[] = {
        {"a missing part", root + "/a/missing/file", ENOENT},
        {"a missing file", root + "/a/b/missing", ENOENT},
        {"below a regular file", root + "/a/b/file/x", ENOTDIR},
        {"an empty path", "", ENOENT},
    };
    for (auto const& way : ways) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + c.name);
            boost::system::error_code ec;
            EXPECT_FALSE(way.open(AT_FDCWD, c.path, O_PATH, ec).valid());
            EXPECT_EQ(nb_errno_code(c.err), ec) << ec.message();
            // These codes have to pass through unchanged, so that a missing file is not reported
            // as a denied permission.
            EXPECT_EQ(ec, px_user_path_error(ec)) << "not the user's refusal";
        }
    }
}

// A user needs search alone on the way, as the kernel's own lookup does;
// without it the kernel refuses, as it would the user.
TEST_F(LinklessOpen, SearchesAsTheCallingThreadsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: another uid";
    ::chmod(root.c_str(), 0755);
    ::chmod((root + "/a").c_str(), 0711);
    ::chmod((root + "/a/b").c_str(), 0711);
    // The tree was made by root, so this user falls under the last digit of each mode: 0711 leaves
    // it search without read, and 0700 leaves it nothing.
    nb_fs_identity_t const user(1000, 1000, {});
    // Each round starts with a at 0711, closes it to 0700 for the second attempt and opens it
    // again at the end. Without that last step the second way would fail its first attempt.
    for (auto const& way : ways) {
        SCOPED_TRACE(way.name);
        boost::system::error_code ec;
        {
            // The scope ends before the next chmod, which has to run as root again because the
            // user does not own the directory.
            nb_fs_identity_scope_t const as(&user);
            EXPECT_TRUE(way.open(AT_FDCWD, root + "/a/b/file", O_PATH, ec).valid()) << ec.message();
        }
        ::chmod((root + "/a").c_str(), 0700);
        {
            nb_fs_identity_scope_t const as(&user);
            EXPECT_FALSE(way.open(AT_FDCWD, root + "/a/b/file", O_PATH, ec).valid());
        }
        // A refusal for lack of search permission ends in the same code as a refused link.
        EXPECT_EQ(qm::make_error_code(qm::EC_PERMISSION_DENIED), px_user_path_error(ec)) << ec.message();
        ::chmod((root + "/a").c_str(), 0711);
    }
}
