// One daemon writes the databases of a var_lib_dir, whatever lies at the
// name of its lock file and however full the disk was at its first start.
// Something at the lock's name that is no file (a link, a FIFO, a
// directory) is an Error saying what to do, and no
// database is opened there, requests answered Not ready with the reason,
// until it is removed; a regular file that is not the daemon's alone (a
// wider mode, a user's) is replaced by its own; a lock file that could not
// be made for want of room
// is made once there is room, and no database is opened before. Once the
// first daemon holds the lock and has its databases open, a second one on
// the same directory is refused.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/threats_fixture.h"
#include "common/loop_device.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "core/px_config.h"
#include "core/px_var_lib_lock.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

// Named: the unity build puts this file's names beside other tests' own.
namespace lock_name {

uid_t const user = 65534;

// The names in `dir`.
std::set<std::string> names_of(std::string const& dir)
{
    std::set<std::string> names;
    for (auto const& e : boost::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

class lock_fixture_t : public threats_fixture_t
{
protected:
    std::string lock() const { return lib.path() + "/" + px_var_lib_lock_t::file_name; }

    qm::PellaxConfig lib_config() const
    {
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        return config;
    }

    std::string db_file(char const* name) const { return lib.path() + "/" + name + ".db"; }

    // Whether any file of a database is in var_lib_dir.
    bool any_database_file() const
    {
        for (auto const& name : names_of(lib.path()))
            for (char const* db : {px_config_t::threats_db_name, px_config_t::quarantine_db_name})
                if (name.compare(0, std::strlen(db), db) == 0)
                    return true;
        return false;
    }

    // Waits until both databases were tried and refused with `why` (after
    // "error: "), and a client is answered Not ready with `why` too.
    void expect_refused_for(std::string const& why)
    {
        for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name})
            EXPECT_TRUE(px_eventually([&] {
                return daemon.has_line_starting("Error: Cannot open sqlite database: \"" + db_file(name) +
                                                "\", error: " + why);
            })) << daemon.stderr_text();
        client_peer_t client(socket_path);
        S const alarm = ask(client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_ALARM);
        EXPECT_EQ(qm::EC_NOT_READY, alarm.error().code()) << alarm.ShortDebugString();
        EXPECT_EQ(0u, alarm.error().what().find(why)) << alarm.error().what();
        EXPECT_FALSE(any_database_file()) << testing::PrintToString(names_of(lib.path()));
    }

    // Waits for both databases to open, then starts a second daemon on the
    // same var_lib_dir: refused, with the first one named (when `named`; a
    // file system that had just run full may have had no room for the pid
    // in the lock file, and then "another process" holds it).
    void expect_opened_then_second_refused(bool named = true)
    {
        for (auto const& [prefix, name] : {std::pair<char const*, char const*>{"Threats database: ",
                                                                               px_config_t::threats_db_name},
                                           {"Quarantine database: ", px_config_t::quarantine_db_name}})
            ASSERT_TRUE(daemon.wait_line(std::string("Debug: ") + prefix + "Database opened successfully: \"" +
                                             db_file(name) + "\"",
                                         20000))
                << daemon.stderr_text();
        // The lock held, however late it came, the daemon has its private
        // places for cures there: the directory is a mount of its own.
        std::string const places = lib.path() + "/.pellax-handed";
        EXPECT_TRUE(px_eventually([&] {
            std::istringstream table(read_file_or_empty("/proc/" + std::to_string(daemon.pid()) + "/mountinfo"));
            for (std::string line; std::getline(table, line);) {
                std::istringstream fields(line);
                std::string field;
                for (int i = 0; i < 5 && fields >> field; ++i) {
                }
                if (field == places)
                    return true;
            }
            return false;
        })) << places << " is not mounted";
        struct stat st;
        ASSERT_EQ(0, ::lstat(lock().c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
        if (named) {
            EXPECT_EQ(std::to_string(daemon.pid()) + "\n", read_file_or_empty(lock()));
        }

        pellax_process_t second;
        second.configure(lib_config());
        EXPECT_EQ(102, second.wait_exit()) << second.stderr_text();
        std::string const refused = "Error: var_lib_dir \"" + lib.path() + "\" is in use by another daemon: ";
        EXPECT_TRUE(second.has_line_starting(refused + "process " + std::to_string(daemon.pid()) + " holds " +
                                             lock()) ||
                    (!named && second.has_line_starting(refused + "another process holds " + lock())))
            << second.stderr_text();
        for (char const* opened : {"Database opened", "Cannot open"})
            EXPECT_EQ(std::string::npos, second.stderr_text().find(opened)) << "opened no database";
        EXPECT_TRUE(daemon.running()) << daemon.end_text();
    }
};

// What is put at the lock's name before the first start.
struct at_name_t
{
    char const* name;
    // Makes it at `lock`; `aside` is a directory of root's for a link's
    // target.
    std::function<void(std::string const& lock, std::string const& aside)> make;
    // The daemon takes the name with a lock file of its own (over root's
    // file of another mode, or a file given to a user, which is never a
    // daemon's); otherwise "<lock> is <is>, not the daemon's lock file".
    bool taken;
    char const* is;
};

void PrintTo(at_name_t const& at, std::ostream* out) { *out << at.name; }

class AtTheLocksName : public lock_fixture_t, public testing::WithParamInterface<at_name_t>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        GetParam().make(lock(), aside.path());
        start_serving(lib_config());
    }

    scratch_dir_t aside{"lock-name-aside"};
};

TEST_P(AtTheLocksName, NoDatabaseOpensUntilTheDaemonHoldsItsOwnLockFileThenASecondDaemonIsRefused)
{
    if (!GetParam().taken) {
        std::string const what = lock() + " is " + GetParam().is + ", not the daemon's lock file: remove it, and "
                                                                   "the daemon makes its own";
        EXPECT_TRUE(daemon.has_line_starting("Error: var_lib_dir \"" + lib.path() +
                                             "\" is not marked as this daemon's: " + what))
            << daemon.stderr_text();
        ASSERT_NO_FATAL_FAILURE(
            expect_refused_for("no database: var_lib_dir " + lib.path() + " is not marked as this daemon's: " + what));
        std::string const target = aside.path() + "/target";
        if (boost::filesystem::exists(target)) {
            EXPECT_EQ("root's\n", read_file_or_empty(target)) << "the link's target untouched";
            struct stat st;
            ASSERT_EQ(0, ::stat(target.c_str(), &st));
            EXPECT_EQ(0644u, st.st_mode & 07777);
        }
        EXPECT_TRUE(daemon.running()) << daemon.end_text();
        // Mended: the next try takes the lock and opens the databases.
        boost::filesystem::remove_all(lock());
    }
    expect_opened_then_second_refused();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AtTheLocksName,
    testing::Values(
        at_name_t{"root_file_0644",
                  [](std::string const& lock, std::string const&) {
                      int const fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                      ASSERT_GE(fd, 0);
                      ASSERT_EQ(0, ::fchmod(fd, 0644));
                      ::close(fd);
                  },
                  true, ""},
        at_name_t{"fifo", [](std::string const& lock,
                             std::string const&) { ASSERT_EQ(0, ::mkfifo(lock.c_str(), 0600)); },
                  false, "a FIFO"},
        at_name_t{"symlink",
                  [](std::string const& lock, std::string const& aside) {
                      std::string const target = aside + "/target";
                      int const fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                      ASSERT_GE(fd, 0);
                      ASSERT_EQ(7, ::write(fd, "root's\n", 7));
                      ::fchmod(fd, 0644);
                      ::close(fd);
                      ASSERT_EQ(0, ::symlink(target.c_str(), lock.c_str()));
                  },
                  false, "a symbolic link"},
        at_name_t{"directory", [](std::string const& lock,
                                  std::string const&) { ASSERT_EQ(0, ::mkdir(lock.c_str(), 0700)); },
                  false, "a directory"},
        at_name_t{"users_file",
                  [](std::string const& lock, std::string const&) {
                      int const fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                      ASSERT_GE(fd, 0);
                      ASSERT_EQ(0, ::fchown(fd, user, user));
                      ::close(fd);
                  },
                  true, ""}),
    [](testing::TestParamInfo<at_name_t> const& info) { return std::string(info.param.name); });

// Two daemons started on a var_lib_dir whose lock's name a FIFO holds both
// wait; once it is removed, the first to try again takes the lock and opens
// the databases, and the other ends when it finds the lock taken, having
// opened none.
class TwoWaiting : public lock_fixture_t
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        ASSERT_EQ(0, ::mkfifo(lock().c_str(), 0600));
        start_serving(lib_config());
    }
};

