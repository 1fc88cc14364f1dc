// File systems that fill up under the running daemon: the var_lib_dir of
// its databases while threats are stored, and the file system of a threat
// that is being quarantined. Both are small tmpfs mounts of the test's own,
// filled with a filler file until the kernel answers ENOSPC.
#include <fcntl.h>
#include <grp.h>
#include <linux/btrfs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/loop_device.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "quarantine.pb.h"
#include "quarantine/quarantine_samples.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// Writes `path` until the file system has no block left; false when the
// file cannot be made or the write fails otherwise.
testing::AssertionResult fill(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return testing::AssertionFailure() << path << ": " << std::strerror(errno);
    std::vector<char> block(65536, 'f');
    int error = 0;
    while (error == 0) {
        if (::write(fd, block.data(), block.size()) < 0)
            error = errno;
    }
    ::close(fd);
    if (error != ENOSPC)
        return testing::AssertionFailure() << path << ": " << std::strerror(error);
    return testing::AssertionSuccess();
}

// fill() by `uid`, in a child process of that uid (its group of the same
// number, no other); root's own when `uid` is 0.
testing::AssertionResult fill_by(uid_t uid, std::string const& path)
{
    if (uid == 0)
        return fill(path);
    auto const r = run_in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        auto const filled = fill(path);
        std::fputs(filled.message(), stderr);
        std::fflush(stderr);
        ::_exit(filled ? 0 : 1);
    });
    if (r.status != 0)
        return testing::AssertionFailure() << "filling as uid " << uid << ": status " << r.status << ": " << r.err;
    return testing::AssertionSuccess();
}

// A process of root's that appends to a file of a full file system for as
// long as the object lives, taking each block as soon as one is free.
class keeping_full_t
{
public:
    explicit keeping_full_t(std::string const& path)
    {
        int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            static char const block[1024] = {'k'};
            for (;;)
                if (::write(fd, block, sizeof block) < 0)
                    ::usleep(200);
        }
        ::close(fd);
    }
    ~keeping_full_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    keeping_full_t(keeping_full_t const&) = delete;
    keeping_full_t& operator=(keeping_full_t const&) = delete;

private:
    pid_t pid_ = -1;
};

// What else befalls var_lib_dir's file system as it fills up.
struct fill_steps_t
{
    // A user's file fills it, in a directory of the user's there; else
    // root's.
    bool by_user = false;
    // The btrfs subvolume that holds it is snapshotted after the first
    // record (as snapshot tools do), which makes every block of the
    // daemon's files shared.
    bool snapshot = false;
    // The daemon is killed after the first record, leaving its -wal and
    // -shm, and the next one starts on the full file system.
    bool killed = false;
    // The filler is removed only once the daemon has stopped, and the next
    // one starts at once: on btrfs the space comes back only at the next
    // commit, while the next daemon makes its files.
    bool freed_at_start = false;
};

constexpr uid_t filling_user = 65534;

std::string infected(std::string const& path)
{
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(kelpra_process_t::test_string().c_str(), f);
    std::fclose(f);
    ::chmod(path.c_str(), 0644);
    return path;
}

