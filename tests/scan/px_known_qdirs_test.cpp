// The register of quarantine directories by identity: a qdir stays known
// under any name it is given, also at the top of a btrfs subvolume, and is
// forgotten once removed, whatever directory gets its inode next; an
// ended entry's files leave the register. While the qdirs on disk are
// still being noted (right after the start), a walk waits for them.
#include "scan/px_known_qdirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/ext4_mount.h"
#include "common/read_file.h"
#include "common/tmpfs_mount.h"
#include "framework/px_fd.h"
#include "scan/px_quarantine_path.h"

namespace {

// Makes `path` root's, 0700, and notes it as the daemon does when it opens
// a qdir.
testing::AssertionResult noted(std::string const& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0)
        return testing::AssertionFailure() << "mkdir " << path << ": " << std::strerror(errno);
    px_fd_t const fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return testing::AssertionFailure() << "open " << path << ": " << std::strerror(errno);
    px_note_qdir(st.st_dev, st.st_ino, path, fd.get());
    return testing::AssertionSuccess();
}

// Whether the directory at `path` is known, looked at as a walk does: by
// its name in its parent.
bool known(std::string const& path)
{
    std::string::size_type const slash = path.rfind('/');
    px_fd_t const parent(::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char const* const name = path.c_str() + slash + 1;
    struct stat st;
    return parent.valid() && ::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0
           && px_known_qdir(parent.get(), name, st);
}

// A qdir renamed or moved is still known under its new name, and says where
// it went; one whose owner or mode is no longer a qdir's is not known.
TEST(KnownQdirs, AQdirIsKnownUnderAnyNameWhileItIsRootsAnd0700)
{
    tmpfs_mount_t tmpfs;
    btrfs_mount_t btrfs;
    struct case_t
    {
        char const* what;
        std::string top;  // empty: the file system is not at hand
    };
    std::string const subvolume = btrfs.valid() ? btrfs.make_subvolume("sub") : std::string();
    case_t const cases[] = {
        {"tmpfs", tmpfs.valid() ? tmpfs.path() : std::string()},
        {"the top of a btrfs subvolume, whose device is not the mount's", subvolume},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.top.empty())
            continue;
        std::string const q = c.top + "/" + px_qdir_name;
        std::string const moved = c.top + "/renamed";
        ASSERT_TRUE(noted(q));
        EXPECT_TRUE(known(q));
        EXPECT_EQ("", px_qdir_now_at(q)) << "still at its place";
        ASSERT_EQ(0, ::rename(q.c_str(), moved.c_str()));
        EXPECT_TRUE(known(moved));
        EXPECT_EQ(moved, px_qdir_now_at(q));
        ASSERT_EQ(0, ::chmod(moved.c_str(), 0755));
        EXPECT_FALSE(known(moved)) << "no longer 0700";
        ASSERT_EQ(0, ::chmod(moved.c_str(), 0700));
        ASSERT_EQ(0, ::chown(moved.c_str(), 1000, 1000));
        EXPECT_FALSE(known(moved)) << "no longer root's";
        ASSERT_EQ(0, ::chown(moved.c_str(), 0, 0));
        EXPECT_TRUE(known(moved));
        ASSERT_EQ(0, ::rmdir(moved.c_str()));
        EXPECT_EQ("", px_qdir_now_at(q)) << "removed";
    }
}

