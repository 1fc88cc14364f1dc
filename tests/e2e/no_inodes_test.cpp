// A daemon that starts while var_lib_dir's file system has no room left:
// its databases cannot make or grow their write-ahead logs and wal-indexes,
// which is a shortage, not a broken file, however SQLite names it. Requests
// are refused with the reason, the same files are tried again, and once
// there is room the databases it had serve on, their earlier records with
// them, after a restart too; no numbered file is ever made. On each file
// system in the ways it fills: a small tmpfs and an ext4 without inodes
// (the ext4's root reserve covers blocks but not inodes), an ext4 whose
// blocks root's reserve included are taken, a btrfs with its data blocks
// full, one with its metadata full (its data blocks free), and an XFS with
// its data blocks full (where SQLite's "unable to open" comes with no
// errno, and an empty file can still be made).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/infected_file.h"
#include "common/loop_device.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

// Named: the unity build puts this file's names beside other tests' own.
namespace no_inodes {

uid_t const user = 65534;

// What runs short.
enum class shortage_t
{
    inodes,
    // The user's file takes every block it may; with `root_too`, root's
    // then takes those kept for root.
    blocks,
    // btrfs: every block is given to data first and half of it freed
    // again, then the user's small files (kept in the metadata) take the
    // metadata's room.
    metadata,
};

struct full_fs_t
{
    char const* name;
    char const* type;
    char const* mkfs;  // for a loop device: the command, the device's path after it; null: a tmpfs
    off_t size;        // of the device
    shortage_t shortage;
    bool root_too;
    // SQLite names the shortage with its errno's text; otherwise as a full
    // database or a file it cannot open (btrfs and XFS give no errno).
    bool said_by_errno;
};

// Whether the text of a failed opening says that there is no room.
bool says_no_room(std::string const& text, bool by_errno)
{
    for (char const* said : {"No space left on device", "database or disk is full", "unable to open database file"}) {
        if (text.find(said) != std::string::npos)
            return true;
        if (by_errno)
            return false;
    }
    return false;
}

void PrintTo(full_fs_t const& fs, std::ostream* out) { *out << fs.name; }

// Makes files of `size` bytes (0: empty) in `dir`, named `prefix` and a
// number, until the file system refuses one with ENOSPC (0) or otherwise
// (the errno).
int make_files_until_full(std::string const& dir, std::size_t size, std::string const& prefix = "")
{
    std::string const content(size, 'm');
    for (int i = 0;; ++i) {
        std::string const name = dir + "/" + prefix + std::to_string(i);
        int const fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno == ENOSPC ? 0 : errno;
        bool const written = content.empty() || ::write(fd, content.data(), content.size()) ==
                                                     static_cast<ssize_t>(content.size());
        int const error = errno;
        ::close(fd);
        if (!written)
            return error == ENOSPC ? 0 : error;
    }
}

// Writes `path` until the file system refuses a block with ENOSPC (0) or
// otherwise (the errno).
int write_until_full(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    std::string const block(65536, 'f');
    int error = 0;
    while (error == 0)
        if (::write(fd, block.data(), block.size()) < 0)
            error = errno;
    ::close(fd);
    return error == ENOSPC ? 0 : error;
}

// Fills the file system with files of 1 MiB in `dir` ("d0", "d1", ...), then
// removes every other one: each stretch of the data's blocks keeps a file.
// 0, or the errno that ended it otherwise than ENOSPC.
int fill_data_leaving_half(std::string const& dir)
{
    std::string const block(65536, 'd');
    int error = 0;
    int made = 0;
    while (error == 0) {
        std::string const name = dir + "/d" + std::to_string(made);
        int const fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = errno;
            break;
        }
        ++made;
        for (int i = 0; i < 16 && error == 0; ++i)
            if (::write(fd, block.data(), block.size()) < 0)
                error = errno;
        ::close(fd);
    }
    for (int i = 1; i < made; i += 2)
        ::unlink((dir + "/d" + std::to_string(i)).c_str());
    return error == ENOSPC ? 0 : error;
}