// The daemon's databases on a 2 MiB tmpfs mounted over the fixture's
// var_lib_dir.
class FullLibDir : public threats_fixture_t
{
protected:
    void SetUp() override
    {
        if (::mount("tmpfs", lib.path().c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
        threats_fixture_t::SetUp();
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(lib.path().c_str(), MNT_DETACH);
    }

    // The answers of syncs of `ids`, sent back to back, by threat id.
    std::map<std::int64_t, S> sync_all(client_peer_t& client, std::vector<std::int64_t> const& ids)
    {
        std::map<std::uint32_t, std::int64_t> by_serial;
        for (auto id : ids) {
            by_serial[++serial_] = id;
            client.send(px_threat_sync_message(serial_, id));
        }
        std::map<std::int64_t, S> answers;
        while (answers.size() < ids.size()) {
            S const a = expect(client, S::THREAT_SYNC_RESPONSE);
            if (a.tag() != S::THREAT_SYNC_RESPONSE)
                break;
            answers[by_serial[a.serial()]] = a;
        }
        return answers;
    }

    std::string filler() const { return lib.path() + "/filler"; }
    // The user's directory on the file system, for `by_user`.
    std::string user_dir() const { return lib.path() + "/user"; }

    qm::PellaxConfig lib_config() const
    {
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        return config;
    }

    // A snapshot of var_lib_dir's subvolume (the file system's top one)
    // within it.
    testing::AssertionResult snapshot_lib() const
    {
        int const fd = ::open(lib.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        btrfs_ioctl_vol_args args;
        std::memset(&args, 0, sizeof args);
        args.fd = fd;
        std::strncpy(args.name, "snapshot", sizeof args.name - 1);
        bool const made = fd >= 0 && ::ioctl(fd, BTRFS_IOC_SNAP_CREATE, &args) == 0;
        int const error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!made)
            return testing::AssertionFailure() << "cannot snapshot " << lib.path() << ": " << std::strerror(error);
        return testing::AssertionSuccess();
    }

    // Five REPORTs sent back to back on the full file system, answered each
    // either done or with the error that kept its record out; the daemon
    // stays up throughout. After a restart with room again, the database
    // holds every threat answered done and none of the others. A snapshot
    // and a killed daemon come after a first REPORT made while there is
    // room.
    void reports_answered_done_are_kept(fill_steps_t const& steps = {})
    {
        bool const first_record = steps.snapshot || steps.killed;
        std::vector<std::string> paths;
        for (char c = first_record ? 'a' : 'b'; c <= 'f'; ++c)
            paths.push_back(infected(tree.path() + "/" + c + ".com"));
        auto client = std::make_unique<client_peer_t>(socket_path);
        auto box = std::make_unique<scan_inbox_t>();
        auto ids = scan(*client, *box, tree.path());
        ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();
        std::set<std::string> done;
        if (first_record) {
            ASSERT_EQ("op=6", op_outcome(*client, ++serial_, ids.at(paths[0]), qm::THREAT_OP_REPORT));
            done.insert(paths[0]);
            paths.erase(paths.begin());
        }
        if (steps.snapshot) {
            ASSERT_TRUE(snapshot_lib());
        }

        pellax_process_t* serving = &daemon;
        std::unique_ptr<pellax_process_t> restarted;
        if (steps.killed) {
            daemon.signal(SIGKILL);
            ASSERT_EQ(128 + SIGKILL, daemon.wait_exit());
            ASSERT_TRUE(boost::filesystem::exists(db() + "-shm")) << "left by the killed daemon";
            restarted = std::make_unique<pellax_process_t>();
        }
        std::string const filled = steps.by_user ? user_dir() + "/filler" : filler();
        ASSERT_TRUE(fill_by(steps.by_user ? filling_user : 0, filled));
        std::unique_ptr<keeping_full_t> keeping;
        if (restarted) {
            // Whatever the start frees (the -shm cut short) is taken again.
            keeping = std::make_unique<keeping_full_t>(filled);
            // Started on the full file system with the killed one's files.
            serving = restarted.get();
            ASSERT_TRUE(restarted->configure(lib_config()));
            std::string const tried[] = {"Debug: Threats database: Database opened successfully: \"" + db() + "\"",
                                         "Error: Cannot open sqlite database: \"" + db() + "\""};
            EXPECT_TRUE(px_eventually([&] {
                return restarted->has_line_starting(tried[0]) || restarted->has_line_starting(tried[1]) ||
                       !restarted->running();
            })) << restarted->stderr_text();
            ASSERT_TRUE(restarted->running()) << restarted->end_text();
            client = std::make_unique<client_peer_t>(px_client_socket(*restarted, ::getuid()));
            box = std::make_unique<scan_inbox_t>();
            ids = scan_on(*restarted, *client, *box, tree.path());
        }

        std::map<std::uint32_t, std::string> by_serial;
        for (auto const& p : paths) {
            if (ids.count(p) == 0)
                continue;
            by_serial[++serial_] = p;
            client->send(px_threat_op_message(serial_, ids.at(p), qm::THREAT_OP_REPORT));
        }
        std::set<std::string> refused;
        for (std::size_t i = 0; i < by_serial.size(); ++i) {
            S const a = expect(*client, S::THREATS_OP_RESPONSE);
            if (a.tag() != S::THREATS_OP_RESPONSE)
                break;
            std::string const& path = by_serial.at(a.serial());
            if (!a.has_error()) {
                EXPECT_EQ("op=6", px_op_outcome(a));
                done.insert(path);
            } else {
                EXPECT_EQ(qm::EC_UNEXPECTED_ERROR, a.error().code()) << a.ShortDebugString();
                EXPECT_EQ("No space left on device", a.error().what());
                EXPECT_FALSE(a.has_op());
                EXPECT_TRUE(serving->has_line("Error: Threats: Record not written: No space left on device: \"" +
                                              path + "\""))
                    << serving->stderr_text();
                refused.insert(path);
            }
        }
        if (by_serial.empty() && restarted) {
            // The store could not open for want of room: requests are
            // answered Not ready, with the reason.
            S const alarm = ask(*client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_ALARM);
            EXPECT_EQ(qm::EC_NOT_READY, alarm.error().code()) << alarm.ShortDebugString();
            EXPECT_NE(std::string::npos, alarm.error().what().find("No space left on device")) << alarm.error().what();
            refused.insert(paths.begin(), paths.end());
        }
        EXPECT_EQ(paths.size() + (first_record ? 1 : 0), done.size() + refused.size()) << serving->stderr_text();
        EXPECT_FALSE(refused.empty()) << "the file system took every record";
        EXPECT_TRUE(serving->running()) << serving->end_text();

        keeping.reset();
        pellax_process_t again;
        if (!steps.freed_at_start)
            boost::filesystem::remove(filled);
        serving->signal(SIGTERM);
        EXPECT_EQ(107, serving->wait_exit());
        if (steps.freed_at_start)
            boost::filesystem::remove(filled);
        ASSERT_TRUE(again.configure(lib_config()));
        // A start that finds no room yet tries the same file again (every
        // 5 s).
        ASSERT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"",
                                    20000))
            << again.stderr_text();
        std::set<std::string> stored;
        for (auto const& line : px_split_lines(sql("SELECT CAST(path AS TEXT) FROM threat;")))
            stored.insert(line);
        EXPECT_EQ(done, stored);
        EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
        EXPECT_TRUE(again.running()) << again.end_text();
    }

