/*
 * Checks the descriptor owner, the file record and the opening functions on real files, FIFOs,
 * links and devices. The opening functions come in two forms: one reports through an error code
 * and returns a descriptor of -1, the other throws a filesystem_error that carries the code and
 * the path. The failure tables run each case through both forms, so the two cannot drift apart.
 * Leaks are found by looking at the process's own descriptor table, so nothing else may open or
 * close descriptors while such a test runs.
 */
#include "scan/px_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "framework/nb_error.h"

namespace fs = boost::filesystem;

namespace {

// A scratch directory that lives as long as the object; whatever a test left in it goes with it,
// so tests need no cleanup of their own.
class temp_dir_t
{
public:
    temp_dir_t() : path_(px_make_scratch_dir("px-file")) {}
    ~temp_dir_t()
    {
        // The error-code form keeps a failed removal from throwing out of the destructor.
        boost::system::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path const& path() const { return path_; }
    // Creates or truncates the file and returns its full path. The checks are EXPECT because
    // gtest's ASSERT macros return without a value and so cannot be used in a function that
    // returns one.
    fs::path file(std::string const& name, std::string const& content = "data") const
    {
        fs::path p = path_ / name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
        return p;
    }

private:
    fs::path path_;
};

// The count includes the descriptor that the iteration itself holds on the directory. That one is
// there in every call, so only the difference between two counts means anything.
int open_fd_count()
{
    int n = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++n;
    return n;
}

// F_GETFD changes nothing and fails with EBADF on a closed number. The kernel reuses numbers, so
// ask before anything else is opened.
bool fd_is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

boost::system::error_code const not_regular = qm::make_error_code(qm::EC_NOT_A_REGULAR_FILE);
boost::system::error_code const not_a_drive = qm::make_error_code(qm::EC_NOT_A_DRIVE);

} // namespace

TEST(PxFd, OwnsAndTransfersItsDescriptor)
{
    int raw = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(raw, 0);
    {
        px_fd_t a(raw);
        px_fd_t b(std::move(a));
        // Reading the moved-from object is intended: it must hold -1, or two owners would close
        // the same number.
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), raw);
        px_fd_t c;
        c = std::move(b);
        EXPECT_EQ(b.get(), -1);
        EXPECT_EQ(int(c), raw);
        EXPECT_TRUE(fd_is_open(raw));
    }
    EXPECT_FALSE(fd_is_open(raw));

    // Assigning over an owned descriptor closes it.
    int first = ::open("/dev/null", O_RDONLY);
    // Opened while the first is still open, so the two numbers differ and each can be checked by
    // itself.
    int second = ::open("/dev/null", O_RDONLY);
    {
        px_fd_t a(first);
        a = px_fd_t(second);
        EXPECT_FALSE(fd_is_open(first));
        EXPECT_TRUE(fd_is_open(second));
    }
    EXPECT_FALSE(fd_is_open(second));
}

