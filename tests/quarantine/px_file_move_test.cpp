/*
 * Moves and deletes files named by a path, with or without the device and inode once recorded for
 * them. Each test builds a scratch tree with one source file and an open target directory,
 * disturbs it, and makes the call. Results come back in an error_code instead of an exception, and
 * the tests then look at the disk too, because a refusal has to leave the source name and any
 * existing target as they were.
 */
#include "quarantine/px_file_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "quarantine/quarantine_samples.h"
#include "common/tmpfs_mount.h"

namespace fs = boost::filesystem;

namespace {

// Wraps an errno value in the system category, so that it does not compare equal to a code of the
// same number from the quarantine's own category.
boost::system::error_code sys(int e)
{
    return boost::system::error_code(e, boost::system::system_category());
}

// A source directory with the file "f" (whose identity is recorded) and a
// target directory opened as a quarantine directory would be.
struct move_site_t
{
    move_site_t() : dir("px-file-move")
    {
        root = fs::canonical(dir.path()).string();
        fs::create_directories(root + "/src");
        fs::create_directories(root + "/dst");
        file = dir.write("src/f", "content");
        // The identity is taken straight after the write. A case that later swaps the file leaves
        // dev and ino describing the old one, unless it sets them again.
        struct stat const st = px_lstat_of(file);
        dev = st.st_dev;
        ino = st.st_ino;
        target = px_fd_t(::open((root + "/dst").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    }

    // Declared before target, so the descriptor is destroyed before the directory tree it points
    // into.
    scratch_dir_t dir;
    std::string root;
    std::string file;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    px_fd_t target;
};

TEST(FileMove, MoveWithIdentityRefusesAnythingButTheRecordedFile)
{
    struct case_t
    {
        char const* name;
        std::function<void(move_site_t&)> arrange;
        boost::system::error_code expected;
    };
    auto const replaced = [](move_site_t& t) {
        // The old file is renamed, not removed: while it exists its inode number stays in use, so
        // the new file cannot happen to get the same one.
        fs::rename(t.file, t.root + "/src/old");
        t.dir.write("src/f", "other");
    };
    // A check that follows links would find this name free, yet it has to count as taken.
    auto const dangling_target = [](move_site_t& t) { fs::create_symlink("/nonexistent", t.root + "/dst/d"); };
    // The link leads to the recorded inode, so following it would find a match. The expected ELOOP
    // shows that the link itself is refused.
    auto const link_to_file = [](move_site_t& t) {
        fs::rename(t.file, t.root + "/src/real");
        fs::create_symlink(t.root + "/src/real", t.file);
    };
    // The recorded identity is updated to the FIFO's, which leaves the file type as the only
    // ground for refusal. A plain blocking open for reading would also hang here, waiting for a
    // writer.
    auto const fifo = [](move_site_t& t) {
        fs::remove(t.file);
        ASSERT_EQ(::mkfifo(t.file.c_str(), 0600), 0);
        struct stat const st = px_lstat_of(t.file);
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    };
    auto const gone = [](move_site_t& t) { fs::remove(t.file); };
    auto const no_dir = [](move_site_t& t) { fs::remove_all(t.root + "/src"); };
    case_t const cases[] = {
        { "the recorded file", [](move_site_t&) {}, {} },
        { "replaced by another file", replaced, qm::make_error_code(qm::EC_FILE_WAS_CHANGED) },
        { "target name a dangling link", dangling_target, qm::make_error_code(qm::EC_FILE_EXISTS) },
        { "a link to the recorded file", link_to_file, sys(ELOOP) },
        { "a FIFO of the recorded identity", fifo, qm::make_error_code(qm::EC_FILE_WAS_CHANGED) },
        { "file gone", gone, sys(ENOENT) },
        { "directory gone", no_dir, sys(ENOENT) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        move_site_t t;
        c.arrange(t);
        // symlink_status looks at the name itself, so a link counts as existing. The cases with
        // the file or directory gone have false both before and after the call.
        bool const existed = fs::exists(fs::symlink_status(t.file));
        boost::system::error_code ec;
        px_move_file(t.file, t.dev, t.ino, t.target, "d", ec);
        EXPECT_EQ(ec, c.expected) << ec.message();
        if (!c.expected) {
            EXPECT_FALSE(fs::exists(t.file));
            EXPECT_EQ(read_file_or_empty(t.root + "/dst/d"), "content");
        } else {
            EXPECT_EQ(fs::exists(fs::symlink_status(t.file)), existed);
        }
    }
}

TEST(FileMove, MoveWithoutIdentityRefusesATakenNameAndCrossesNoDevice)
{
    move_site_t t;
    t.dir.write("dst/taken", "kept");
    boost::system::error_code ec;
    px_move_file(t.file, t.target, "taken", ec);
    EXPECT_EQ(ec, qm::make_error_code(qm::EC_FILE_EXISTS));
    // Checks the content as well, since rename() by itself would silently replace the existing
    // target.
    EXPECT_EQ(read_file_or_empty(t.root + "/dst/taken"), "kept");
    EXPECT_TRUE(fs::exists(t.file));

    tmpfs_mount_t other;
    // Skipping here ends the whole test, including the final move that needs no second device, but
    // the checks above have already run.
    if (!other.valid())
        GTEST_SKIP() << other.reason();
    px_fd_t far(::open(other.path().c_str(), O_RDONLY | O_DIRECTORY));
    ec.clear();
    px_move_file(t.file, far, "x", ec);
    // Another tmpfs is another device, which a rename cannot cross. EXDEV is handed to the caller,
    // and the source stays where it was.
    EXPECT_EQ(ec, sys(EXDEV));
    EXPECT_TRUE(fs::exists(t.file));

    // The last call left EXDEV in ec; clearing it makes the code checked below the result of this
    // move.
    ec.clear();
    px_move_file(t.file, t.target, "moved", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(read_file_or_empty(t.root + "/dst/moved"), "content");
}

TEST(FileMove, DeleteThreatFileGoesByInodeNotByName)
{
    move_site_t t;
    std::string const link = t.root + "/src/hard";
    fs::create_hard_link(t.file, link);
    boost::system::error_code ec;
    // Both names share one inode, so the identity recorded through "f" also fits "hard". Only the
    // given name goes, and the content stays reachable through the other.
    px_delete_threat_file(link, t.dev, t.ino, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(link));
    EXPECT_EQ(read_file_or_empty(t.file), "content");

    std::string const other = t.dir.write("src/other", "x");
    // A different file has a different inode, so the recorded identity no longer fits and nothing
    // is deleted.
    px_delete_threat_file(other, t.dev, t.ino, ec);
    EXPECT_EQ(ec, qm::make_error_code(qm::EC_FILE_WAS_CHANGED));
    EXPECT_TRUE(fs::exists(other));
}

TEST(FileMove, DeleteFileLeavesADirectory)
{
    move_site_t t;
    boost::system::error_code ec;
    px_delete_file(t.root + "/dst", ec);
    // On Linux, unlink() answers EISDIR for a directory, even an empty one like this.
    EXPECT_EQ(ec, sys(EISDIR));
    EXPECT_TRUE(fs::is_directory(t.root + "/dst"));
    ec.clear();
    px_delete_file(t.file, ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(t.file));
}

} // namespace