    bool mounted_ = false;
};

TEST_F(FullLibDir, TheFailingBatchGetsTheErrorAndTheSameFileServesOnceThereIsSpaceAgain)
{
    std::vector<std::string> paths;
    for (char c = 'a'; c <= 'f'; ++c)
        paths.push_back(infected(tree.path() + "/" + c + ".com"));
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();

    auto stored = sync_all(client, {ids.at(paths[0]), ids.at(paths[1])});
    ASSERT_EQ(2u, stored.size());
    for (auto const& a : stored)
        ASSERT_FALSE(a.second.has_error()) << a.second.ShortDebugString();

    ASSERT_TRUE(fill(filler()));
    auto const refused = sync_all(client, {ids.at(paths[2]), ids.at(paths[3])});
    ASSERT_EQ(2u, refused.size());
    for (auto const& a : refused) {
        EXPECT_EQ(qm::EC_UNEXPECTED_ERROR, a.second.error().code()) << a.second.ShortDebugString();
        EXPECT_EQ("No space left on device", a.second.error().what());
        EXPECT_FALSE(a.second.has_history_id());
    }
    EXPECT_TRUE(px_served(client)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.running());

    // Space again: the refused threats were put back and are stored now, in
    // the same file, beside everything committed before.
    boost::filesystem::remove(filler());
    auto const later = sync_all(client, {ids.at(paths[2]), ids.at(paths[3]), ids.at(paths[4])});
    ASSERT_EQ(3u, later.size());
    for (auto const& a : later) {
        ASSERT_FALSE(a.second.has_error()) << a.second.ShortDebugString();
        EXPECT_GT(a.second.history_id(), stored.rbegin()->second.history_id());
    }
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    EXPECT_EQ(paths[0] + "\n" + paths[1] + "\n" + paths[2] + "\n" + paths[3] + "\n" + paths[4] + "\n",
              sql("SELECT CAST(path AS TEXT) FROM threat ORDER BY path;"));
    for (auto const& a : stored)
        EXPECT_EQ("1\n", sql("SELECT COUNT(*) FROM history WHERE history_id=" +
                             std::to_string(a.second.history_id()) + ";"));
    EXPECT_EQ((std::set<std::string>{std::string(px_config_t::threats_db_name) + ".db"}),
              [&] {
                  std::set<std::string> dbs;
                  for (auto const& name : px_names_in(lib.path()))
                      if (name.find(px_config_t::threats_db_name) == 0 && name.size() > 3 &&
                          name.compare(name.size() - 3, 3, ".db") == 0)
                          dbs.insert(name);
                  return dbs;
              }())
        << "no new numbered file";
}

