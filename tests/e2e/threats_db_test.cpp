// The daemon's threats database under its configuration daemon: the file it
// chooses and makes in var_lib_dir, files it refuses and leaves as they are,
// migration and purge at opening, another process's lock, and a var_lib_dir
// that appears only later. The files are looked at with the sqlite3 shell.
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/daemon_fixture.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"
#include "threats/px_threats_data_base_sqlite.h"

namespace {

// Made before the daemon, removed after it (see threats_fixture_dirs_t).
struct threats_db_dirs_t
{
    scratch_dir_t lib{"threats-e2e"};
    scratch_dir_t elsewhere{"threats-e2e-elsewhere"};
};

// The directories come first in the base list because C++ builds bases in that order and destroys
// them in reverse. Swapping the two would delete the database directory while the fixture's daemon
// may still have files open in it.
class ThreatsDb : protected threats_db_dirs_t, public daemon_fixture_t
{
protected:
    std::string base() const { return lib.path() + "/" + px_config_t::threats_db_name; }
    // The suffix carries its own underscore: file() is the plain name and file("_10") the same
    // name with "_10" before ".db".
    std::string file(std::string const& suffix = "") const { return base() + suffix + ".db"; }

    // An empty argument means the scratch directory, so this cannot produce a configuration that
    // lacks var_lib_dir; a test that needs one clears the field itself.
    qm::PellaxConfig config(std::string const& var_lib_dir = "") const
    {
        qm::PellaxConfig c = client_config();
        c.set_var_lib_dir(var_lib_dir.empty() ? lib.path() : var_lib_dir);
        return c;
    }

    // The path is part of the awaited line, so opening a differently numbered file does not
    // satisfy it. The result carries the daemon's whole stderr, which shows what was opened or
    // refused instead.
    testing::AssertionResult opened(std::string const& path, int timeout_ms = 15000)
    {
        std::string const line = "Debug: Threats database: Database opened successfully: \"" + path + "\"";
        if (daemon.wait_line(line, timeout_ms))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no line " << line << "\n" << daemon.stderr_text();
    }

    // A valid file of the current version, made the daemon's way.
    void plant_valid(std::string const& path) const { px_threats_data_base_sqlite_t(path, 4, 1, false); }
};

TEST_F(ThreatsDb, AFreshDirectoryGetsThePlainFileWithTheWholeSchema)
{
    start_serving(config());
    ASSERT_TRUE(opened(file()));
    EXPECT_TRUE(daemon.has_line("Debug: async_get_database"));
    // The LIKE filter leaves out the tables and automatic indexes SQLite makes for itself, and the
    // ordering makes the output fixed. Of the five names, pathindex is an index and the rest are
    // tables. Waiting for the opened line first keeps the shell from reading a schema that is
    // still being made.
    EXPECT_EQ("history\npathindex\nproperty\nsession\nthreat\n",
              px_sqlite_shell(file(), "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name;"));
    // Two scalar subqueries put both numbers in one row, which the shell prints with "|" between
    // them: major 1 and minor 0 give "1|0".
    EXPECT_EQ("1|0\n", px_sqlite_shell(file(), "SELECT (SELECT value FROM property WHERE name='version_major'), "
                                               "(SELECT value FROM property WHERE name='version_minor');"));
    // WAL mode is recorded in the database file itself, so the shell's separate connection sees
    // what the daemon has set.
    EXPECT_EQ("wal\n", px_sqlite_shell(file(), "PRAGMA journal_mode;"));

    // The next start finds the file and its version.
    daemon.signal(SIGTERM);
    // Waiting for the exit keeps the two daemons from having the same directory open at once; the
    // second must find a finished file.
    EXPECT_EQ(107, daemon.wait_exit());
    pellax_process_t again;
    ASSERT_TRUE(again.configure(config()));
    EXPECT_TRUE(again.wait_line("Debug: Threats database: Version 1.0")) << again.stderr_text();
    EXPECT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + file() + "\""));
}

// Numbers are compared as numbers: 10 beats 2, although "_2" sorts after "_10" as text. A leading
// zero, the number 0, a further extension and a directory do not make a candidate. The directory
// has the highest number of all, 20, and still _10 is expected to open.
TEST_F(ThreatsDb, TheHighestWellFormedNumberIsOpened)
{
    plant_valid(file("_2"));
    plant_valid(file("_10"));
    lib.write(std::string(px_config_t::threats_db_name) + "_0.db", "");
    lib.write(std::string(px_config_t::threats_db_name) + "_03.db", "");
    lib.write(std::string(px_config_t::threats_db_name) + "_7.db.bak", "");
    boost::filesystem::create_directory(file("_20"));
    start_serving(config());
    EXPECT_TRUE(opened(file("_10")));
}

