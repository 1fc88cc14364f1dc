// The writers' marks of the host: the directory kept root's and 0700, and
// one writer per database file however it is reached, whatever a user
// locks in it.
#include "core/px_writers_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "core/px_var_lib_lock.h"
#include "core/px_var_lib_mark.h"

namespace {

using result_t = px_var_lib_lock_t::result_t;

struct stat stat_of(std::string const& path)
{
    struct stat st{};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
}

TEST(WritersGuard, TheDirectoryIsMadeRootsAloneAndAnyOtherIsRefused)
{
    scratch_dir_t base{"writers-guard"};
    std::string const guard = base.path() + "/marks";
    std::string what;
    EXPECT_FALSE(px_open_writers_guard(guard, false, what).valid());
    EXPECT_EQ("", what) << "missing, not made";

    EXPECT_TRUE(px_open_writers_guard(guard, true, what).valid()) << what;
    EXPECT_EQ(0700u, stat_of(guard).st_mode & 07777);
    ASSERT_EQ(0, ::chmod(guard.c_str(), 0755));
    EXPECT_TRUE(px_open_writers_guard(guard, false, what).valid()) << what;
    EXPECT_EQ(0700u, stat_of(guard).st_mode & 07777) << "the mode put back";

    ASSERT_EQ(0, ::chown(guard.c_str(), 1000, 1000));
    EXPECT_FALSE(px_open_writers_guard(guard, true, what).valid());
    EXPECT_EQ("the writers' marks cannot be kept in " + guard + ": owned by uid 1000, not by the daemon's uid 0", what);
    ASSERT_EQ(0, ::rmdir(guard.c_str()));

    ASSERT_EQ(0, ::mkdir((base.path() + "/elsewhere").c_str(), 0700));
    ASSERT_EQ(0, ::symlink((base.path() + "/elsewhere").c_str(), guard.c_str()));
    EXPECT_FALSE(px_open_writers_guard(guard, true, what).valid());
    EXPECT_EQ("the writers' marks cannot be kept in " + guard + ": not a directory of its own", what);

    // A parent that others may write: a user could have put anything there.
    ASSERT_EQ(0, ::chmod(base.path().c_str(), 0777));
    EXPECT_FALSE(px_open_writers_guard(base.path() + "/other", true, what).valid());
    EXPECT_NE(std::string::npos, what.find("writable by group or others")) << what;
    ASSERT_EQ(0, ::chmod(base.path().c_str(), 0700));
}

// Two var_lib_dirs that reach one database file (a hard-link copy): the
// daemon that marks it first writes it, the other is told who does, also
// while a user holds read locks on every byte of the database; once the
// first lets go, the other takes it.
class WritersMark : public testing::Test
{
protected:
    std::shared_ptr<px_var_lib_mark_t> mark_of(std::string const& dir)
    {
        auto const fd = std::make_shared<px_fd_t const>(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return std::make_shared<px_var_lib_mark_t>(fd, dir, guard());
    }

    result_t hold(px_var_lib_mark_t& mark, std::string const& db, pid_t& holder, std::string& what)
    {
        return mark.hold_writers(px_fd_t(::open(db.c_str(), O_RDWR | O_CLOEXEC)), holder, what);
    }

    std::string guard() const { return base.path() + "/marks"; }

    scratch_dir_t base{"writers-mark"};
};

TEST_F(WritersMark, OneWriterPerFileHoweverItIsReached)
{
    std::string const v = base.path() + "/v";
    std::string const copy = base.path() + "/v.bak";
    ASSERT_EQ(0, ::mkdir(v.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(copy.c_str(), 0755));
    std::string const db = v + "/threats.db";
    std::string const linked = copy + "/threats.db";
    ::close(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(0, ::link(db.c_str(), linked.c_str()));

    // A user's read locks on the whole database file, the writers' byte
    // among them.
    px_fd_t const reader(::open(db.c_str(), O_RDONLY | O_CLOEXEC));
    struct flock shared{};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(reader, F_SETLK, &shared));
    ASSERT_EQ(0, ::fcntl(reader, F_OFD_SETLK, &shared));

    auto a = mark_of(v);
    auto c = mark_of(copy);
    pid_t holder = -1;
    std::string what;
    ASSERT_EQ(result_t::taken, hold(*a, db, holder, what)) << what;
    EXPECT_EQ(result_t::taken, hold(*a, db, holder, what)) << "again, as it is";
    EXPECT_EQ(result_t::held_elsewhere, hold(*c, linked, holder, what));
    EXPECT_EQ(::getpid(), holder);
    int const v_fd = ::open(v.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(px_var_lib_writers_held(v_fd, guard()));
    ::close(v_fd);
    struct stat const st = stat_of(db);
    std::string const mark = guard() + "/" + px_writers_mark_name(st.st_dev, st.st_ino);
    EXPECT_EQ(0600u, stat_of(mark).st_mode & 07777);
    EXPECT_EQ(0700u, stat_of(guard()).st_mode & 07777);

    a.reset();
    EXPECT_EQ(result_t::taken, hold(*c, linked, holder, what)) << what;
}

// A mark taken away while held (root's rm in the directory) is made again
// before the next write; one another process holds then loses the mark.
TEST_F(WritersMark, AMarkTakenAwayIsMadeAgainBeforeTheNextWrite)
{
    std::string const v = base.path() + "/v";
    ASSERT_EQ(0, ::mkdir(v.c_str(), 0755));
    std::string const db = v + "/threats.db";
    ::close(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    auto a = mark_of(v);
    pid_t holder = -1;
    std::string what;
    ASSERT_EQ(result_t::taken, hold(*a, db, holder, what)) << what;
    ASSERT_EQ(result_t::taken, a->ensure(what)) << what;
    struct stat const st = stat_of(db);
    std::string const mark = guard() + "/" + px_writers_mark_name(st.st_dev, st.st_ino);
    ASSERT_EQ(0, ::unlink(mark.c_str()));
    EXPECT_TRUE(a->may_write());
    EXPECT_EQ(std::to_string(::getpid()) + "\n", [&] {
        char text[32] = {};
        int const fd = ::open(mark.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(::read(fd, text, sizeof text - 1), 0);
        ::close(fd);
        return std::string(text);
    }());

    // Another holder at the name now.
    ASSERT_EQ(0, ::unlink(mark.c_str()));
    px_var_lib_lock_t other(px_writers_mark_name(st.st_dev, st.st_ino));
    int const guard_fd = ::open(guard().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(result_t::taken, other.take(guard_fd, guard(), what)) << what;
    ::close(guard_fd);
    EXPECT_FALSE(a->may_write());
    EXPECT_EQ("process " + std::to_string(::getpid()) + " holds " + mark, a->lost_what());
}

}  // namespace