// The same on file systems of a loop device: an ext4, which keeps blocks for
// root that root's own writes use up as well, and one of 1 KiB blocks (what
// mkfs picks below 512 MiB), of which a page of the mapped wal-index spans
// four; a btrfs, where a write into the mapped wal-index of a full file
// system must not kill the daemon, and the same after a snapshot or with
// space freed but not yet given back; and a -shm left by a killed daemon,
// found by the next start on the full file system.
struct lib_fs_t
{
    char const* name;
    char const* type;
    char const* mkfs;  // the command, the device's path after it
    off_t size;        // of the device
    fill_steps_t steps;
};

void PrintTo(lib_fs_t const& fs, std::ostream* out) { *out << fs.name; }

class FullLoopLibDir : public FullLibDir, public testing::WithParamInterface<lib_fs_t>
{
protected:
    void SetUp() override
    {
        if (!device_.valid())
            GTEST_SKIP() << device_.reason();
        std::string const mkfs = std::string(GetParam().mkfs) + " " + device_.path() + " >/dev/null 2>&1";
        if (std::system(mkfs.c_str()) != 0)
            GTEST_SKIP() << "cannot make a " << GetParam().type << " file system";
        if (::mount(device_.path().c_str(), lib.path().c_str(), GetParam().type, 0, "") != 0)
            GTEST_SKIP() << "cannot mount a " << GetParam().type << " file system: " << std::strerror(errno);
        mounted_ = true;
        ::chmod(lib.path().c_str(), 0755);
        if (GetParam().steps.by_user) {
            ASSERT_EQ(0, ::mkdir(user_dir().c_str(), 0755));
            ASSERT_EQ(0, ::chown(user_dir().c_str(), filling_user, filling_user));
        }
        threats_fixture_t::SetUp();
    }

    loop_device_t device_{false, GetParam().size};
};

TEST_F(FullLibDir, ReportsAnsweredDoneAreInTheDatabaseAfterARestart) { reports_answered_done_are_kept(); }

TEST_P(FullLoopLibDir, ReportsAnsweredDoneAreInTheDatabaseAfterARestart)
{
    reports_answered_done_are_kept(GetParam().steps);
}

fill_steps_t fill_fs_steps(bool by_user, bool snapshot, bool killed, bool freed_at_start)
{
    fill_steps_t steps;
    steps.by_user = by_user;
    steps.snapshot = snapshot;
    steps.killed = killed;
    steps.freed_at_start = freed_at_start;
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, FullLoopLibDir,
    testing::Values(lib_fs_t{"ext4", "ext4", "mkfs.ext4 -q -F", 16 << 20, {}},
                    lib_fs_t{"ext4_1k_blocks", "ext4", "mkfs.ext4 -q -F -b 1024", 16 << 20, {}},
                    lib_fs_t{"ext4_1k_blocks_shm_of_a_killed_daemon", "ext4", "mkfs.ext4 -q -F -b 1024", 16 << 20,
                             fill_fs_steps(false, false, true, false)},
                    lib_fs_t{"btrfs", "btrfs", "mkfs.btrfs -q -f", 128 << 20, {}},
                    lib_fs_t{"btrfs_snapshot_after_the_first_record", "btrfs", "mkfs.btrfs -q -f", 128 << 20,
                             fill_fs_steps(true, true, false, false)},
                    lib_fs_t{"btrfs_space_freed_just_before_a_start", "btrfs", "mkfs.btrfs -q -f", 128 << 20,
                             fill_fs_steps(true, false, false, true)}),
    [](testing::TestParamInfo<lib_fs_t> const& info) { return std::string(info.param.name); });