TEST_F(TwoWaiting, OnceTheNameIsMendedOneTakesTheLockAndTheOtherEnds)
{
    pellax_process_t second;
    ASSERT_TRUE(second.configure(lib_config()));
    // Both tried the databases, and wait.
    for (pellax_process_t* d : {&daemon, &second})
        for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name})
            ASSERT_TRUE(px_eventually([&] {
                return d->has_line_starting("Error: Cannot open sqlite database: \"" + db_file(name) +
                                            "\", error: no database: ");
            })) << d->stderr_text();
    ASSERT_TRUE(daemon.running() && second.running());

    ASSERT_EQ(0, ::unlink(lock().c_str()));
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (daemon.running() && second.running() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool const first_ended = !daemon.running();
    pellax_process_t& ended = first_ended ? daemon : second;
    pellax_process_t& serving = first_ended ? second : daemon;
    ASSERT_NE(daemon.running(), second.running()) << daemon.stderr_text() << second.stderr_text();
    EXPECT_EQ(102, ended.wait_exit()) << ended.stderr_text();
    EXPECT_TRUE(ended.has_line_starting("Error: var_lib_dir \"" + lib.path() +
                                        "\" is in use by another daemon: process " + std::to_string(serving.pid()) +
                                        " holds " + lock()))
        << ended.stderr_text();
    EXPECT_EQ(std::string::npos, ended.stderr_text().find("Database opened")) << "it opened none";
    for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name})
        EXPECT_TRUE(px_eventually([&] {
            return serving.has_line_starting(std::string("Debug: ") +
                                             (name == px_config_t::threats_db_name ? "Threats" : "Quarantine") +
                                             " database: Database opened successfully: \"" + db_file(name) + "\"");
        })) << serving.stderr_text();
    EXPECT_EQ(std::to_string(serving.pid()) + "\n", read_file_or_empty(lock()));
    EXPECT_TRUE(serving.running());
}

