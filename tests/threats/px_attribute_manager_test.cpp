/*
 * Runs px_attribute_manager_t against real immutable and append-only flags on an ext4 that the
 * fixture holds for each test. make_mutable() clears those flags on a path and hands out a shared
 * holder; dropping its last reference sets them again, on the inode rather than the path. The
 * fixture first proves that the flags can be read and set here, and afterwards strips them so that
 * its directory can be deleted. The last test does without the fixture and asks for a file that
 * has no inode flags.
 */
#include "threats/px_attribute_manager.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/ext4_mount.h"
#include "common/inode_flags.h"
#include "scan/px_file.h"

namespace fs = boost::filesystem;

namespace {

// Immutable is 0x10 and append-only 0x20, so the mask is 0x30. Other flags that ext4 keeps on a
// file stay outside it and must survive each change.
int const lift_bits = FS_IMMUTABLE_FL | FS_APPEND_FL;

int flags_of(fs::path const& path)
{
    return px_flags_of(path.string());
}

bool set_flags_of(fs::path const& path, int flags)
{
    return px_set_flags_of(path.string(), flags);
}

// A directory on an ext4 of the test's own, which keeps inode flags, with
// one file in it; every lifted flag is cleared before it is removed.
// Skipped, with the reason, where no such file system can be had.
class AttributeManager : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!fs_.valid())
            GTEST_SKIP() << "no ext4 of the test's own: " << fs_.reason();
        dir_ = fs::path(fs_.path()) / "attr";
        fs::create_directories(dir_);
        file_ = dir_ / "f";
        px_fd_t(::open(file_.c_str(), O_WRONLY | O_CREAT, 0600));
        // These flags are kept whole, since the calls below write the full set and not single
        // bits.
        int const base_flags = flags_of(file_);
        ASSERT_GE(base_flags, 0) << file_ << " keeps no inode flags";
        // A trial run: setting this flag takes a privilege that the test process may lack, and
        // then the test is skipped rather than failed.
        if (!set_flags_of(file_, base_flags | FS_IMMUTABLE_FL))
            GTEST_SKIP() << "cannot set the immutable flag: " << std::strerror(errno);
        set_flags_of(file_, base_flags);
    }

    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp; dir_ is still empty if that came before the
        // directory was named.
        if (dir_.empty())
            return;
        boost::system::error_code ec;
        // An immutable file cannot be unlinked, and an append-only directory lets none of its
        // entries go, so both kinds of flag must be off before remove_all.
        for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
            set_flags_of(it->path(), flags_of(it->path()) & ~lift_bits);
        set_flags_of(dir_, flags_of(dir_) & ~lift_bits);
        fs::remove_all(dir_, ec);
    }

    // Sets `bits` on top of what `path` has.
    void add(fs::path const& path, int bits) { ASSERT_TRUE(set_flags_of(path, flags_of(path) | bits)); }

    // Gives those of the two flags that are set on the path now: 0 while a holder keeps them
    // cleared, 0x30 when both are back.
    int lifted(fs::path const& path) { return flags_of(path) & lift_bits; }

    px_attribute_manager_t manager_;
    ext4_mount_t fs_;
    fs::path dir_;
    fs::path file_;
};

} // namespace

TEST_F(AttributeManager, LiftsWhatIsSetAndSetsItAgainOnRelease)
{
    struct case_t
    {
        char const* name;
        int set;
    };
    case_t const cases[] = {
        {"append-only", FS_APPEND_FL},
        {"immutable", FS_IMMUTABLE_FL},
        {"both", FS_IMMUTABLE_FL | FS_APPEND_FL},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        add(file_, c.set);
        auto holder = manager_.make_mutable(file_.string());
        ASSERT_TRUE(holder);
        // The holder reports just the bits it took away, not the whole flag word of the file.
        EXPECT_EQ(c.set, holder->cleared_flags());
        EXPECT_EQ(0, lifted(file_));
        // The file can be written while the holder lives.
        EXPECT_TRUE(px_fd_t(::open(file_.c_str(), O_WRONLY | O_TRUNC)).valid()) << std::strerror(errno);
        holder.reset();
        EXPECT_EQ(c.set, lifted(file_));
        // Without this the next round would start with the flags of the last one: "immutable"
        // would find 0x30 instead of 0x10.
        ASSERT_TRUE(set_flags_of(file_, flags_of(file_) & ~lift_bits));
    }
}