// Each case puts one unusable thing under the plain name and starts a daemon of its own. That
// daemon must log the reason, go on to "_1" and leave the planted content alone. The fixture's own
// daemon is not configured here.
TEST_F(ThreatsDb, RefusedFilesStayAsTheyAreAndTheNextNumberOpens)
{
    struct case_t
    {
        char const* name;
        // The planters return void because gtest's ASSERT macros need that. A failing ASSERT
        // leaves only the planter, and the loop body goes on after it.
        std::function<void(std::string const&)> plant;
        std::string error;
    };
    case_t const cases[] = {
        {"version 2.0",
         [](std::string const& path) {
             // The statements print nothing when they succeed, so any output means that planting
             // failed. The file is a sound SQLite database, which leaves the version as the reason
             // to refuse it.
             ASSERT_EQ("", px_sqlite_shell(path, "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value "
                                                 "TEXT); INSERT INTO property VALUES ('version_major', '2'), "
                                                 "('version_minor', '0');"));
         },
         "Incompatible database version"},
        {"random bytes",
         [this](std::string const& path) {
             std::string bytes(16384, '\0');
             for (std::size_t i = 0; i < bytes.size(); ++i)
                 bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
             lib.write(boost::filesystem::path(path).filename().string(), bytes);
         },
         "'sqlite3_prepare_v2: PRAGMA integrity_check;' -> (result code 0x1a: file is not a database)"},
        {"a link to a database elsewhere",
         [this](std::string const& path) {
             // The target is a valid database of the current version, so only the link itself can
             // be the reason for the refusal. It lies outside lib, where emptying lib for the next
             // case does not reach it.
             plant_valid(elsewhere.path() + "/other.db");
             ASSERT_EQ(0, ::symlink((elsewhere.path() + "/other.db").c_str(), path.c_str()));
         },
         "The database name is a symbolic link"},
        {"a directory in its place",
         [](std::string const& path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0755)); },
         "The database name is not a regular file"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The daemon before was killed: what it left bound in its handed
        // places stays until a start or this takes it off.
        ::umount2((lib.path() + "/.pellax-handed").c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        // Without this, the "_1" file made in the case before would still be there and, having the
        // highest number, would be opened ahead of the planted file. The directory is then made
        // again in case it was removed along with its contents.
        boost::filesystem::remove_all(lib.path() + "/");
        boost::filesystem::create_directories(lib.path());
        c.plant(file());
        std::string const before = read_file_or_empty(file());
        // Declared inside the loop, so this daemon is gone before the next case empties the
        // directory.
        pellax_process_t run;
        ASSERT_TRUE(run.configure(config()));
        std::string const refused = "Error: Cannot open sqlite database: \"" + file() + "\", error: " + c.error;
        EXPECT_TRUE(run.wait_line(refused)) << run.stderr_text();
        EXPECT_TRUE(run.wait_line("Debug: Threats database: Database opened successfully: \"" + file("_1") + "\"",
                                  15000))
            << run.stderr_text();
        // Comparing inside EXPECT_TRUE keeps a failure from printing up to 16384 bytes of binary
        // data.
        EXPECT_TRUE(before == read_file_or_empty(file())) << "the refused file is byte-identical";
    }
}

TEST_F(ThreatsDb, AnOldLayoutIsMigratedAndNeutralisedThreatsArePurged)
{
    // The old layout has no property table, hence no version, and no sha256 column. AUTOINCREMENT
    // numbers the rows of the new table from 1, so "/kept" is threat 1 and "/cured" threat 2 in
    // the session and history rows. The last event of threat 2 has neutralized = 1, while threat 1
    // has NULL there.
    ASSERT_EQ("",
              px_sqlite_shell(
                  file(),
                  "CREATE TABLE threat ( threat_id INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB NOT NULL, moment "
                  "INTEGER NOT NULL, director INTEGER, sha1 BLOB, owner_uid INTEGER, owner_user TEXT, remote_ip TEXT, "
                  "remote_user TEXT, remote_domain TEXT);"
                  "CREATE INDEX pathindex ON threat(path);"
                  "CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev INTEGER NOT NULL, ino INTEGER NOT "
                  "NULL, ctime INTEGER NOT NULL, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));"
                  "CREATE TABLE history ( threat_id INTEGER NOT NULL, history_id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "moment INTEGER NOT NULL, origin INTEGER NOT NULL, origin_pid INTEGER NOT NULL, task_id INTEGER, "
                  "event INTEGER NOT NULL, scanreport BLOB, neutralized BOOL, locked BOOL, error_code INTEGER, "
                  "error_what TEXT, tag TEXT, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));"
                  "INSERT INTO threat (path, moment) VALUES ('/kept', 1), ('/cured', 2);"
                  "INSERT INTO session VALUES (1, 1, 1, 1), (2, 1, 2, 1);"
                  "INSERT INTO history (threat_id, moment, origin, origin_pid, task_id, event, neutralized) VALUES "
                  "(1, 1, 99, 1, 5, 1, NULL), (2, 2, 99, 1, 5, 1, NULL), (2, 3, 99, 1, 5, 2, 1);"));
    start_serving(config());
    ASSERT_TRUE(opened(file()));
    EXPECT_EQ("1|0\n", px_sqlite_shell(file(), "SELECT (SELECT value FROM property WHERE name='version_major'), "
                                               "(SELECT value FROM property WHERE name='version_minor');"));
    // The planted table had no such column, so a count of 1 shows that the migration added it.
    EXPECT_EQ("1\n", px_sqlite_shell(file(), "SELECT COUNT(*) FROM pragma_table_info('threat') WHERE name='sha256';"));
    EXPECT_EQ("/kept\n", px_sqlite_shell(file(), "SELECT path FROM threat;"));
    // Both events of threat 2 went with it. The event of threat 1 stays, but its task_id, planted
    // as 5, is now NULL, which the shell prints as nothing after the "|".
    EXPECT_EQ("1|\n", px_sqlite_shell(file(), "SELECT threat_id, task_id FROM history;"));
}

