// The marks of the daemon that writes a var_lib_dir's databases: the lock
// file taken once, refused to any other holder with the holder named as it
// is now, kept when the file is opened and closed elsewhere, a file that is
// not the daemon's alone replaced, its name put right while held, and never
// taken on anything else at its name; the writers' lock of a database file.
#include "core/px_var_lib_lock.h"
#include "core/px_var_lib_held.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/tmpfs_mount.h"

namespace {

using result_t = px_var_lib_lock_t::result_t;

class VarLibLock : public testing::Test
{
protected:
    result_t take(px_var_lib_lock_t& lock, std::string& what)
    {
        int const fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        result_t const r = lock.take(fd, dir.path(), what);
        ::close(fd);
        return r;
    }

    std::string file() const { return dir.path() + "/" + px_var_lib_lock_t::file_name; }

    scratch_dir_t dir{"var-lib-lock"};
};

TEST_F(VarLibLock, OneHolderAtATimeNamedToTheOthers)
{
    px_var_lib_lock_t first;
    std::string what;
    ASSERT_EQ(result_t::taken, take(first, what)) << what;
    struct stat st;
    ASSERT_EQ(0, ::stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_or_empty(file()));

    // Another holder (a lock of its own descriptor is another process's as
    // far as the lock goes), also after a descriptor of the file was opened
    // and closed elsewhere.
    int const elsewhere = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(elsewhere, 0);
    ::close(elsewhere);
    px_var_lib_lock_t second;
    EXPECT_EQ(result_t::held_elsewhere, take(second, what));
    EXPECT_EQ("process " + std::to_string(::getpid()) + " holds " + file(), what);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_or_empty(file())) << "left as it was";

    first.release();
    EXPECT_EQ(result_t::taken, take(second, what)) << what;
}

// Whether a live process holds a directory's lock is asked without taking
// it or changing the file: held while a holder lives, free once it lets go
// or when there is no lock file; a FIFO at the name is never opened.
TEST_F(VarLibLock, HeldByALiveDaemonIsAskedWithoutTakingIt)
{
    EXPECT_FALSE(px_var_lib_dir_held_by_live_daemon(dir.path())) << "no lock file";
    px_var_lib_lock_t holder;
    std::string what;
    ASSERT_EQ(result_t::taken, take(holder, what)) << what;
    EXPECT_TRUE(px_var_lib_dir_held_by_live_daemon(dir.path()));
    int const held = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_TRUE(px_var_lib_dir_held_by_live_daemon("/proc/self/fd/" + std::to_string(held))) << "by descriptor";
    ::close(held);
    EXPECT_TRUE(holder.held()) << "still held after it was asked";
    EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_or_empty(file())) << "left as it was";
    holder.release();
    EXPECT_FALSE(px_var_lib_dir_held_by_live_daemon(dir.path())) << "let go";

    ASSERT_EQ(0, ::unlink(file().c_str()));
    ASSERT_EQ(0, ::mkfifo(file().c_str(), 0600));
    EXPECT_FALSE(px_var_lib_dir_held_by_live_daemon(dir.path())) << "a FIFO";
}

// A file of `uid` at `mode` holding "root's\n".
void make_file(std::string const& file, mode_t mode, uid_t uid)
{
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::fchmod(fd, mode));
    ASSERT_EQ(0, ::fchown(fd, uid, uid));
    ASSERT_EQ(7, ::write(fd, "root's\n", 7));
    ::close(fd);
}

