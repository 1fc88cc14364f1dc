// A database file damaged under the running daemon: the page of a table is
// overwritten while the daemon has the file open, and the next request that
// reads it fails. The daemon moves on to the next numbered file, whose ids
// start above every id the damaged file handed out, and leaves the damaged
// file byte for byte as it was, for inspection.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"
#include "quarantine/quarantine_samples.h"
#include "threats/px_threats_data_base_sqlite.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::int64_t number(std::string const& text) { return text.empty() ? -1 : std::stoll(text); }

// Everything committed into the file itself, so that the page overwritten is
// the page the daemon reads; a write of another process (the user version)
// makes the daemon's connection drop the pages it holds.
testing::AssertionResult settle(std::string const& db)
{
    std::string const out = px_sqlite_shell(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA user_version=7; "
                                                "PRAGMA wal_checkpoint(TRUNCATE);");
    if (out != "0|0|0\n0|0|0\n")
        return testing::AssertionFailure() << "checkpoint: " << out;
    return testing::AssertionSuccess();
}

// Overwrites the root page of `table` with 0xff bytes.
testing::AssertionResult damage(std::string const& db, std::string const& table)
{
    long const page_size = number(px_sqlite_shell(db, "PRAGMA page_size;"));
    long const page = number(px_sqlite_shell(db, "SELECT rootpage FROM sqlite_master WHERE name='" + table + "';"));
    if (page_size <= 0 || page <= 1)
        return testing::AssertionFailure() << "no root page of " << table;
    std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * page_size);
    file << std::string(static_cast<std::size_t>(page_size), '\xff');
    file.flush();
    if (!file)
        return testing::AssertionFailure() << "cannot write " << db;
    return testing::AssertionSuccess();
}

// The largest id `table` handed out, as the file's sequence table keeps it.
std::int64_t handed_out(std::string const& db, std::string const& table)
{
    return number(px_sqlite_shell(db, "SELECT seq FROM sqlite_sequence WHERE name='" + table + "';"));
}

class DamagedDb : public threats_fixture_t
{
protected:
    std::string lib_file(char const* name, std::string const& suffix = "") const
    {
        return lib.path() + "/" + name + suffix + ".db";
    }

    testing::AssertionResult opened(char const* prefix, std::string const& file)
    {
        std::string const line = std::string("Debug: ") + prefix + "Database opened successfully: \"" + file + "\"";
        if (daemon.wait_line(line, 20000))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no line " << line << "\n" << daemon.stderr_text();
    }

    S sync(client_peer_t& client, std::int64_t threat_id)
    {
        return ask(client, px_threat_sync_message(++serial_, threat_id), S::THREAT_SYNC_RESPONSE);
    }

    void infected(std::string const& name) const
    {
        std::ofstream(tree.path() + "/" + name) << kelpra_process_t::test_string();
    }

    void store_across_damage(char const* table);
};

// Four threats found; two stored, then `table` damaged, then the other
// two stored: in the next numbered file, with ids above the old ones.
void DamagedDb::store_across_damage(char const* table)
{
    for (char const* name : {"a.com", "b.com", "c.com", "d.com"})
        infected(name);
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(4u, ids.size()) << daemon.stderr_text();
    std::vector<std::int64_t> pending;
    for (auto const& entry : ids)
        pending.push_back(entry.second);

    for (int i = 0; i < 2; ++i)
        ASSERT_FALSE(sync(client, pending[i]).has_error());
    std::string const old_db = db();
    std::int64_t const threats_before = handed_out(old_db, "threat");
    std::int64_t const history_before = handed_out(old_db, "history");
    ASSERT_EQ(2, threats_before);
    ASSERT_TRUE(settle(old_db));
    ASSERT_TRUE(damage(old_db, table));
    std::string const damaged = read_file_or_empty(old_db);

    S const failed = sync(client, pending[2]);
    EXPECT_EQ(qm::EC_DATA_CORRUPTED, failed.error().code()) << failed.ShortDebugString();
    std::string const next = lib_file(px_config_t::threats_db_name, "_1");
    ASSERT_TRUE(opened("Threats database: ", next));

    // The threat that failed waits again and is stored in the new file.
    for (int i = 2; i < 4; ++i) {
        S const stored = sync(client, pending[i]);
        ASSERT_FALSE(stored.has_error()) << stored.ShortDebugString();
        EXPECT_GT(stored.history_id(), history_before);
    }
    EXPECT_EQ("2\n", px_sqlite_shell(next, "SELECT COUNT(*) FROM threat WHERE threat_id > " +
                                               std::to_string(threats_before) + ";"));
    EXPECT_EQ("ok\n", px_sqlite_shell(next, "PRAGMA integrity_check;"));
    EXPECT_TRUE(damaged == read_file_or_empty(old_db)) << "the damaged file is left as it was";
    EXPECT_TRUE(daemon.running());
}

