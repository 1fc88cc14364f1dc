/*
 * Writes, commits, reads back and refuses the info file of a quarantine entry on a small private
 * tmpfs, where the tests can change owners and fill the disk. The fixture opens a new quarantine
 * directory and makes an entry id, and the calls under test get the open descriptor together with
 * the directory's path. Data first lands under a name ending in ".i2~" and reaches ".i2" by a
 * rename, so listing the directory shows which step has been done. Expected refusals arrive as
 * filesystem_error and are compared by code.
 */
#include "quarantine/px_entry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/read_file.h"
#include "framework/nb_error.h"
#include "quarantine/px_qdir.h"
#include "scan/px_quarantine_path.h"
#include "quarantine/quarantine_samples.h"
#include "common/tmpfs_mount.h"

namespace fs = boost::filesystem;

namespace {

// A qdir on a tmpfs of its own, opened.
class EntryFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The skip returns from SetUp at once, and the framework then leaves out the test body, so
        // no test runs with an unset fd or id.
        if (!mnt.valid())
            GTEST_SKIP() << mnt.reason();
        qdir = px_create_qdir_in(mnt.path()).string();
        struct stat st;
        fd = px_open_qdir(qdir, st);
        id = px_new_entry_id();
    }

    // The small size lets the full-disk test run out of space after few writes. Being declared
    // first, the mount is destroyed last, after the fd that refers to a directory on it.
    tmpfs_mount_t mnt{"size=256k"};
    std::string qdir;
    px_fd_t fd;
    std::string id;
};