TEST(PxFile, BuiltFromStatAndFromRecordedStat)
{
    temp_dir_t dir;
    fs::path p = dir.file("f", "12345");
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    auto f = std::make_shared<px_file_t>(p.string(), st);
    EXPECT_EQ(f->path, p.string());
    EXPECT_EQ(f->display_path, p.string());
    EXPECT_EQ(f->dev, st.st_dev);
    EXPECT_EQ(f->ino, st.st_ino);
    EXPECT_EQ(f->size, 5u);
    EXPECT_EQ(f->ctime, st.st_ctim.tv_sec);
    EXPECT_TRUE(f->hashes.sha1.empty());
    EXPECT_TRUE(f->hashes.sha256.empty());
    EXPECT_EQ(f->scan_time, 0);
    EXPECT_EQ(f->hash_time, 0);
    EXPECT_EQ(f->cloud_time, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(f->cloud_state, 0);

    // The four values all differ, so a field filled from the wrong source shows up.
    qm::FileStat full;
    full.set_dev(7);
    full.set_ino(8);
    full.set_size(9);
    full.set_ctime(10);
    px_file_t g("/a", full);
    EXPECT_EQ(g.dev, 7u);
    EXPECT_EQ(g.ino, 8u);
    EXPECT_EQ(g.size, 9u);
    EXPECT_EQ(g.ctime, 10);
    EXPECT_EQ(g.display_path, "/a");

    // A recorded stat without size and change time gives zeros for both.
    qm::FileStat bare;
    bare.set_dev(1);
    bare.set_ino(2);
    px_file_t h("/b", bare);
    EXPECT_EQ(h.size, 0u);
    EXPECT_EQ(h.ctime, 0);
}

// Files of the wrong type are refused by both forms, without blocking and
// without leaking the descriptor.
TEST(PxOpen, RefusesOtherFileTypes)
{
    temp_dir_t dir;
    fs::path const fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path const regular = dir.file("regular");

    struct case_t
    {
        char const* name;
        fs::path path;
        // Chooses the function under test: px_open_blkdev if true, px_open_file if false.
        bool blkdev;
        boost::system::error_code expected;
    };
    case_t const cases[] = {
        {"fifo without writer", fifo, false, not_regular},
        {"directory", dir.path(), false, not_regular},
        {"character device", "/dev/null", false, not_regular},
        {"regular file as drive", regular, true, not_a_drive},
        {"character device as drive", "/dev/null", true, not_a_drive},
        {"directory as drive", dir.path(), true, not_a_drive},
        {"fifo as drive", fifo, true, not_a_drive},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before both calls, so the comparison at the end of the round covers the returned
        // and the thrown refusal together.
        int const before = open_fd_count();

        boost::system::error_code ec;
        px_fd_t fd = c.blkdev ? px_open_blkdev(c.path, O_RDONLY, ec)
                              : px_open_file(c.path, O_RDONLY, 0, ec);
        EXPECT_EQ(ec, c.expected);
        EXPECT_EQ(fd.get(), -1);

        try {
            if (c.blkdev)
                px_open_blkdev(c.path, O_RDONLY);
            else
                px_open_file(c.path, O_RDONLY, 0);
            ADD_FAILURE() << "no exception";
        } catch (fs::filesystem_error const& e) {
            EXPECT_EQ(e.code(), c.expected);
            EXPECT_EQ(e.path1(), c.path);
        }
        EXPECT_EQ(open_fd_count(), before);
    }
}

TEST(PxOpen, SystemFailuresNameTheCall)
{
    temp_dir_t dir;
    fs::path const existing = dir.file("existing");
    fs::path const link = dir.path() / "link";
    // The target exists, so ELOOP in the table can only come from O_NOFOLLOW, not from a dangling
    // link.
    fs::create_symlink(existing, link);

    struct case_t
    {
        char const* name;
        fs::path path;
        int flags;
        int expected_errno;
    };
    case_t const cases[] = {
        {"missing", dir.path() / "missing", O_RDONLY, ENOENT},
        {"exclusive create of an existing file", existing, O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"link without following", link, O_RDONLY | O_NOFOLLOW, ELOOP},
        {"below a regular file", existing / "x", O_RDONLY, ENOTDIR},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        boost::system::error_code ec;
        EXPECT_EQ(px_open_file(c.path, c.flags, 0600, ec).get(), -1);
        EXPECT_EQ(ec, boost::system::error_code(c.expected_errno, boost::system::system_category()));
        try {
            px_open_file(c.path, c.flags, 0600);
            ADD_FAILURE() << "no exception";
        } catch (fs::filesystem_error const& e) {
            EXPECT_EQ(e.code().value(), c.expected_errno);
            // rfind with position 0 matches only at the start of the text, so this demands the
            // prefix and not just the word somewhere.
            EXPECT_EQ(std::string(e.what()).rfind("open: ", 0), 0u) << e.what();
            EXPECT_EQ(e.path1(), c.path);
        }
    }

    boost::system::error_code ec;
    EXPECT_EQ(px_open_blkdev(dir.path() / "missing", O_RDONLY, ec).get(), -1);
    EXPECT_EQ(ec, boost::system::error_code(ENOENT, boost::system::system_category()));
}

// O_NONBLOCK is used only for the open: it is gone afterwards unless the
// caller asked for it; read-write and exclusive opens never get it. Every
// opened descriptor is closed on exec.
TEST(PxOpen, NonBlockingOnlyWhileOpening)
{
    temp_dir_t dir;
    fs::path const f = dir.file("f");
    fs::path const link = dir.path() / "link";
    fs::create_symlink(f, link);

    struct case_t
    {
        char const* name;
        fs::path path;
        int flags;
        bool nonblock_after;
    };
    case_t const cases[] = {
        {"read-only", f, O_RDONLY, false},
        {"write-only", f, O_WRONLY, false},
        {"read-write", f, O_RDWR, false},
        {"asked for", f, O_RDONLY | O_NONBLOCK, true},
        {"through a symbolic link", link, O_RDONLY, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A code set before the call stays as it was on success.
        boost::system::error_code ec = qm::make_error_code(qm::EC_CANCELED);
        px_fd_t fd = px_open_file(c.path, c.flags, 0, ec);
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(ec, qm::make_error_code(qm::EC_CANCELED));
        int fl = ::fcntl(fd, F_GETFL);
        EXPECT_EQ((fl & O_NONBLOCK) != 0, c.nonblock_after);
        // The access mode is a small number, not separate flag bits (O_RDONLY is 0), so it has to
        // be masked out and compared whole.
        EXPECT_EQ(fl & O_ACCMODE, c.flags & O_ACCMODE);
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

        px_fd_t thrown = px_open_file(c.path, c.flags, 0);
        // The throwing form must leave the same flags as the error-code form.
        EXPECT_EQ((::fcntl(thrown, F_GETFL) & O_NONBLOCK) != 0, c.nonblock_after);
    }
}

TEST(PxOpen, ExclusiveCreateReturnsTheNewFile)
{
    temp_dir_t dir;
    fs::path const p = dir.path() / "new";
    // The mask is process-wide. It is set to a known value so the mode check below does not depend
    // on the caller's environment, and put back right after the open.
    mode_t const old_mask = ::umask(022);
    px_fd_t fd = px_open_file(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ::umask(old_mask);
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 0600 without the bits of mask 022 is still 0600, so the requested mode must arrive
    // unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::write(fd, "x", 1), 1);
}