class NoRoomAtStart : public threats_fixture_t, public testing::WithParamInterface<full_fs_t>
{
protected:
    void SetUp() override
    {
        if (GetParam().mkfs == nullptr) {
            if (::mount("tmpfs", lib.path().c_str(), "tmpfs", 0, "size=8m,nr_inodes=128,mode=0755") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        } else {
            device_ = std::make_unique<loop_device_t>(false, GetParam().size);
            if (!device_->valid())
                GTEST_SKIP() << device_->reason();
            std::string const mkfs = std::string(GetParam().mkfs) + " " + device_->path() + " >/dev/null 2>&1";
            if (std::system(mkfs.c_str()) != 0)
                GTEST_SKIP() << "cannot make a " << GetParam().type << " file system (" << GetParam().mkfs << ")";
            if (::mount(device_->path().c_str(), lib.path().c_str(), GetParam().type, 0, "") != 0)
                GTEST_SKIP() << "cannot mount a " << GetParam().type << " file system: " << std::strerror(errno);
            ::chmod(lib.path().c_str(), 0755);
        }
        mounted_ = true;
        threats_fixture_t::SetUp();
    }
    void TearDown() override
    {
        keeping_.reset();
        if (mounted_)
            ::umount2(lib.path().c_str(), MNT_DETACH);
    }

    std::string user_dir() const { return lib.path() + "/user"; }

    // The user (and root, for `root_too`) takes what runs short of the file
    // system, in a directory of the user's own.
    testing::AssertionResult take_the_room()
    {
        std::string const dir = user_dir();
        if (::mkdir(dir.c_str(), 0700) != 0 || ::chown(dir.c_str(), user, user) != 0)
            return testing::AssertionFailure() << dir << ": " << std::strerror(errno);
        shortage_t const shortage = GetParam().shortage;
        child_result_t const filled = run_in_child([&] {
            if (::setgid(user) != 0 || ::setuid(user) != 0)
                ::_exit(2);
            int error = 0;
            if (shortage == shortage_t::inodes) {
                error = make_files_until_full(dir, 0);
            } else if (shortage == shortage_t::blocks) {
                error = write_until_full(dir + "/filler");
            } else {
                // The blocks given to data stay data's while something of
                // data is kept in each of its block groups: the small files
                // that follow can take only the metadata's room. (btrfs
                // gives an emptied block group back, at a time of its own
                // choosing: freeing all of data let the metadata grow into
                // it after the small files had been refused, so that the
                // daemon then found room.)
                error = fill_data_leaving_half(dir);
                ::sync();
                if (error == 0)
                    error = make_files_until_full(dir, 2000);
            }
            ::_exit(error == 0 ? 0 : 3);
        });
        if (filled.status != 0)
            return testing::AssertionFailure() << "the user's files ended with status " << filled.status;
        if (GetParam().root_too) {
            if (int const error = write_until_full(lib.path() + "/root-filler"))
                return testing::AssertionFailure() << "root's file: " << std::strerror(error);
        }
        keeping_ = std::make_unique<keeping_short_t>(dir, shortage);
        return testing::AssertionSuccess();
    }

    // A process of the user's that takes again, for as long as it lives,
    // whatever the file system gives back (btrfs does at its commits): what
    // ran short stays short.
    class keeping_short_t
    {
    public:
        keeping_short_t(std::string const& dir, shortage_t shortage)
        {
            pid_t const parent = ::getpid();
            pid_ = ::fork();
            if (pid_ != 0)
                return;
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent || ::setgid(user) != 0 ||
                ::setuid(user) != 0)
                ::_exit(1);
            for (unsigned round = 0;; ++round) {
                if (shortage == shortage_t::blocks)
                    write_until_full(dir + "/filler");
                else
                    make_files_until_full(dir, shortage == shortage_t::metadata ? 2000 : 0,
                                          "k" + std::to_string(round) + "-");
                ::usleep(1000);
            }
        }
        ~keeping_short_t()
        {
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        keeping_short_t(keeping_short_t const&) = delete;
        keeping_short_t& operator=(keeping_short_t const&) = delete;

    private:
        pid_t pid_ = -1;
    };

    // Gives the room back.
    void free_the_room()
    {
        keeping_.reset();
        boost::filesystem::remove_all(user_dir());
        boost::filesystem::remove(lib.path() + "/root-filler");
    }

    // The threat ids of a scan of the tree on `d` by `client`.
    std::map<std::string, std::int64_t> scan_on(pellax_process_t& d, client_peer_t& client)
    {
        scan_inbox_t box;
        std::map<std::string, std::int64_t> ids;
        EXPECT_TRUE(box.subscribe(client, px_subscribe_message(false, true))) << d.stderr_text();
        client.send(px_start_message(++serial_, tree.path()));
        std::uint32_t id = 0;
        EXPECT_TRUE(box.receive_until(client, [&] {
            for (auto const& m : box.messages)
                if (m.tag() == S::START_SCAN_RESPONSE && m.serial() == serial_)
                    id = m.task_id();
            return id != 0;
        })) << d.stderr_text();
        EXPECT_TRUE(px_answer_kp(d, engine->socket_path()));
        EXPECT_TRUE(box.receive_until(client, [&] { return box.has_state(id, px::SCAN_STATE_FINISHING); }))
            << d.stderr_text();
        for (auto const& r : box.reports(id))
            if (r.has_threat_id())
                ids[r.scanreport().object()] = r.threat_id();
        return ids;
    }

    qm::PellaxConfig config() const
    {
        qm::PellaxConfig c = client_config();
        c.set_var_lib_dir(lib.path());
        return c;
    }

    // The databases' files in var_lib_dir: only the plain ones.
    void expect_no_numbered_file() const
    {
        for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name})
            EXPECT_FALSE(boost::filesystem::exists(lib.path() + "/" + name + "_1.db")) << name;
    }

    std::string opened(char const* prefix, char const* name) const
    {
        return std::string("Debug: ") + prefix + "Database opened successfully: \"" + lib.path() + "/" + name +
               ".db\"";
    }

    std::unique_ptr<loop_device_t> device_;
    std::unique_ptr<keeping_short_t> keeping_;
    bool mounted_ = false;
};