TEST_F(ThreatsDb, AnotherProcessesLockIsWaitedFor)
{
    plant_valid(file());
    px_sqlite_lock_t lock(file());
    // Had the lock not been taken, the daemon would meet no obstacle and the test would show
    // nothing about waiting.
    ASSERT_TRUE(lock.held());

    start_serving(config());
    EXPECT_TRUE(daemon.wait_line("Debug: Threats database: BUSY (try counter = 0), sleeping for 100 ms..."))
        << daemon.stderr_text();
    // This must stand before the release: the BUSY line shows that the daemon has run into the
    // lock, and only while the lock is held does a missing opened line mean that it waits.
    EXPECT_FALSE(daemon.has_line("Debug: Threats database: Database opened successfully: \"" + file() + "\""));
    EXPECT_EQ(0, lock.release());
    EXPECT_TRUE(opened(file()));
}

// A var_lib_dir that is missing places no database: one Error line, and the
// daemon serves on; the next configuration once it is there opens it.
TEST_F(ThreatsDb, AMissingVarLibDirIsSaidOnceAndOpenedByTheNextConfiguration)
{
    std::string const later = lib.path() + "/later";
    start_serving(config(later));  // the client socket comes meanwhile
    ASSERT_TRUE(daemon.wait_line("Error: No database: var_lib_dir \"" + later + "\": missing; no database is opened "
                                 "or made there, and without one open threat and quarantine requests are answered "
                                 "Not ready"))
        << daemon.stderr_text();
    // The user's client socket is there although no database is open.
    EXPECT_FALSE(client_socket(::getuid()).empty()) << "still serving";
    boost::filesystem::create_directory(later);
    // The directory is made before the signal, since the daemon looks for it when the new
    // configuration arrives; in the other order it could find it missing again.
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.configure(config(later), 2)) << daemon.stderr_text();
    EXPECT_TRUE(opened(later + "/" + px_config_t::threats_db_name + ".db"));
    EXPECT_FALSE(daemon.has_line_starting("Error: Cannot list database directory")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.running());
}

TEST_F(ThreatsDb, AConfigurationWithoutVarLibDirOpensNothing)
{
    qm::PellaxConfig without = client_config();
    // An absent field is tested here, not a path that leads nowhere. The second configuration
    // names lib, and its opened line shows that the daemon has handled both by the time the two
    // negative checks run.
    without.clear_var_lib_dir();
    start_serving(without);
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.configure(config(), 2)) << daemon.stderr_text();
    EXPECT_TRUE(opened(file()));
    EXPECT_FALSE(daemon.has_line("Error: Cannot list database directory: \"\", error: No such file or directory"));
    EXPECT_FALSE(boost::filesystem::exists(daemon.dir() + "/" + px_config_t::threats_db_name + ".db"));
}

// The database the daemon writes, however it is reached: a REPORT is
// answered done once its record is in it, clients are given the file's own
// path, and a var_lib_dir changed while the daemon runs is said, the records
// going on where they went.
class WrittenThreatsDb : public threats_fixture_t
{
protected:
    void SetUp() override { ::chmod(tree.path().c_str(), 0755); }

    qm::PellaxConfig config_of(std::string const& var_lib_dir) const
    {
        qm::PellaxConfig c = client_config();
        c.set_var_lib_dir(var_lib_dir);
        return c;
    }

