/*
 * Checks how the immutable and append-only inode flags are lifted from an open file and later put
 * back. The fixture makes a file on a private ext4 and remembers its original flags, on which the
 * tests build their combinations. px_clear_inode_flags returns the bits it removed, and the caller
 * hands that value to px_restore_inode_flags. The remaining tests cover descriptors without inode
 * flags and a bad descriptor.
 */
#include "scan/px_inode_flags.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/ext4_mount.h"
#include "scan/px_file.h"

namespace fs = boost::filesystem;

namespace {

// A failed read is recorded as a test failure and yields 0, without ending the test.
int get_flags(int fd)
{
    int flags = 0;
    EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
    return flags;
}

// A file on an ext4 of the test's own, which keeps inode flags; every flag
// is cleared again before the file is removed.
class InodeFlags : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!fs_.valid())
            GTEST_SKIP() << "no ext4 of the test's own: " << fs_.reason();
        dir_ = fs::path(fs_.path()) / "flags";
        fs::create_directories(dir_);
        path_ = dir_ / "f";
        fd_ = px_fd_t(::open(path_.c_str(), O_RDWR | O_CREAT, 0600));
        int flags = 0;
        ASSERT_TRUE(fd_.valid()) << std::strerror(errno);
        ASSERT_EQ(::ioctl(fd_, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
        // A trial run, since setting this flag takes a privilege the process may lack. The
        // original flags are written back at once, or the file would start each test immutable.
        int probe = flags | FS_IMMUTABLE_FL;
        if (::ioctl(fd_, FS_IOC_SETFLAGS, &probe) != 0)
            GTEST_SKIP() << "cannot set the immutable flag: " << std::strerror(errno);
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        base_ = flags;
    }

    // Also runs after a skipped SetUp, hence the checks for a valid descriptor and a non-empty
    // path. The flags go first because an immutable or append-only file cannot be unlinked.
    void TearDown() override
    {
        if (fd_.valid()) {
            int base = base_;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &base);
        }
        fd_.reset();
        if (!dir_.empty()) {
            boost::system::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // Sets `flags` on top of the flags the file was made with (such as
    // ext4's extents flag).
    void set_flags(int flags)
    {
        // The ioctl replaces the whole flag word, so the original bits must be sent along;
        // set_flags(0) therefore returns the file to its starting state.
        flags |= base_;
        ASSERT_EQ(::ioctl(fd_, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    }

    ext4_mount_t fs_;
    fs::path dir_;
    fs::path path_;
    px_fd_t fd_;
    int base_ = 0;
};

} // namespace

TEST_F(InodeFlags, LiftsAndRestoresImmutableAndAppendOnly)
{
    struct case_t
    {
        char const* name;
        int set;
        int lifted;
    };
    case_t const cases[] = {
        {"none", 0, 0},
        {"append-only", FS_APPEND_FL, FS_APPEND_FL},
        {"immutable", FS_IMMUTABLE_FL, FS_IMMUTABLE_FL},
        {"both", FS_IMMUTABLE_FL | FS_APPEND_FL, FS_IMMUTABLE_FL | FS_APPEND_FL},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // No-dump stands for the bits that both functions must leave alone.
        set_flags(c.set | FS_NODUMP_FL);

        // Only the lifted bits come back: the append-only case returns FS_APPEND_FL, without the
        // no-dump or original bits.
        EXPECT_EQ(px_clear_inode_flags(fd_), c.lifted);
        EXPECT_EQ(get_flags(fd_), base_ | FS_NODUMP_FL);

        // The file can now be changed and renamed.
        px_fd_t writer(::open(path_.c_str(), O_WRONLY | O_TRUNC));
        // Either flag would make this truncating open and the renames below fail. The file gets
        // its old name back because the next case opens it by path.
        EXPECT_TRUE(writer.valid()) << std::strerror(errno);
        fs::path const moved = dir_ / "moved";
        EXPECT_EQ(::rename(path_.c_str(), moved.c_str()), 0) << std::strerror(errno);
        EXPECT_EQ(::rename(moved.c_str(), path_.c_str()), 0) << std::strerror(errno);

        if (c.lifted)
            px_restore_inode_flags(fd_, c.lifted);
        EXPECT_EQ(get_flags(fd_), base_ | c.set | FS_NODUMP_FL);
        set_flags(0);
    }
}

TEST_F(InodeFlags, RestoreKeepsBitsChangedMeanwhile)
{
    set_flags(FS_IMMUTABLE_FL | FS_APPEND_FL);
    int const lifted = px_clear_inode_flags(fd_);
    ASSERT_EQ(lifted, FS_IMMUTABLE_FL | FS_APPEND_FL);
    // Stands for another program changing flags between lift and restore. The restore has to add
    // the lifted bits to the current word; writing back an earlier word would lose no-atime.
    set_flags(FS_NOATIME_FL);
    px_restore_inode_flags(fd_, lifted);
    EXPECT_EQ(get_flags(fd_), base_ | FS_NOATIME_FL | FS_IMMUTABLE_FL | FS_APPEND_FL);
}

// Without inode flags there is nothing to lift.
TEST(InodeFlagsFallback, NothingToLiftWithoutInodeFlags)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    px_fd_t reader(pipe_fds[0]), writer(pipe_fds[1]);
    int flags = 0;
    ASSERT_EQ(::ioctl(reader, FS_IOC_GETFLAGS, &flags), -1);
    // Confirms the premise that a pipe rejects the request with ENOTTY, which the lift must treat
    // as nothing lifted, not as an error.
    ASSERT_EQ(errno, ENOTTY);
    EXPECT_EQ(px_clear_inode_flags(reader), 0);

    // A file of the machine's tmpfs that never has a name.
    px_fd_t fd(::open("/dev/shm", O_RDWR | O_TMPFILE, 0600));
    if (!fd.valid())
        GTEST_SKIP() << "cannot create a file in /dev/shm: " << std::strerror(errno);
    EXPECT_EQ(px_clear_inode_flags(fd), 0);
}

// Descriptor -1 makes the ioctl fail with EBADF, which is 9 on Linux and so appears as system:9 in
// the log. The lift reports it to its caller by exception, while the restore returns normally and
// leaves one warning.
TEST(InodeFlagsFallback, FailuresThrowOnLiftAndAreLoggedOnRestore)
{
    try {
        px_clear_inode_flags(-1);
        ADD_FAILURE() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EBADF, boost::system::system_category()));
        EXPECT_EQ(std::string(e.what()).rfind("ioctl: ", 0), 0u) << e.what();
    }

    scoped_log_capture_t capture;
    px_restore_inode_flags(-1, FS_IMMUTABLE_FL);
    auto const warnings = capture.log().texts(NB_LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Failed to restore inode flags: ioctl: Bad file descriptor [system:9]");
}
