// The daemon's threats database under its configuration daemon: the file it
// chooses and makes in var_lib_dir, files it refuses and leaves as they are,
// migration and purge at opening, another process's lock, and a var_lib_dir
// that appears only later. The files are looked at with the sqlite3 shell.
#include <signal.h>
#include <stdio.h>

#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/daemon_fixture.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "core/px_config.h"
#include "threats/px_threats_data_base_sqlite.h"

namespace {

// Made before the daemon, removed after it (see threats_fixture_dirs_t).
struct threats_db_dirs_t
{
    scratch_dir_t lib{"threats-e2e"};
};

class ThreatsDb : protected threats_db_dirs_t, public daemon_fixture_t
{
protected:
    std::string base() const { return lib.path() + "/" + px_config_t::threats_db_name; }
    std::string file(std::string const& suffix = "") const { return base() + suffix + ".db"; }

    qm::PellaxConfig config(std::string const& var_lib_dir = "") const
    {
        qm::PellaxConfig c = client_config();
        c.set_var_lib_dir(var_lib_dir.empty() ? lib.path() : var_lib_dir);
        return c;
    }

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
    EXPECT_EQ("history\npathindex\nproperty\nsession\nthreat\n",
              px_sqlite_shell(file(), "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name;"));
    EXPECT_EQ("1|0\n", px_sqlite_shell(file(), "SELECT (SELECT value FROM property WHERE name='version_major'), "
                                               "(SELECT value FROM property WHERE name='version_minor');"));
    EXPECT_EQ("wal\n", px_sqlite_shell(file(), "PRAGMA journal_mode;"));

    // The next start finds the file and its version.
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    pellax_process_t again;
    ASSERT_TRUE(again.configure(config()));
    EXPECT_TRUE(again.wait_line("Debug: Threats database: Version 1.0")) << again.stderr_text();
    EXPECT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + file() + "\""));
}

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

TEST_F(ThreatsDb, RefusedFilesStayAsTheyAreAndTheNextNumberOpens)
{
    struct case_t
    {
        char const* name;
        std::function<void(std::string const&)> plant;
        std::string error;
    };
    case_t const cases[] = {
        {"version 2.0",
         [](std::string const& path) {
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
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove_all(lib.path() + "/");
        boost::filesystem::create_directories(lib.path());
        c.plant(file());
        std::string const before = read_file_or_empty(file());
        pellax_process_t run;
        ASSERT_TRUE(run.configure(config()));
        std::string const refused = "Error: Cannot open sqlite database: \"" + file() + "\", error: " + c.error;
        EXPECT_TRUE(run.wait_line(refused)) << run.stderr_text();
        EXPECT_TRUE(run.wait_line("Debug: Threats database: Database opened successfully: \"" + file("_1") + "\"",
                                  15000))
            << run.stderr_text();
        EXPECT_TRUE(before == read_file_or_empty(file())) << "the refused file is byte-identical";
    }
}

TEST_F(ThreatsDb, AnOldLayoutIsMigratedAndNeutralisedThreatsArePurged)
{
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
    EXPECT_EQ("1\n", px_sqlite_shell(file(), "SELECT COUNT(*) FROM pragma_table_info('threat') WHERE name='sha256';"));
    EXPECT_EQ("/kept\n", px_sqlite_shell(file(), "SELECT path FROM threat;"));
    EXPECT_EQ("1|\n", px_sqlite_shell(file(), "SELECT threat_id, task_id FROM history;"));
}

TEST_F(ThreatsDb, AnotherProcessesLockIsWaitedFor)
{
    plant_valid(file());
    px_sqlite_lock_t lock(file());
    ASSERT_TRUE(lock.held());

    start_serving(config());
    EXPECT_TRUE(daemon.wait_line("Debug: Threats database: BUSY (try counter = 0), sleeping for 100 ms..."))
        << daemon.stderr_text();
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
    EXPECT_FALSE(client_socket(::getuid()).empty()) << "still serving";
    boost::filesystem::create_directory(later);
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.configure(config(later), 2)) << daemon.stderr_text();
    EXPECT_TRUE(opened(later + "/" + px_config_t::threats_db_name + ".db"));
    EXPECT_FALSE(daemon.has_line_starting("Error: Cannot list database directory")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.running());
}

TEST_F(ThreatsDb, AConfigurationWithoutVarLibDirOpensNothing)
{
    qm::PellaxConfig without = client_config();
    without.clear_var_lib_dir();
    start_serving(without);
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.configure(config(), 2)) << daemon.stderr_text();
    EXPECT_TRUE(opened(file()));
    EXPECT_FALSE(daemon.has_line("Error: Cannot list database directory: \"\", error: No such file or directory"));
    EXPECT_FALSE(boost::filesystem::exists(daemon.dir() + "/" + px_config_t::threats_db_name + ".db"));
}

}  // namespace