    // Serves with `var_lib_dir` until the database `file` is open.
    void serve(std::string const& var_lib_dir, std::string const& file)
    {
        // A fatal failure in start_serving returns only from that function; the wrapper makes
        // serve stop too, and callers wrap serve for the same reason. The file is a separate
        // argument because it need not follow from var_lib_dir: a link is resolved and a taken
        // name moves on to "_1".
        ASSERT_NO_FATAL_FAILURE(start_serving(config_of(var_lib_dir)));
        ASSERT_TRUE(
            daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + file + "\"", 15000))
            << daemon.stderr_text();
        engine = std::make_unique<kelpra_process_t>();
    }

    std::string infected_in_tree(std::string const& name) const
    {
        std::string const path = tree.path() + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
        return path;
    }

    // The paths of the threats stored in `file`.
    static std::set<std::string> stored_in(std::string const& file)
    {
        // A set makes the comparison independent of row order, but two records of one path count
        // as one. The path column is a BLOB, hence the cast to text.
        std::set<std::string> paths;
        for (auto const& line : px_split_lines(px_sqlite_shell(file, "SELECT CAST(path AS TEXT) FROM threat;")))
            paths.insert(line);
        return paths;
    }

    scratch_dir_t links{"threats-e2e-links"};
    scratch_dir_t elsewhere{"threats-e2e-elsewhere"};
};

TEST_F(WrittenThreatsDb, ANameTakenByALinkIsPassedOverAndClientsAreGivenTheFileWritten)
{
    // var_lib_dir reached through root's link; the database's name a link to
    // a database of its own elsewhere.
    ::chmod(links.path().c_str(), 0755);
    std::string const link = links.path() + "/lib";
    ASSERT_EQ(0, ::symlink(lib.path().c_str(), link.c_str()));
    // The daemon is expected to log and hand out the resolved path, so the expected names are
    // built from it and not from the link.
    std::string const real = boost::filesystem::canonical(lib.path()).string();
    std::string const name = std::string(px_config_t::threats_db_name);
    std::string const other = elsewhere.path() + "/other.db";
    // A valid, empty database, so that it can be queried at the end: a threat found in it would
    // mean that the daemon wrote through the link.
    px_threats_data_base_sqlite_t(other, 4, 1, false);
    ASSERT_EQ(0, ::symlink(other.c_str(), (lib.path() + "/" + name + ".db").c_str()));
    std::string const written = real + "/" + name + "_1.db";
    ASSERT_NO_FATAL_FAILURE(serve(link, written));
    EXPECT_TRUE(daemon.has_line("Error: Cannot open sqlite database: \"" + real + "/" + name +
                                ".db\", error: The database name is a symbolic link"))
        << daemon.stderr_text();

    client_peer_t client(socket_path);
    EXPECT_EQ(written, ask(client, px_client_message(px::ClientMessage::SUBSCRIBE_TO_THREATS),
                           px::ServerMessage::THREATS_SUBSCRIBED)
                           .dbpath());
    std::string const a = infected_in_tree("a.com");
    std::string const b = infected_in_tree("b.com");
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(2u, ids.size()) << daemon.stderr_text();
    EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids.at(a), qm::THREAT_OP_REPORT));
    EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids.at(b), qm::THREAT_OP_REPORT));
    // Read straight after the second answer with no waiting, so a record written only after its
    // answer could be missed here.
    EXPECT_EQ((std::set<std::string>{a, b}), stored_in(written)) << "committed before the answer";

    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    pellax_process_t again;
    ASSERT_TRUE(again.configure(config_of(link)));
    ASSERT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + written + "\"", 15000))
        << again.stderr_text();
    EXPECT_EQ((std::set<std::string>{a, b}), stored_in(written));
    EXPECT_TRUE(stored_in(other).empty()) << "nothing written through the link";
}

TEST_F(WrittenThreatsDb, AVarLibDirChangedWhileServingIsSaidAndTheRecordsStayWhereTheyGo)
{
    ASSERT_NO_FATAL_FAILURE(serve(lib.path(), db()));
    std::string const a = infected_in_tree("a.com");
    std::string const b = infected_in_tree("b.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    // Both files are scanned before the configuration changes; a is reported before the change and
    // b after it, so the two records show where writes go on each side of it.
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(2u, ids.size()) << daemon.stderr_text();
    EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids.at(a), qm::THREAT_OP_REPORT));

    ::chmod(elsewhere.path().c_str(), 0755);
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.configure(config_of(elsewhere.path()), 2)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line("Warning: var_lib_dir changed from \"" + lib.path() + "\" to \"" + elsewhere.path() +
                                 "\": the databases stay in \"" + lib.path() + "\" while the daemon runs; \"" +
                                 elsewhere.path() + "\" is used from the next start"))
        << daemon.stderr_text();
    EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids.at(b), qm::THREAT_OP_REPORT));
    EXPECT_EQ((std::set<std::string>{a, b}), stored_in(db()));
    // Not even an empty database file may be made in the new directory while this daemon runs.
    EXPECT_TRUE(boost::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
