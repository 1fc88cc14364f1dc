// A shortage behind a failed opening is told from a file that cannot be
// used: no inode left for the write-ahead log (SQLite says only "unable to
// open database file", its errno that of its read-only retry), no descriptor
// left, against a name that no file can take.
#include "threats/px_sqlite_shortage.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/sanitizer.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "threats/px_sqlite.h"

namespace {

// What opening `file` in WAL mode threw, as "broken=<0|1> errno=<code's
// value, generic category only>", or "opened".
std::string opening(std::string const& file)
{
    try {
        px_sqlite_db_t db(file, px_sqlite_db_t::journal_mode_wal, 1, false, "Test: ");
        return "opened";
    } catch (px_db_error_t const& e) {
        bool const generic = e.code().category() == boost::system::generic_category();
        return "broken=" + std::to_string(e.broken()) + " errno=" + std::to_string(generic ? e.code().value() : 0);
    }
}

// Makes empty files in `dir` until the file system has no inode left.
bool take_every_inode(std::string const& dir)
{
    for (int i = 0;; ++i) {
        int const fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno == ENOSPC;
        ::close(fd);
    }
}

class SqliteShortage : public testing::Test
{
protected:
    void SetUp() override
    {
        if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=4m,nr_inodes=32,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(dir.path().c_str(), MNT_DETACH);
    }

    std::string file(char const* name) const { return dir.path() + "/" + name; }

    scratch_dir_t dir{"sqlite-shortage"};
    bool mounted_ = false;
};

TEST_F(SqliteShortage, NoInodeForTheFileOrItsLogIsAShortageNotABrokenFile)
{
    std::string const enospc = "broken=0 errno=" + std::to_string(ENOSPC);
    // A database of before, closed cleanly: its log is to be made again.
    ASSERT_EQ("wal\n", px_sqlite_shell(file("old.db"), "PRAGMA journal_mode=WAL; CREATE TABLE t (a);"));
    ASSERT_EQ(0, ::mkdir(file("taken.db").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(file("fill").c_str(), 0755));
    ASSERT_TRUE(take_every_inode(file("fill")));

    struct case_t
    {
        char const* name;
        std::string outcome;
    };
    case_t const cases[] = {
        {"new.db", enospc},
        {"old.db", enospc},
        // No file can take a name that a directory holds, however full the
        // file system: a name of its own is proven unusable.
        {"taken.db", "broken=1 errno=0"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.outcome, opening(file(c.name))) << c.name;

    try {
        px_sqlite_db_t db(file("new.db"), px_sqlite_db_t::journal_mode_wal, 1, false, "Test: ");
    } catch (px_db_error_t const& e) {
        std::string const what = e.what();
        std::string const said = ": No space left on device";
        EXPECT_EQ(said, what.substr(what.size() - std::min(what.size(), said.size()))) << what;
    }

    boost::filesystem::remove_all(file("fill"));
    EXPECT_EQ("opened", opening(file("new.db")));
    EXPECT_EQ("opened", opening(file("old.db")));
    EXPECT_EQ("broken=1 errno=0", opening(file("taken.db")));
}

TEST_F(SqliteShortage, NoDescriptorLeftIsAShortage)
{
#if defined(PX_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors for its checks";
#endif
    ASSERT_EQ("wal\n", px_sqlite_shell(file("old.db"), "PRAGMA journal_mode=WAL; CREATE TABLE t (a);"));
    child_result_t const child = run_in_child([&] {
        // The lowest descriptors free, the others taken.
        struct rlimit const few = {16, 16};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0)
            ::_exit(2);
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        std::fputs(opening(file("old.db")).c_str(), stdout);
    });
    EXPECT_EQ(0, child.status) << child.err;
    EXPECT_EQ("broken=0 errno=" + std::to_string(EMFILE), child.out);
}

}  // namespace