// The quarantine index cannot grow: the threat still goes into quarantine
// whole, and once there is room a discovery indexes the entry, which can
// then be restored by its file id.
TEST_F(FullLibDir, AnEntryMadeWhileTheIndexCannotGrowIsIndexedOnceThereIsRoom)
{
    tmpfs_mount_t area{"size=4m"};
    if (!area.valid())
        GTEST_SKIP() << area.reason();
    ::chmod(area.path().c_str(), 0755);
    // The quarantine directory below the mount point: daemons of other tests
    // look for quarantines at mount points.
    std::string const dir = area.path() + "/d";
    std::string const q = dir + "/" + px_qdir_name;
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    std::string const f = infected(dir + "/a.exe");
    client_peer_t watcher(socket_path);
    ask(watcher, px_client_message(M::SUBSCRIBE_TO_QUARANTINE), S::QUARANTINE_SUBSCRIBED);
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, area.path());
    ASSERT_EQ(1u, ids.count(f)) << daemon.stderr_text();

    ASSERT_TRUE(fill(filler()));
    S const answer = ask(client, px_threat_op_message(++serial_, ids[f], qm::THREAT_OP_QUARANTINE),
                         S::THREATS_OP_RESPONSE);
    EXPECT_EQ("op=2", px_op_outcome(answer)) << answer.ShortDebugString();
    auto const names = px_names_in(q);
    ASSERT_EQ(2u, names.size()) << testing::PrintToString(names);
    std::string const id = names.begin()->substr(0, names.begin()->find('.'));
    EXPECT_EQ((std::set<std::string>{id + ".d2", id + ".i2"}), names);
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(q + "/" + id + ".d2"));
    EXPECT_TRUE(watcher.quiet(500)) << "no notification of a row that was not committed";
    EXPECT_TRUE(daemon.has_line("Error: Quarantine: 'step: sqlite3_step' -> (result code 0xd: database or disk is full)"))
        << daemon.stderr_text();

    boost::filesystem::remove(filler());
    M discovery = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
    discovery.add_qpath(dir);
    watcher.send(discovery);
    S const changed = expect(watcher, S::QUARANTINE_NOTIFICATION);
    ASSERT_EQ(1, changed.qentry_ids_size()) << changed.ShortDebugString();
    EXPECT_EQ(id, changed.qentry_ids(0).entry_id());
    S const discovered = expect(watcher, S::DISCOVERY_QUARANTINE_RESPONSE);
    EXPECT_FALSE(discovered.has_error()) << discovered.ShortDebugString();

    M restore = px_client_message(M::QUARANTINE_OP_REQUEST);
    restore.set_serial(++serial_);
    restore.set_q_op(qm::QENTRY_ACTION_RESTORE);
    restore.set_file_id(changed.qentry_ids(0).file_id());
    S const restored = ask(client, restore, S::QUARANTINE_OP_RESPONSE);
    EXPECT_FALSE(restored.has_error()) << restored.ShortDebugString();
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(f));
    EXPECT_TRUE(px_names_in(q).empty()) << testing::PrintToString(px_names_in(q));
}

// A var_lib_dir that is full when the daemon starts: both databases wait
// for room in their plain files; none is passed over for a numbered one.
class FullAtStart : public daemon_fixture_t
{
protected:
    tmpfs_mount_t lib{"size=1m"};
};