TEST_F(EntryFile, ATemporaryBecomesTheInfoFileOnlyByItsRename)
{
    qm::QEntry const entry = px_sample_qentry(id);
    px_write_info_temp(fd, qdir, id, entry);
    EXPECT_EQ(px_names_in(qdir), std::set<std::string>{id + ".i2~"});
    px_commit_info_temp(fd, qdir, id, false);
    EXPECT_EQ(px_names_in(qdir), std::set<std::string>{id + ".i2"});

    struct stat st;
    // lstat describes the name itself, so a link left in place of the file would not pass for it.
    // The mask 07777 also covers the setuid, setgid and sticky bits.
    ASSERT_EQ(::lstat((qdir + "/" + id + ".i2").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    qm::QEntry back;
    back.ParseFromString(read_file_or_empty(qdir + "/" + id + ".i2"));
    // Comparing the serialized bytes covers the whole entry without naming its fields.
    EXPECT_EQ(back.SerializeAsString(), entry.SerializeAsString());

    // Without replace an existing info file is kept.
    px_write_info_temp(fd, qdir, id, px_sample_qentry(id));
    // The throw is the passing path; ADD_FAILURE catches a commit that returns normally.
    try {
        px_commit_info_temp(fd, qdir, id, false);
        ADD_FAILURE() << "replaced";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code(), qm::make_error_code(qm::EC_FILE_EXISTS));
    }
}

TEST_F(EntryFile, AStaleTemporaryIsReplacedAndARewriteIsWhole)
{
    // This is the very name the next write uses for its temporary, so a leftover must not make
    // that write fail.
    std::ofstream(qdir + "/" + id + ".i2~") << "left by a crash";
    qm::QEntry entry = px_sample_qentry(id);
    px_write_info_file(fd, qdir, entry);
    entry.set_restore_path("../other");
    // The second write for the same id goes over the existing ".i2", unlike a bare commit with
    // false, which refuses.
    px_write_info_file(fd, qdir, entry);
    EXPECT_EQ(px_names_in(qdir), std::set<std::string>{id + ".i2"});
    qm::QEntry back;
    px_read_info_file(fd, qdir, id + ".i2", back);
    EXPECT_EQ(back.restore_path(), "../other");
}

TEST_F(EntryFile, OnlyRootsUnwritableInfoFilesAreRead)
{
    struct case_t
    {
        char const* name;
        // Damages a file that was just written correctly, so the one change is the only possible
        // cause of a refusal. An ASSERT inside such a function leaves only that function, and the
        // loop goes on.
        std::function<void(std::string const&)> spoil;
        boost::system::error_code expected;
    };
    auto const denied = qm::make_error_code(qm::EC_PERMISSION_DENIED);
    case_t const cases[] = {
        { "root's 0600", [](std::string const&) {}, {} },
        { "root's 0644", [](std::string const& p) { ::chmod(p.c_str(), 0644); }, {} },
        { "group-writable", [](std::string const& p) { ::chmod(p.c_str(), 0620); }, denied },
        { "writable by others", [](std::string const& p) { ::chmod(p.c_str(), 0602); }, denied },
        { "user-owned", [](std::string const& p) { ASSERT_EQ(::chown(p.c_str(), 1000, 0), 0); }, denied },
        { "a link", [](std::string const& p) { fs::rename(p, p + ".real"); fs::create_symlink(p + ".real", p); },
          boost::system::error_code(ELOOP, boost::system::system_category()) },
        { "garbage", [](std::string const& p) { std::ofstream(p) << "\xff\xff\xff"; },
          qm::make_error_code(qm::EC_DATA_CORRUPTED) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The link case leaves two names behind, so the directory is emptied before each case.
        for (auto const& e : fs::directory_iterator(qdir))
            fs::remove(e.path());
        px_write_info_file(fd, qdir, px_sample_qentry(id));
        c.spoil(qdir + "/" + id + ".i2");
        qm::QEntry back;
        try {
            px_read_info_file(fd, qdir, id + ".i2", back);
            // An empty error_code converts to false. Reaching this line therefore fails every case
            // that expects a refusal, while 0644 gets here because being readable by others is
            // accepted.
            EXPECT_FALSE(c.expected);
            EXPECT_EQ(back.entry_id(), id);
        } catch (fs::filesystem_error const& e) {
            EXPECT_EQ(e.code(), c.expected) << e.what();
        }
    }
}

TEST_F(EntryFile, AFullFileSystemLeavesNoTemporary)
{
    px_write_info_file(fd, qdir, px_sample_qentry(id));
    {
        std::ofstream filler(mnt.path() + "/filler");
        std::string const block(4096, 'x');
        // Flushing each block makes a failed write show up in the stream state, which then ends
        // the loop. Closing the stream afterwards leaves the file, and the space it takes, in
        // place.
        while (filler << block)
            filler.flush();
    }
    auto const before = px_names_in(qdir);
    qm::QEntry big = px_sample_qentry(px_new_entry_id());
    // 64 KiB is sixteen filler blocks, far more than the fill can have left free.
    big.mutable_report()->set_object(std::string(64 * 1024, 'p'));
    try {
        px_write_info_temp(fd, qdir, big.entry_id(), big);
        ADD_FAILURE() << "written";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code().value(), ENOSPC) << e.what();
        EXPECT_STREQ(e.code().message().c_str(), "No space left on device");
    }
    // Equal listings show both that the failed write removed its temporary and that the earlier
    // entry is still there.
    EXPECT_EQ(px_names_in(qdir), before);
}

TEST(EntryIds, AreVersion4UuidsAndDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string const e = px_new_entry_id();
        ASSERT_TRUE(px_is_entry_id(e)) << e;
        // In the 8-4-4-4-12 layout, index 14 starts the third group and holds the version digit.
        // Index 19 starts the fourth group, where the variant bits 10xx allow only 8, 9, a or b.
        EXPECT_EQ(e[14], '4') << e;
        EXPECT_NE(std::string("89ab").find(e[19]), std::string::npos) << e;
        for (char c : e)
            EXPECT_FALSE(c >= 'A' && c <= 'F') << e;
        seen.insert(e);
    }
    // The set drops duplicates, so 64 members mean that 64 different ids were made.
    EXPECT_EQ(seen.size(), 64u);
}

} // namespace