// What lies at the name is taken only when it is a regular file of the
// daemon's uid with no other name and mode 0600, reached without a link;
// another regular file (a wider mode, another owner, a second name) is
// replaced, the old one left as it is. Anything else is left as it is,
// named with what it is.
TEST_F(VarLibLock, OnlyARegularFileOfTheDaemonsWithOneNameIsTaken)
{
    struct case_t
    {
        char const* name;
        void (*make)(std::string const& file, std::string const& aside);
        result_t expected;
        char const* is;  // "<file> is <is>, not the daemon's lock file", for not_own
    };
    case_t const cases[] = {
        {"root's file of mode 0600", [](std::string const& file, std::string const&) { make_file(file, 0600, 0); },
         result_t::taken, ""},
        {"root's file of mode 0644", [](std::string const& file, std::string const&) { make_file(file, 0644, 0); },
         result_t::taken, ""},
        {"root's file of mode 0666", [](std::string const& file, std::string const&) { make_file(file, 0666, 0); },
         result_t::taken, ""},
        {"a symbolic link",
         [](std::string const& file, std::string const& aside) {
             make_file(aside + "/target", 0600, 0);
             ASSERT_EQ(0, ::symlink((aside + "/target").c_str(), file.c_str()));
         },
         result_t::not_own, "a symbolic link"},
        {"a second name of root's file",
         [](std::string const& file, std::string const& aside) {
             make_file(aside + "/target", 0600, 0);
             ASSERT_EQ(0, ::link((aside + "/target").c_str(), file.c_str()));
         },
         result_t::taken, ""},
        {"a directory", [](std::string const& file, std::string const&) { ASSERT_EQ(0, ::mkdir(file.c_str(), 0700)); },
         result_t::not_own, "a directory"},
        {"a FIFO", [](std::string const& file, std::string const&) { ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600)); },
         result_t::not_own, "a FIFO"},
        {"a user's file", [](std::string const& file, std::string const&) { make_file(file, 0600, 1000); },
         result_t::taken, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir_t aside{"var-lib-lock-aside"};
        boost::filesystem::remove_all(file());
        c.make(file(), aside.path());
        struct stat before;
        ASSERT_EQ(0, ::lstat(file().c_str(), &before));
        px_var_lib_lock_t lock;
        std::string what;
        EXPECT_EQ(c.expected, take(lock, what)) << what;
        EXPECT_EQ(c.expected == result_t::taken, lock.held());
        struct stat after;
        ASSERT_EQ(0, ::lstat(file().c_str(), &after));
        if (c.expected == result_t::taken) {
            EXPECT_EQ(0600u, after.st_mode & 07777);
            EXPECT_EQ(1u, after.st_nlink);
            EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_or_empty(file()));
            // A file that was not the daemon's alone is replaced, the other
            // name's left as it was.
            bool const alone = before.st_nlink == 1 && (before.st_mode & 07777) == 0600 && before.st_uid == 0;
            EXPECT_EQ(alone, before.st_ino == after.st_ino);
            if (boost::filesystem::exists(aside.path() + "/target")) {
                EXPECT_EQ("root's\n", read_file_or_empty(aside.path() + "/target"));
            }
            continue;
        }
        EXPECT_EQ(file() + " is " + c.is + ", not the daemon's lock file", what);
        EXPECT_EQ(before.st_mode, after.st_mode) << "left as it was";
        EXPECT_EQ(before.st_size, after.st_size);
        if (boost::filesystem::exists(aside.path() + "/target")) {
            EXPECT_EQ("root's\n", read_file_or_empty(aside.path() + "/target"));
        }
    }
}

// A lock file that a reader holds a shared lock on (it could open it while
// its mode was wider) is no daemon's: it is replaced, never refused; the
// reader keeps the old file. A write lock is another daemon's, named by the
// process that holds it now, not by the pid left in the file.
TEST_F(VarLibLock, OnlyAWriteLockIsAnotherDaemonNamedByItsHolderNow)
{
    make_file(file(), 0644, 0);
    ASSERT_EQ(0, ::truncate(file().c_str(), 0));
    int const stale = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(8, ::write(stale, "999999\n\n", 8));
    ::close(stale);
    int const reader = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct flock shared{};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(reader, F_OFD_SETLK, &shared));
    struct stat read_locked;
    ASSERT_EQ(0, ::fstat(reader, &read_locked));

    px_var_lib_lock_t lock;
    std::string what;
    ASSERT_EQ(result_t::taken, take(lock, what)) << what;
    struct stat st;
    ASSERT_EQ(0, ::stat(file().c_str(), &st));
    EXPECT_NE(read_locked.st_ino, st.st_ino) << "replaced";
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ::close(reader);

    // The holder now, whatever the file says.
    int const fd = ::open(file().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(2, ::pwrite(fd, "1\n", 2, 0));
    ASSERT_EQ(0, ::ftruncate(fd, 2));
    ::close(fd);
    px_var_lib_lock_t second;
    EXPECT_EQ(result_t::held_elsewhere, take(second, what));
    EXPECT_EQ("process " + std::to_string(::getpid()) + " holds " + file(), what);
}