// ---------------------------------------------------------------------------
// No room for the lock file at the first start

struct no_room_fs_t
{
    char const* name;
    char const* type;
    char const* mkfs;  // for a loop device, its path after it; null: a tmpfs
    off_t size;        // of the device
};

void PrintTo(no_room_fs_t const& fs, std::ostream* out) { *out << fs.name; }

// Makes files of `size` bytes in `dir`, named `prefix` and a number, until
// the file system refuses one: ENOSPC gives 0, another failure its errno.
int make_files_until_full(std::string const& dir, std::size_t size, std::string const& prefix)
{
    std::string const content(size, 'm');
    for (int i = 0;; ++i) {
        int const fd =
            ::open((dir + "/" + prefix + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno == ENOSPC ? 0 : errno;
        bool const written =
            content.empty() || ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        int const error = errno;
        ::close(fd);
        if (!written)
            return error == ENOSPC ? 0 : error;
    }
}

// Makes empty files in `dir` until the name `lock` cannot be made for want
// of room: 0, or the errno of another failure. A name refused is not the end:
// a directory indexed by names' hashes (ext4) may have room for another
// name in another block.
int make_names_until_refused(std::string const& dir, std::string const& lock)
{
    for (int i = 0; i < 100000; ++i) {
        int const fd = ::open((dir + "/filler-n" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno != ENOSPC)
            return errno;
        int const probe = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (probe < 0)
            return errno == ENOSPC ? 0 : errno;
        ::close(probe);
        ::unlink(lock.c_str());
    }
    return EAGAIN;
}

class NoRoomForTheLock : public lock_fixture_t, public testing::WithParamInterface<no_room_fs_t>
{
protected:
    void SetUp() override
    {
        no_room_fs_t const& fs = GetParam();
        if (fs.mkfs == nullptr) {
            if (::mount("tmpfs", lib.path().c_str(), "tmpfs", 0, "size=2m,nr_inodes=64,mode=0755") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        } else {
            device_ = std::make_unique<loop_device_t>(false, fs.size);
            if (!device_->valid())
                GTEST_SKIP() << device_->reason();
            std::string const mkfs = std::string(fs.mkfs) + " " + device_->path() + " >/dev/null 2>&1";
            if (std::system(mkfs.c_str()) != 0)
                GTEST_SKIP() << "cannot make a " << fs.type << " file system (" << fs.mkfs << ")";
            if (::mount(device_->path().c_str(), lib.path().c_str(), fs.type, 0, "") != 0)
                GTEST_SKIP() << "cannot mount a " << fs.type << " file system: " << std::strerror(errno);
            ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        }
        mounted_ = true;
        // Data, then the inodes and the metadata (and the directory's
        // blocks): no file can be made in var_lib_dir.
        int const fd = ::open((lib.path() + "/filler-data").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string const block(65536, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        ASSERT_EQ(0, make_files_until_full(lib.path(), 2000, "filler-s"));
        ::sync();
        ASSERT_EQ(0, make_names_until_refused(lib.path(), lock()));
        start_serving(lib_config());
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(lib.path().c_str(), MNT_DETACH);
    }

    // Removes the files that filled the file system.
    void free_the_room()
    {
        for (auto const& name : names_of(lib.path()))
            if (name.compare(0, 7, "filler-") == 0)
                ::unlink((lib.path() + "/" + name).c_str());
        ::sync();
    }

    std::unique_ptr<loop_device_t> device_;
    bool mounted_ = false;
};

TEST_P(NoRoomForTheLock, NoDatabaseOpensUntilTheLockFileIsMadeThenASecondDaemonIsRefused)
{
    std::string const what = "the lock file cannot be made or taken: " + lock() + ": No space left on device";
    EXPECT_TRUE(daemon.has_line_starting("Error: var_lib_dir \"" + lib.path() + "\" is not marked as this daemon's: " +
                                         what))
        << daemon.stderr_text();
    ASSERT_NO_FATAL_FAILURE(
        expect_refused_for("no database: var_lib_dir " + lib.path() + " is not marked as this daemon's: " + what));
    EXPECT_FALSE(boost::filesystem::exists(lock()));
    EXPECT_TRUE(daemon.running()) << daemon.end_text();

    free_the_room();
    expect_opened_then_second_refused(false);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, NoRoomForTheLock,
    testing::Values(no_room_fs_t{"tmpfs", "tmpfs", nullptr, 0},
                    no_room_fs_t{"ext4", "ext4", "mkfs.ext4 -q -F -N 256 -m 0", 16 << 20},
                    // The smallest sizes mkfs.btrfs and mkfs.xfs take.
                    no_room_fs_t{"btrfs", "btrfs", "mkfs.btrfs -q -f", 128 << 20},
                    no_room_fs_t{"xfs", "xfs", "mkfs.xfs -q -f", 300 << 20}),
    [](testing::TestParamInfo<no_room_fs_t> const& info) { return std::string(info.param.name); });

}  // namespace lock_name