TEST_F(DamagedDb, TheThreatsDatabaseMovesToTheNextFileWithHigherIdsAndTheDamagedOneIsKept)
{
    store_across_damage("threat");
}

// The ids the damaged file handed out cannot be read: the next file starts
// above any id a file of this daemon reaches.
TEST_F(DamagedDb, ASequenceThatCannotBeReadStartsTheNextFileAboveAnyIdInUse)
{
    store_across_damage("sqlite_sequence");
    EXPECT_EQ("1\n", px_sqlite_shell(lib_file(px_config_t::threats_db_name, "_1"),
                                     "SELECT MIN(threat_id) > " +
                                         std::to_string(px_threats_data_base_sqlite_t::unreadable_id_floor) +
                                         " FROM threat;"));
}

// A damaged page that the daemon's own log does not hold: when the daemon
// gives the file up, its write-ahead log (a store committed after the page
// was damaged) is neither copied into the damaged file nor removed, so both
// stay as they were.
TEST_F(DamagedDb, TheDamagedFileAndItsLogStayAsTheyWereWhenItIsGivenUp)
{
    // Enough history rows that a new store touches only the table's last
    // page, not its first.
    ASSERT_EQ("", sql("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
                      "INSERT INTO threat (path, moment) SELECT CAST('/planted/' || x AS BLOB), 1 FROM n; "
                      "INSERT INTO session SELECT threat_id, 1, threat_id, 1 FROM threat; "
                      "INSERT INTO history (threat_id, moment, origin, origin_pid, event, scanreport) "
                      "SELECT threat_id, 1, 99, 1, 1, zeroblob(200) FROM threat;"));
    ASSERT_TRUE(settle(db()));
    infected("a.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(1u, ids.size()) << daemon.stderr_text();
    ASSERT_FALSE(sync(client, ids.begin()->second).has_error());
    std::string const wal = db() + "-wal";
    ASSERT_GT(boost::filesystem::file_size(wal), 0u) << "the store is in the log";
    std::string const stored = sql("SELECT MAX(threat_id) FROM threat;");
    std::string const first_leaf = sql("SELECT MIN(pageno) FROM dbstat WHERE name='history' AND pagetype='leaf';");
    long const page = number(first_leaf);
    ASSERT_GT(page, 1) << first_leaf;
    {
        std::fstream file(db(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((page - 1) * 4096);
        file << std::string(4096, '\xff');
    }
    std::string const damaged = read_file_or_empty(db());
    std::string const log = read_file_or_empty(wal);

    // Storing an event of the threat reads the whole history table.
    ask(client, px_threat_op_message(++serial_, number(stored), qm::THREAT_OP_IGNORE), S::THREATS_OP_RESPONSE);
    ASSERT_TRUE(opened("Threats database: ", lib_file(px_config_t::threats_db_name, "_1")));
    EXPECT_TRUE(damaged == read_file_or_empty(db())) << "the damaged file is left as it was";
    ASSERT_TRUE(boost::filesystem::exists(wal)) << "the log is kept beside it";
    EXPECT_TRUE(log == read_file_or_empty(wal)) << "the log is left as it was";
}

// A file refused at opening (a newer version) that another program left
// with its write-ahead log: both stay as they were, the log is not copied
// into the file.
class RefusedDb : public daemon_fixture_t
{
protected:
    scratch_dir_t lib{"refused-lib"};
};

TEST_F(RefusedDb, AFileOfANewerVersionKeepsItsLogAsItWas)
{
    std::pair<char const*, char const*> const databases[] = {
        {"Threats database: ", px_config_t::threats_db_name},
        {"Quarantine database: ", px_config_t::quarantine_db_name}};
    for (auto const& [prefix, name] : databases) {
        std::string const file = lib.path() + "/" + name + ".db";
        auto const planted = run_program(
            "/usr/bin/sqlite3",
            {"sqlite3", "-batch", file, ".dbconfig no_ckpt_on_close on", "PRAGMA journal_mode=WAL;",
             "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);",
             "INSERT INTO property VALUES ('version_major', '2'), ('version_minor', '0');"},
            {"PATH=/usr/bin:/bin"});
        ASSERT_EQ(0, planted.status) << planted.err;
        ASSERT_TRUE(boost::filesystem::exists(file + "-wal")) << name;
    }
    std::map<std::string, std::string> before;
    for (auto const& e : boost::filesystem::directory_iterator(lib.path()))
        if (e.path().extension() != ".db-shm")
            before[e.path().string()] = read_file_or_empty(e.path().string());

    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    start_serving(config);
    for (auto const& [prefix, name] : databases) {
        std::string const next = lib.path() + "/" + name + "_1.db";
        EXPECT_TRUE(daemon.wait_line(std::string("Debug: ") + prefix + "Database opened successfully: \"" + next +
                                         "\"",
                                     20000))
            << daemon.stderr_text();
    }
    for (auto const& file : before) {
        ASSERT_TRUE(boost::filesystem::exists(file.first)) << file.first;
        EXPECT_TRUE(file.second == read_file_or_empty(file.first)) << file.first << " is left as it was";
    }
}

// The quarantine index on a damaged file: entries of a qdir on a tmpfs of the
// test's own are indexed again in the next file, under new file ids.
class DamagedQuarantineDb : public DamagedDb
{
protected:
    void SetUp() override
    {
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        DamagedDb::SetUp();
        area = fs.path() + "/d";
        ::mkdir(area.c_str(), 0755);
        q = area + "/" + px_qdir_name;
        ::mkdir(q.c_str(), 0700);
    }

    void plant(std::string const& id, std::string const& original) const
    {
        qm::QEntry entry = px_sample_qentry(id);
        entry.mutable_report()->set_object(original);
        std::ofstream(q + "/" + id + ".d2") << "data";
        std::ofstream(q + "/" + id + ".i2", std::ios::binary) << entry.SerializeAsString();
        ::chmod((q + "/" + id + ".d2").c_str(), 0600);
        ::chmod((q + "/" + id + ".i2").c_str(), 0600);
    }

    // Subscribes and discovers the area; the answer to the discovery.
    S subscribe_and_discover(client_peer_t& client)
    {
        S subscribed = ask(client, px_client_message(M::SUBSCRIBE_TO_QUARANTINE), S::QUARANTINE_SUBSCRIBED);
        dbpath = subscribed.dbpath();
        return discover(client);
    }

    S discover(client_peer_t& client)
    {
        M m = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
        m.add_qpath(area);
        return ask(client, m, S::DISCOVERY_QUARANTINE_RESPONSE);
    }

    // "<count>|<smallest file id>" of the planted entries in `file`.
    std::string planted_ids(std::string const& file) const
    {
        return px_sqlite_shell(file, "SELECT COUNT(*), MIN(file_id) FROM file WHERE CAST(original_path AS TEXT) "
                                     "LIKE '/home/ann/%';");
    }

    tmpfs_mount_t fs;
    std::string area, q, dbpath;
};

TEST_F(DamagedQuarantineDb, TheIndexMovesToTheNextFileWithHigherIdsAndTheDamagedOneIsKept)
{
    plant("0123abcd-0000-4000-8000-00000000000a", "/home/ann/a.exe");
    plant("0123abcd-0000-4000-8000-00000000000b", "/home/ann/b.exe");
    std::string const old_db = lib_file(px_config_t::quarantine_db_name);
    client_peer_t client(socket_path);
    ASSERT_FALSE(subscribe_and_discover(client).has_error());
    ASSERT_EQ(old_db, dbpath);
    ASSERT_TRUE(px_eventually([&] { return planted_ids(old_db).rfind("2|", 0) == 0; })) << planted_ids(old_db);
    std::int64_t const files_before = handed_out(old_db, "file");
    ASSERT_GE(files_before, 2);
    ASSERT_TRUE(settle(old_db));
    ASSERT_TRUE(damage(old_db, "file"));
    std::string const damaged = read_file_or_empty(old_db);

    S const failed = discover(client);
    EXPECT_EQ(qm::EC_DATA_CORRUPTED, failed.error().code()) << failed.ShortDebugString();
    std::string const next = lib_file(px_config_t::quarantine_db_name, "_1");
    ASSERT_TRUE(opened("Quarantine database: ", next));

    client_peer_t again(socket_path);
    ASSERT_FALSE(subscribe_and_discover(again).has_error());
    EXPECT_EQ(next, dbpath);
    ASSERT_TRUE(px_eventually([&] { return planted_ids(next).rfind("2|", 0) == 0; })) << planted_ids(next);
    std::string const ids = planted_ids(next);
    EXPECT_GT(number(ids.substr(2)), files_before) << ids;
    EXPECT_EQ("ok\n", px_sqlite_shell(next, "PRAGMA integrity_check;"));
    EXPECT_TRUE(damaged == read_file_or_empty(old_db)) << "the damaged file is left as it was";
    EXPECT_TRUE(daemon.running());
}

}  // namespace
