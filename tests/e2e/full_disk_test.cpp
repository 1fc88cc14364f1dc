// File systems that fill up under the running daemon: the var_lib_dir of
// its databases while threats are stored, and the file system of a threat
// that is being quarantined. Both are small tmpfs mounts of the test's own,
// filled with a filler file until the kernel answers ENOSPC
// (full_disk_loop_test.cpp has the var_lib_dir on the file systems of loop
// devices).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/dir_names.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "common/tmpfs_threats_fixture.h"
#include "core/px_config.h"
#include "e2e/full_lib_dir.h"
#include "quarantine.pb.h"
#include "quarantine/quarantine_samples.h"
#include "scan/px_quarantine_path.h"

namespace {

TEST_F(FullLibDir, TheFailingBatchGetsTheErrorAndTheSameFileServesOnceThereIsSpaceAgain)
{
    std::vector<std::string> const paths = infected_files('a', 'f');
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
    std::string const f = write_infected_file(dir + "/a.exe");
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
    EXPECT_EQ(0u, alarm.error().what().find("database " + threats_db + " cannot be made now: No space left on device "
                                             "(the disk of var_lib_dir is full: "))
        << alarm.error().what();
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
class FullQuarantine : public tmpfs_threats_fixture_t
{
protected:
    FullQuarantine() : tmpfs_threats_fixture_t("size=1m") {}

    void SetUp() override
    {
        tmpfs_threats_fixture_t::SetUp();
        if (IsSkipped())
            return;
        // The quarantine directory below the mount point: daemons of other
        // tests look for quarantines at mount points.
        dir = fs.path() + "/d";
        q = dir + "/" + px_qdir_name;
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    }

    std::string dir, q;
};

TEST_F(FullQuarantine, TheThreatStaysWholeAtItsPlaceAndNoPartOfAnEntryIsLeft)
{
    std::string const f = write_infected_file(dir + "/a.exe");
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
