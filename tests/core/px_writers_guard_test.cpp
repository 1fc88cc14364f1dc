// The writers' marks of the host: the directory kept root's and 0700, and
// one writer per database file however it is reached, whatever a user
// locks in it; a mark is found wherever it went while held, followed by its
// directory's path, and swept once no one holds it.
#include "core/px_writers_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/user_lock.h"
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
    EXPECT_NE(0, ::access(mark.c_str(), F_OK)) << "the mark went with the one that held it";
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
    EXPECT_EQ(std::to_string(::getpid()) + "\n" + px_writers_mark_name(st.st_dev, st.st_ino) + "\n",
              read_file_or_empty(mark));

    // Another holder at the name now.
    ASSERT_EQ(0, ::unlink(mark.c_str()));
    px_var_lib_lock_t other(px_writers_mark_name(st.st_dev, st.st_ino));
    int const guard_fd = ::open(guard().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(result_t::taken, other.take(guard_fd, guard(), what)) << what;
    ::close(guard_fd);
    EXPECT_FALSE(a->may_write());
    EXPECT_EQ("process " + std::to_string(::getpid()) + " holds " + mark, a->lost_what());
}

// The directory of marks renamed, removed or replaced while a mark is held:
// before the next write the directory is there again at its path with the
// mark in it, and nothing of it is left in the directory renamed away.
TEST_F(WritersMark, TheDirectoryIsFollowedByItsPath)
{
    std::string const v = base.path() + "/v";
    ASSERT_EQ(0, ::mkdir(v.c_str(), 0755));
    std::string const db = v + "/threats.db";
    ::close(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    struct stat const st = stat_of(db);
    std::string const name = px_writers_mark_name(st.st_dev, st.st_ino);
    std::string const aside = base.path() + "/marks.old";
    struct act_t
    {
        char const* title;
        std::function<void()> act;
    };
    act_t const acts[] = {
        {"renamed", [&] { ASSERT_EQ(0, ::rename(guard().c_str(), aside.c_str())); }},
        {"removed", [&] { boost::filesystem::remove_all(guard()); }},
        {"replaced", [&] { boost::filesystem::remove_all(guard()); ASSERT_EQ(0, ::mkdir(guard().c_str(), 0700)); }},
    };
    auto a = mark_of(v);
    pid_t holder = -1;
    std::string what;
    ASSERT_EQ(result_t::taken, hold(*a, db, holder, what)) << what;
    ASSERT_EQ(result_t::taken, a->ensure(what)) << what;
    for (auto const& act : acts) {
        SCOPED_TRACE(act.title);
        act.act();
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        EXPECT_TRUE(a->may_write());
        EXPECT_EQ(std::to_string(::getpid()) + "\n" + name + "\n", read_file_or_empty(guard() + "/" + name));
        EXPECT_EQ(0700u, stat_of(guard()).st_mode & 07777);
        EXPECT_NE(0, ::access((aside + "/" + name).c_str(), F_OK)) << "no mark left behind";
        boost::filesystem::remove_all(aside);
    }
}

// No room for a mark where it belongs: the file is written all the same,
// marked without a name that another daemon finds; once there is room, the
// mark is made at its name before the next write.
TEST_F(WritersMark, NoRoomForAMarkKeepsNothingFromBeingWritten)
{
    std::string const v = base.path() + "/v";
    ASSERT_EQ(0, ::mkdir(v.c_str(), 0755));
    std::string const db = v + "/threats.db";
    ::close(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // Something else at the directory's name.
    ::close(::open(guard().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    auto a = mark_of(v);
    pid_t holder = -1;
    std::string what;
    ASSERT_EQ(result_t::taken, hold(*a, db, holder, what)) << what;
    EXPECT_EQ("the writers' marks cannot be kept in " + guard()
                  + ": not a directory of its own; the file is marked without a name instead, which other daemons "
                    "find among this daemon's open files",
              what);
    ASSERT_EQ(result_t::taken, a->ensure(what)) << what;
    EXPECT_TRUE(a->may_write());

    ASSERT_EQ(0, ::unlink(guard().c_str()));
    EXPECT_TRUE(a->may_write());
    struct stat const st = stat_of(db);
    std::string const name = px_writers_mark_name(st.st_dev, st.st_ino);
    EXPECT_EQ(std::to_string(::getpid()) + "\n" + name + "\n", read_file_or_empty(guard() + "/" + name));
}

// Another daemon's mark is found wherever it went while held: at its name,
// its directory renamed or removed, renamed itself, or made without a name.
// A file of a user's that says the same is no mark, nor is this process's own.
TEST(WritersMarkHolder, AMarkHeldIsFoundWhereverItIs)
{
    scratch_dir_t base{"writers-holder"};
    std::string const marks = base.path() + "/marks";
    // No file has device 0: no daemon of a test beside this one holds it.
    std::string const name = "0-77";
    struct place_t
    {
        char const* title;
        // Runs in the holder after it took the mark in `marks`.
        std::function<void()> move;
        bool unnamed;
    };
    place_t const places[] = {
        {"at its name", [] {}, false},
        {"its directory renamed", [&] { ::rename(marks.c_str(), (marks + ".old").c_str()); }, false},
        {"its directory removed", [&] { boost::filesystem::remove_all(marks); }, false},
        {"renamed itself", [&] { ::rename((marks + "/" + name).c_str(), (marks + "/x").c_str()); }, false},
        {"without a name", [] {}, true},
    };
    for (auto const& place : places) {
        SCOPED_TRACE(place.title);
        boost::filesystem::remove_all(marks);
        boost::filesystem::remove_all(marks + ".old");
        ASSERT_EQ(0, ::mkdir(marks.c_str(), 0700));
        user_process_t holder(
            [&](int report) {
                px_var_lib_lock_t mark(name, name);
                std::string what;
                px_fd_t const dir(::open(marks.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                px_fd_t unnamed;
                if (place.unnamed) {
                    // As the daemon makes one: unnamed, 0600, locked, tagged.
                    unnamed.reset(::openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
                    struct flock lock{};
                    lock.l_type = F_WRLCK;
                    std::string const text = "1\n" + name + "\n";
                    if (!unnamed.valid() || ::fcntl(unnamed, F_OFD_SETLK, &lock) != 0
                        || ::write(unnamed, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                        ::_exit(127);
                } else if (mark.take(dir, marks, what) != result_t::taken) {
                    ::_exit(127);
                }
                place.move();
                user_process_t::tell(report, 'm');
                for (;;)
                    ::pause();
            },
            ::geteuid());
        ASSERT_TRUE(holder.told('m'));
        EXPECT_EQ(holder.pid(), px_writers_mark_holder({"0-1", name}));
        EXPECT_EQ(0, px_writers_mark_holder({"0-1"})) << "another file's";
    }

    // A user's file that says the same, locked by the user; this process's
    // own mark.
    ASSERT_EQ(0, ::chmod(base.path().c_str(), 0755));
    std::string const forged = base.path() + "/forged";
    int const fd = ::open(forged.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string const text = "1\n" + name + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ASSERT_EQ(0, ::fchown(fd, 1000, 1000));
    ::close(fd);
    user_lock_t user({forged}, F_WRLCK, 0, 0, user_lock_t::description);
    ASSERT_TRUE(user.locked());
    boost::filesystem::remove_all(marks);
    ASSERT_EQ(0, ::mkdir(marks.c_str(), 0700));
    px_var_lib_lock_t own(name, name);
    std::string what;
    px_fd_t const dir(::open(marks.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(result_t::taken, own.take(dir, marks, what)) << what;
    EXPECT_EQ(0, px_writers_mark_holder({name}));
}

// A sweep removes the marks (and temporaries of marks) no one holds, and
// nothing else: not a held one, not another user's, not a link, a
// directory or a name that is no mark's.
TEST(WritersMarkSweep, OnlyMarksNoOneHoldsGo)
{
    scratch_dir_t base{"writers-sweep"};
    std::string const marks = base.path() + "/marks";
    ASSERT_EQ(0, ::mkdir(marks.c_str(), 0700));
    px_fd_t const dir(::open(marks.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto const file = [&](std::string const& name, uid_t owner) {
        int const fd = ::open((marks + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << name;
        EXPECT_EQ(0, ::fchown(fd, owner, owner));
        ::close(fd);
    };
    struct entry_t
    {
        char const* name;
        std::function<void(std::string const&)> make;
        bool stays;
    };
    px_var_lib_lock_t held("2049-3", "2049-3");
    entry_t const entries[] = {
        {"2049-1", [&](std::string const& n) { file(n, 0); }, false},
        {".2049-2.0123456789abcdef", [&](std::string const& n) { file(n, 0); }, false},
        {"2049-3", [&](std::string const&) {
             std::string what;
             ASSERT_EQ(result_t::taken, held.take(dir, marks, what)) << what;
         }, true},
        {"2049-4", [&](std::string const& n) { file(n, 1000); }, true},
        {"2049-5", [&](std::string const& n) { ASSERT_EQ(0, ::symlink("2049-1", (marks + "/" + n).c_str())); }, true},
        {"2049-6", [&](std::string const& n) { ASSERT_EQ(0, ::mkdir((marks + "/" + n).c_str(), 0700)); }, true},
        {"notes", [&](std::string const& n) { file(n, 0); }, true},
        {"2049-7.bak", [&](std::string const& n) { file(n, 0); }, true},
    };
    for (auto const& e : entries)
        e.make(e.name);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    px_sweep_writers_marks(dir);
    for (auto const& e : entries) {
        struct stat st;
        EXPECT_EQ(e.stays, ::lstat((marks + "/" + e.name).c_str(), &st) == 0) << e.name;
    }
}

}  // namespace