// On ext4, which gives a freed inode to the next file, root's own 0700
// directory on the inode of a removed qdir is no qdir.
TEST(KnownQdirs, ADirectoryOnTheInodeOfARemovedQdirIsNotKnown)
{
    ext4_mount_t disk;
    if (!disk.valid())
        GTEST_SKIP() << disk.reason();
    std::string const q = disk.path() + "/" + px_qdir_name;
    ASSERT_TRUE(noted(q));
    struct stat st;
    ASSERT_EQ(0, ::lstat(q.c_str(), &st));
    ino_t const old = st.st_ino;
    ASSERT_TRUE(known(q));
    ASSERT_EQ(0, ::rmdir(q.c_str()));
    // Directories made until one has the old inode (the file system's few
    // inodes bound the search).
    std::string on_old;
    for (int i = 0; on_old.empty(); ++i) {
        std::string const dir = disk.path() + "/d" + std::to_string(i);
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700)) << std::strerror(errno);
        ASSERT_EQ(0, ::lstat(dir.c_str(), &st));
        if (st.st_ino == old)
            on_old = dir;
    }
    EXPECT_FALSE(known(on_old));
    // Once the daemon opens it as a qdir of its own, it is that one.
    px_fd_t const fd(::open(on_old.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    px_note_qdir(st.st_dev, st.st_ino, on_old, fd.get());
    EXPECT_TRUE(known(on_old));
}

// An entry's files leave the register when the entry ends, whatever way the
// name left the qdir; a name that still holds its file stays.
TEST(KnownQdirs, AnEndedEntrysFilesAreDropped)
{
    tmpfs_mount_t fs;
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    std::string const q = fs.path() + "/" + px_qdir_name;
    ASSERT_TRUE(noted(q));
    px_fd_t const qfd(::open(q.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(qfd.valid());
    std::size_t const before = px_noted_entry_files();
    std::string const ids[] = {"0123abcd-0000-4000-8000-000000000001", "0123abcd-0000-4000-8000-000000000002"};
    for (auto const& id : ids)
        for (auto const& name : {px_data_file_name(id), px_info_file_name(id)}) {
            px_fd_t const f(::openat(qfd.get(), name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            ASSERT_TRUE(f.valid());
            struct stat st;
            ASSERT_EQ(0, ::fstat(f.get(), &st));
            px_note_entry_file(qfd.get(), name, st.st_dev, st.st_ino);
        }
    ASSERT_EQ(before + 4, px_noted_entry_files());
    // The first entry deleted; the second's names still hold its files.
    for (auto const& name : {px_data_file_name(ids[0]), px_info_file_name(ids[0])})
        ASSERT_EQ(0, ::unlinkat(qfd.get(), name.c_str(), 0));
    px_drop_entry_files(qfd.get(), ids[0]);
    px_drop_entry_files(qfd.get(), ids[1]);
    EXPECT_EQ(before + 2, px_noted_entry_files());
    // The qdir removed: noting the next one on its file system forgets it
    // and its entries' files.
    for (auto const& name : {px_data_file_name(ids[1]), px_info_file_name(ids[1])})
        ASSERT_EQ(0, ::unlinkat(qfd.get(), name.c_str(), 0));
    ASSERT_EQ(0, ::rmdir(q.c_str()));
    ASSERT_TRUE(noted(q + "-next"));
    EXPECT_EQ(before, px_noted_entry_files());
}

// A qdir not yet noted while a pass notes those on disk: the walk that
// meets it waits for the pass, and judges it by what the pass found.
TEST(KnownQdirs, AWalkWaitsForThePassThatNotesTheQdirsOnDisk)
{
    tmpfs_mount_t fs;
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    struct case_t
    {
        char const* what;
        bool noted_by_the_pass;
    };
    case_t const cases[] = {
        {"the pass notes it", true},
        {"the pass ends without it", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const top = fs.path() + "/" + (c.noted_by_the_pass ? "a" : "b");
        std::string const q = top + "/" + px_qdir_name;
        ASSERT_EQ(0, ::mkdir(top.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
        auto pass = std::make_unique<px_qdirs_pass_t>();
        std::atomic<pid_t> walker{0};
        std::atomic<bool> walked{false};
        bool found = !c.noted_by_the_pass;
        std::thread walk([&] {
            walker = static_cast<pid_t>(::syscall(SYS_gettid));
            found = known(q);
            walked = true;
        });
        // The walk asleep in its wait (state S) before the pass goes on, or
        // done without waiting.
        while (!walked) {
            pid_t const tid = walker.load();
            std::string const stat =
                tid == 0 ? std::string() : read_file_or_empty("/proc/self/task/" + std::to_string(tid) + "/stat");
            std::string::size_type const end = stat.rfind(')');
            if (end != std::string::npos && stat.compare(end + 2, 1, "S") == 0)
                break;
            std::this_thread::yield();
        }
        if (c.noted_by_the_pass) {
            px_fd_t const fd(::open(q.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st;
            ASSERT_EQ(0, ::fstat(fd.get(), &st));
            px_note_qdir(st.st_dev, st.st_ino, q, fd.get());
        } else {
            pass.reset();
        }
        walk.join();
        EXPECT_EQ(c.noted_by_the_pass, found);
    }
}

}  // namespace