TEST_F(AttributeManager, NothingSetGivesNoHolderAndKeepsNoDescriptor)
{
    // The iterator's own descriptor is in both counts, so it cancels out and a difference means
    // one that make_mutable() left open.
    auto const fds_before = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    EXPECT_FALSE(manager_.make_mutable(file_.string()));
    EXPECT_FALSE(manager_.make_mutable(dir_.string()));
    EXPECT_EQ(fds_before, std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(AttributeManager, OneInodeSharesOneHolderThroughHardLinks)
{
    fs::path const link = dir_ / "hard";
    // The link has to come before the flag, as the kernel refuses new hard links to an immutable
    // file.
    fs::create_hard_link(file_, link);
    add(file_, FS_IMMUTABLE_FL);
    auto first = manager_.make_mutable(file_.string());
    ASSERT_TRUE(first);
    // Flags changed meanwhile are not touched by the second call.
    add(file_, FS_APPEND_FL);
    auto second = manager_.make_mutable(link.string());
    EXPECT_EQ(first, second);
    EXPECT_EQ(FS_APPEND_FL, lifted(file_));
    first.reset();
    EXPECT_EQ(FS_APPEND_FL, lifted(file_)) << "set again only when the last holder goes";
    second.reset();
    // Release adds the cleared bits to what the file has by then, 0x20 | 0x10 = 0x30, so the
    // append-only flag set in between is not lost.
    EXPECT_EQ(lift_bits, lifted(file_));
}

TEST_F(AttributeManager, FlagsComeBackOnTheMovedFile)
{
    add(file_, FS_IMMUTABLE_FL);
    add(dir_, FS_APPEND_FL);
    auto file_holder = manager_.make_mutable(file_.string());
    auto dir_holder = manager_.make_mutable(dir_.string());
    ASSERT_TRUE(file_holder && dir_holder);
    fs::create_directory(dir_ / "q");
    fs::path const moved = dir_ / "q" / "moved";
    // The rename needs both holders: an immutable file cannot be moved, nor can an entry leave an
    // append-only directory.
    ASSERT_EQ(0, ::rename(file_.c_str(), moved.c_str())) << std::strerror(errno);
    dir_holder.reset();
    // The old path is gone by now, so the flag can only come back by way of the inode.
    file_holder.reset();
    EXPECT_EQ(FS_IMMUTABLE_FL, lifted(moved));
    EXPECT_EQ(FS_APPEND_FL, lifted(dir_));
}

TEST_F(AttributeManager, WhatCannotBeOpenedGivesAWarningAndNoHolder)
{
    scoped_log_capture_t capture;
    add(file_, FS_IMMUTABLE_FL);
    fs::path const symlink = dir_ / "link";
    fs::create_symlink(file_, symlink);
    fs::path const fifo = dir_ / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

    EXPECT_FALSE(manager_.make_mutable(symlink.string()));
    EXPECT_EQ(FS_IMMUTABLE_FL, lifted(file_)) << "the link's target is not touched";
    EXPECT_FALSE(manager_.make_mutable((dir_ / "missing").string()));
    // A FIFO without a writer does not block the opening.
    EXPECT_FALSE(manager_.make_mutable(fifo.string()));

    auto const warnings = capture.log().texts(NB_LOG_WARNING);
    // Three calls gave no holder, yet two lines are expected: the FIFO does not count as a failed
    // open.
    ASSERT_EQ(2u, warnings.size());
    for (auto const& w : warnings)
        EXPECT_EQ(0u, w.find("AttributeManager: open")) << w;
}

TEST_F(AttributeManager, ConcurrentLiftsAndReleasesClearOnce)
{
    add(file_, FS_IMMUTABLE_FL);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Each holder goes at the end of its round, so the four threads keep crossing
                // between sharing a holder, releasing the last one and lifting anew.
                auto holder = manager_.make_mutable(file_.string());
                // Empty only while another thread's holder is being released.
                if (holder && holder->cleared_flags() != FS_IMMUTABLE_FL)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures.load());
    // A flag cleared twice or a release that got lost among the 800 rounds would show here as a
    // file left without it.
    EXPECT_EQ(FS_IMMUTABLE_FL, lifted(file_));
}

// tmpfs keeps no immutable or append-only flags on some kernels: nothing to
// lift, and no line about it.
TEST(AttributeManagerFallback, NoInodeFlagsGiveNoHolderAndNoLine)
{
    scoped_log_capture_t capture;
    px_attribute_manager_t manager;
    // A file of procfs can be opened but has no such flags, which counts as nothing to lift and
    // not as a failure worth a warning.
    EXPECT_FALSE(manager.make_mutable("/proc/self/status"));
    EXPECT_TRUE(capture.log().texts(NB_LOG_WARNING).empty());
}