TEST_P(NoRoomAtStart, TheDatabasesItHadServeOnOnceThereIsRoom)
{
    std::string const a = write_infected_file(tree.path() + "/a.com");
    {
        client_peer_t client(socket_path);
        scan_inbox_t box;
        auto const ids = scan(client, box, tree.path());
        ASSERT_EQ(1u, ids.count(a)) << daemon.stderr_text();
        ASSERT_EQ("op=6", op_outcome(client, ++serial_, ids.at(a), qm::THREAT_OP_REPORT));
    }
    daemon.signal(SIGTERM);
    ASSERT_EQ(107, daemon.wait_exit());
    ASSERT_FALSE(boost::filesystem::exists(db() + "-wal")) << "a clean stop leaves no log to reuse";
    ASSERT_TRUE(take_the_room());

    pellax_process_t again;
    ASSERT_TRUE(again.configure(config()));
    std::string const socket = px_client_socket(again, ::getuid());
    ASSERT_FALSE(socket.empty());
    // The shortage is said, and what asks for the database is told it.
    std::string const refused = "Error: Cannot open sqlite database: \"" + db() + "\", error: ";
    EXPECT_TRUE(px_eventually([&] {
        for (auto const& line : again.stderr_lines())
            if (line.rfind(refused, 0) == 0)
                return says_no_room(line, GetParam().said_by_errno);
        return false;
    })) << again.stderr_text();
    {
        client_peer_t client(socket);
        S const alarm = ask(client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_ALARM);
        EXPECT_EQ(qm::EC_NOT_READY, alarm.error().code()) << alarm.ShortDebugString();
        EXPECT_EQ(0u, alarm.error().what().find("database " + db() + " cannot be opened now: ")) << alarm.error().what();
        EXPECT_TRUE(says_no_room(alarm.error().what(), GetParam().said_by_errno)) << alarm.error().what();
    }
    // Tried again (every 5 s) on the same file: a Debug line when it failed
    // as before, an Error line when the cause reads otherwise now.
    auto const tries = [&] {
        int n = 0;
        for (auto const& line : again.stderr_lines())
            for (char const* level : {"Error: ", "Debug: "})
                n += line.rfind(level + ("Cannot open sqlite database: \"" + db() + "\""), 0) == 0;
        return n;
    };
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tries() < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(2, tries()) << again.stderr_text();
    expect_no_numbered_file();

    free_the_room();
    EXPECT_TRUE(again.wait_line(opened("Threats database: ", px_config_t::threats_db_name), 20000))
        << again.stderr_text();
    EXPECT_TRUE(again.wait_line(opened("Quarantine database: ", px_config_t::quarantine_db_name), 20000))
        << again.stderr_text();
    std::string const b = write_infected_file(tree.path() + "/b.com");
    {
        client_peer_t client(socket);
        auto const ids = scan_on(again, client);
        ASSERT_EQ(1u, ids.count(b)) << again.stderr_text();
        EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids.at(b), qm::THREAT_OP_REPORT));
    }
    EXPECT_EQ(a + "\n" + b + "\n", sql("SELECT CAST(path AS TEXT) FROM threat ORDER BY path;"));
    again.signal(SIGTERM);
    ASSERT_EQ(107, again.wait_exit());

    // The next start opens the same file, with every record answered done.
    pellax_process_t third;
    ASSERT_TRUE(third.configure(config()));
    EXPECT_TRUE(third.wait_line(opened("Threats database: ", px_config_t::threats_db_name), 20000))
        << third.stderr_text();
    EXPECT_TRUE(third.wait_line(opened("Quarantine database: ", px_config_t::quarantine_db_name), 20000))
        << third.stderr_text();
    EXPECT_EQ(a + "\n" + b + "\n", sql("SELECT CAST(path AS TEXT) FROM threat ORDER BY path;"));
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    expect_no_numbered_file();
    // Still every user's to read, the journals made again as well.
    for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name})
        for (char const* suffix : {".db", ".db-wal", ".db-shm"}) {
            std::string const file = lib.path() + "/" + name + suffix;
            struct stat st;
            ASSERT_EQ(0, ::stat(file.c_str(), &st)) << file;
            EXPECT_EQ(0644u, st.st_mode & 07777) << file;
        }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, NoRoomAtStart,
    testing::Values(full_fs_t{"tmpfs_inodes", "tmpfs", nullptr, 0, shortage_t::inodes, false, true},
                    // A few inodes; the blocks for root's reserve.
                    full_fs_t{"ext4_inodes", "ext4", "mkfs.ext4 -q -F -N 256 -m 5", 16 << 20, shortage_t::inodes,
                              false, true},
                    full_fs_t{"ext4_blocks_with_its_reserve", "ext4", "mkfs.ext4 -q -F -m 5", 16 << 20,
                              shortage_t::blocks, true, false},
                    // The smallest size mkfs.btrfs takes with its default profiles.
                    full_fs_t{"btrfs_data", "btrfs", "mkfs.btrfs -q -f", 128 << 20, shortage_t::blocks, false,
                              false},
                    full_fs_t{"btrfs_metadata", "btrfs", "mkfs.btrfs -q -f", 128 << 20, shortage_t::metadata,
                              false, false},
                    // The smallest size mkfs.xfs takes.
                    full_fs_t{"xfs", "xfs", "mkfs.xfs -q -f", 300 << 20, shortage_t::blocks, false, false}),
    [](testing::TestParamInfo<full_fs_t> const& info) { return std::string(info.param.name); });

}  // namespace no_inodes