TEST_F(FullAtStart, TheDatabasesOpenInTheirOwnFilesOnceThereIsRoom)
{
    if (!lib.valid())
        GTEST_SKIP() << lib.reason();
    // A fresh tmpfs is 1777: root's databases are kept only where no one
    // else can write.
    ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
    ASSERT_TRUE(fill(lib.path() + "/filler"));
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    start_serving(config);
    for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name}) {
        std::string const refused = "Error: Cannot open sqlite database: \"" + lib.path() + "/" + name + ".db\"";
        EXPECT_TRUE(px_eventually([&] {
            for (auto const& line : daemon.stderr_lines())
                if (line.rfind(refused, 0) == 0)
                    return true;
            return false;
        })) << daemon.stderr_text();
    }
    client_peer_t client(socket_path);
    EXPECT_TRUE(px_served(client)) << "serving meanwhile";
    // No file opens: requests are answered at once with the reason, and the
    // failure met again at every try is said once.
    std::string const threats_db = lib.path() + "/" + px_config_t::threats_db_name + ".db";
    client.send(px_client_message(M::SUBSCRIBE_TO_THREATS));
    S alarm;
    ASSERT_TRUE(client.receive(alarm, 5000));
    EXPECT_EQ(S::THREATS_ALARM, alarm.tag()) << alarm.ShortDebugString();
    EXPECT_EQ(qm::EC_NOT_READY, alarm.error().code());
    EXPECT_EQ(0u, alarm.error().what().find("no database: " + threats_db + ": ")) << alarm.error().what();
    // Tried again (every 5 s) before the lines are counted.
    std::string const tried = "Debug: Cannot open sqlite database: \"" + threats_db + "\"";
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!daemon.has_line_starting(tried) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(daemon.has_line_starting(tried)) << "tried again";
    std::string const refused = "Error: Cannot open sqlite database: \"" + threats_db + "\"";
    int said = 0;
    for (auto const& line : daemon.stderr_lines())
        said += line.rfind(refused, 0) == 0;
    EXPECT_EQ(1, said) << daemon.stderr_text();

    boost::filesystem::remove(lib.path() + "/filler");
    std::pair<char const*, char const*> const databases[] = {
        {"Threats database: ", px_config_t::threats_db_name},
        {"Quarantine database: ", px_config_t::quarantine_db_name}};
    for (auto const& [prefix, name] : databases) {
        EXPECT_TRUE(daemon.wait_line(std::string("Debug: ") + prefix + "Database opened successfully: \"" +
                                         lib.path() + "/" + name + ".db\"",
                                     20000))
            << daemon.stderr_text();
        EXPECT_FALSE(boost::filesystem::exists(lib.path() + "/" + name + "_1.db"));
        EXPECT_EQ("ok\n", px_sqlite_shell(lib.path() + "/" + name + ".db", "PRAGMA integrity_check;"));
    }
}

// A threat on a 1 MiB tmpfs whose quarantine directory cannot take the
// entry.
class FullQuarantine : public threats_fixture_t
{
protected:
    void SetUp() override
    {
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        threats_fixture_t::SetUp();
        ::chmod(fs.path().c_str(), 0755);
        // The quarantine directory below the mount point: daemons of other
        // tests look for quarantines at mount points.
        dir = fs.path() + "/d";
        q = dir + "/" + px_qdir_name;
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    }

    tmpfs_mount_t fs{"size=1m"};
    std::string dir, q;
};

TEST_F(FullQuarantine, TheThreatStaysWholeAtItsPlaceAndNoPartOfAnEntryIsLeft)
{
    std::string const f = infected(dir + "/a.exe");
    struct stat before{};
    ASSERT_EQ(0, ::lstat(f.c_str(), &before));
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, fs.path());
    ASSERT_EQ(1u, ids.count(f)) << daemon.stderr_text();

    ASSERT_TRUE(fill(fs.path() + "/filler"));
    S const answer = ask(client, px_threat_op_message(++serial_, ids[f], qm::THREAT_OP_QUARANTINE),
                         S::THREATS_OP_RESPONSE);
    EXPECT_EQ("op=2 error=125", px_op_outcome(answer)) << answer.ShortDebugString();
    struct stat after{};
    ASSERT_EQ(0, ::lstat(f.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(f));
    EXPECT_TRUE(px_names_in(q).empty()) << testing::PrintToString(px_names_in(q));
    EXPECT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history WHERE event=3;") == 1; }));
    EXPECT_EQ("125|No space left on device|0\n",
              sql("SELECT error_code, error_what, IFNULL(neutralized, 0) FROM history WHERE event=3;"));

    // With room again the same threat, stored now, goes into quarantine whole.
    boost::filesystem::remove(fs.path() + "/filler");
    std::int64_t const stored = count("SELECT threat_id FROM threat;");
    ASSERT_GT(stored, 0);
    S const again = ask(client, px_threat_op_message(++serial_, stored, qm::THREAT_OP_QUARANTINE),
                        S::THREATS_OP_RESPONSE);
    EXPECT_EQ("op=2", px_op_outcome(again)) << again.ShortDebugString();
    EXPECT_FALSE(boost::filesystem::exists(f));
    auto const names = px_names_in(q);
    ASSERT_EQ(2u, names.size()) << testing::PrintToString(names);
    std::string const id = names.begin()->substr(0, names.begin()->find('.'));
    EXPECT_EQ((std::set<std::string>{id + ".d2", id + ".i2"}), names);
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(q + "/" + id + ".d2"));
}

}  // namespace