// A write lock that a user's process holds on a file of the daemon's alone
// (it opened the file while root had widened it or given it away) is no
// daemon's: the file is replaced, the user keeps the old one.
TEST_F(VarLibLock, AWriteLockOfAnotherUidIsNoDaemon)
{
    make_file(file(), 0600, 0);
    int ready[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    pid_t const child = ::fork();
    if (child == 0) {
        int const fd = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::setresgid(1000, 1000, 1000) != 0 || ::setresuid(1000, 1000, 1000) != 0
            || ::fcntl(fd, F_SETLK, &lock) != 0 || ::write(ready[1], "l", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
    struct stat before;
    ASSERT_EQ(0, ::stat(file().c_str(), &before));

    px_var_lib_lock_t lock;
    std::string what;
    EXPECT_EQ(result_t::taken, take(lock, what)) << what;
    struct stat after;
    ASSERT_EQ(0, ::stat(file().c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced";
    EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_or_empty(file()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// The temporaries a crash left (".<name>.<16 hex digits>", the daemon's,
// held by no one) go at the first take; one held, one of a user and any
// other name stay.
TEST_F(VarLibLock, ACrashsTemporariesGoAtTheFirstTake)
{
    std::string const base = dir.path() + "/." + px_var_lib_lock_t::file_name + ".";
    std::string const left = base + "0123456789abcdef";
    std::string const held = base + "fedcba9876543210";
    std::string const users = base + "00000000000000aa";
    std::string const other = base + "0123";
    make_file(left, 0600, 0);
    make_file(held, 0600, 0);
    make_file(users, 0600, 1000);
    make_file(other, 0600, 0);
    px_fd_t const holder(::open(held.c_str(), O_RDWR | O_CLOEXEC));
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(holder, F_OFD_SETLK, &lock));

    px_var_lib_lock_t taken;
    std::string what;
    ASSERT_EQ(result_t::taken, take(taken, what)) << what;
    EXPECT_FALSE(boost::filesystem::exists(left));
    EXPECT_TRUE(boost::filesystem::exists(held));
    EXPECT_TRUE(boost::filesystem::exists(users));
    EXPECT_TRUE(boost::filesystem::exists(other));
    // Its own leaves none.
    ASSERT_EQ(0, ::unlink(file().c_str()));
    int const dir_fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(result_t::taken, taken.take(dir_fd, dir.path(), what)) << what;
    ::close(dir_fd);
    std::size_t names = 0;
    for (auto const& e : boost::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++names;
    }
    EXPECT_EQ(4u, names) << "the lock file and the three left";
}

// Whatever root does to the name while the lock is held, the next take puts
// it right: the name leads to a fresh file of the daemon's alone that it
// holds (a descriptor opened meanwhile through a wider mode or by a new
// owner reaches the old one), and the file it held is let go.
TEST_F(VarLibLock, ANameChangedWhileHeldIsMadeTheDaemonsAgain)
{
    struct case_t
    {
        char const* name;
        void (*act)(std::string const& file);
        bool same_file;  // the held file stays the one at the name
    };
    case_t const cases[] = {
        {"removed", [](std::string const& file) { ASSERT_EQ(0, ::unlink(file.c_str())); }, false},
        {"renamed away",
         [](std::string const& file) { ASSERT_EQ(0, ::rename(file.c_str(), (file + ".old").c_str())); }, false},
        {"replaced by a copy",
         [](std::string const& file) {
             make_file(file + ".new", 0600, 0);
             ASSERT_EQ(0, ::rename((file + ".new").c_str(), file.c_str()));
         },
         false},
        {"given a second name",
         [](std::string const& file) { ASSERT_EQ(0, ::link(file.c_str(), (file + ".bak").c_str())); }, false},
        {"widened", [](std::string const& file) { ASSERT_EQ(0, ::chmod(file.c_str(), 0644)); }, false},
        {"given to a user", [](std::string const& file) { ASSERT_EQ(0, ::chown(file.c_str(), 1000, 1000)); }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (char const* extra : {"", ".old", ".new", ".bak"})
            boost::filesystem::remove(file() + extra);
        px_var_lib_lock_t lock;
        std::string what;
        ASSERT_EQ(result_t::taken, take(lock, what)) << what;
        int const dir_fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        EXPECT_TRUE(lock.at_name(dir_fd));
        struct stat held;
        ASSERT_EQ(0, ::fstat(lock.fd(), &held));
        c.act(file());
        EXPECT_FALSE(lock.at_name(dir_fd));
        EXPECT_EQ(result_t::taken, lock.take(dir_fd, dir.path(), what)) << what;
        EXPECT_TRUE(lock.at_name(dir_fd));
        ::close(dir_fd);
        struct stat now;
        ASSERT_EQ(0, ::stat(file().c_str(), &now));
        EXPECT_EQ(c.same_file, now.st_ino == held.st_ino);
        EXPECT_EQ(std::to_string(::getpid()) + "\n", read_file_or_empty(file()));
        // Nothing else holds the lock of the name.
        px_var_lib_lock_t other;
        EXPECT_EQ(result_t::held_elsewhere, take(other, what));
        for (char const* extra : {".old", ".bak"}) {
            std::string const aside = file() + extra;
            int const fd = ::open(aside.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0)
                continue;
            struct flock probe{};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            EXPECT_EQ(0, ::fcntl(fd, F_OFD_GETLK, &probe));
            EXPECT_EQ(F_UNLCK, probe.l_type) << aside << ": the old file is let go";
            ::close(fd);
        }
    }
}

// Another process at the name while the lock is held: taken from this one
// for good, named.
TEST_F(VarLibLock, ANameAnotherHolderTookIsSaid)
{
    px_var_lib_lock_t lock;
    std::string what;
    ASSERT_EQ(result_t::taken, take(lock, what)) << what;
    ASSERT_EQ(0, ::unlink(file().c_str()));
    px_var_lib_lock_t other;
    ASSERT_EQ(result_t::taken, take(other, what)) << what;
    EXPECT_EQ(result_t::held_elsewhere, take(lock, what));
    EXPECT_EQ("process " + std::to_string(::getpid()) + " holds " + file(), what);
}

// The writers' lock of a database file: one holder; another one is a daemon
// named; a reader's shared lock on its byte is no daemon. A var_lib_dir is
// held by a live daemon while its lock file or a writers' lock is held.
TEST_F(VarLibLock, TheWritersLockOfADatabaseFile)
{
    std::string const db = dir.path() + "/threats.db";
    make_file(db, 0644, 0);
    EXPECT_FALSE(px_var_lib_dir_held_by_live_daemon(dir.path()));
    px_fd_t first(::open(db.c_str(), O_RDWR | O_CLOEXEC));
    pid_t holder = -1;
    ASSERT_EQ(px_writers_lock_t::taken, px_take_writers_lock(first, holder));
    EXPECT_TRUE(px_var_lib_dir_held_by_live_daemon(dir.path())) << "by the writers' lock alone";
    px_fd_t second(::open(db.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(px_writers_lock_t::daemon, px_take_writers_lock(second, holder));
    EXPECT_EQ(::getpid(), holder);
    first.reset();
    EXPECT_FALSE(px_var_lib_dir_held_by_live_daemon(dir.path()));

    px_fd_t reader(::open(db.c_str(), O_RDONLY | O_CLOEXEC));
    struct flock shared{};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(reader, F_OFD_SETLK, &shared));
    EXPECT_EQ(px_writers_lock_t::readers, px_take_writers_lock(second, holder));
    EXPECT_FALSE(px_var_lib_dir_held_by_live_daemon(dir.path()));
    reader.reset();

    px_var_lib_lock_t lock;
    std::string what;
    ASSERT_EQ(result_t::taken, take(lock, what)) << what;
    EXPECT_TRUE(px_var_lib_dir_held_by_live_daemon(dir.path())) << "by the lock file";
    lock.release();
    EXPECT_FALSE(px_var_lib_dir_held_by_live_daemon(dir.path()));
}

// A lock file that cannot be made for want of inodes: the error is said,
// and nothing is left.
TEST(VarLibLockRoom, NoRoomForTheFileIsAFailureSaid)
{
    tmpfs_mount_t fs("size=1m,nr_inodes=4,mode=0755");
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    for (int i = 0;; ++i) {
        int const fd = ::open((fs.path() + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            ASSERT_EQ(ENOSPC, errno);
            break;
        }
        ::close(fd);
    }
    int const dir = ::open(fs.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    px_var_lib_lock_t lock;
    std::string what;
    EXPECT_EQ(result_t::failed, lock.take(dir, fs.path(), what));
    ::close(dir);
    EXPECT_EQ(fs.path() + "/" + px_var_lib_lock_t::file_name + ": No space left on device", what);
    EXPECT_FALSE(lock.held());
}

}  // namespace
