// The threats database on real files in a scratch directory: the schema of a
// new file, versions and migration, the purge at opening, stores and selects,
// and the ids of a file that replaces another. Files are looked at and
// planted with the sqlite3 shell.
#include "threats/px_threats_data_base_sqlite.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "framework/nb_error.h"
#include "threats/px_sqlite.h"

namespace {

// The tests open a threats database in a scratch directory, store threats built by found(), and
// compare what lands on disk with exact text read back through query() and history(). Files with
// older, newer, foreign or damaged content are planted first, and the tests check whether open()
// migrates them or throws and leaves their bytes alone. An open() whose result is dropped closes
// the database at once, so its effects are in the file before the next query. Tests that loop over
// cases on one path call remove_file() or overwrite the file, so no case sees rows of the one
// before.
std::string const schema_dump =
    "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT)\n"
    "CREATE TABLE threat ( threat_id     INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL "
    "CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F'), moment        INTEGER NOT NULL, director      "
    "INTEGER, sha1          BLOB, owner_uid     INTEGER, owner_user    TEXT, remote_ip     TEXT, remote_user   "
    "TEXT, remote_domain TEXT, sha256        BLOB)\n"
    "CREATE TABLE sqlite_sequence(name,seq)\n"
    "CREATE INDEX pathindex ON threat(path)\n"
    "CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev       INTEGER NOT NULL, ino       INTEGER "
    "NOT NULL, ctime     INTEGER NOT NULL, FOREIGN KEY(threat_id) REFERENCES threat(threat_id))\n"
    "CREATE TABLE history ( threat_id   INTEGER NOT NULL,  history_id  INTEGER PRIMARY KEY AUTOINCREMENT, "
    "moment      INTEGER NOT NULL, origin      INTEGER NOT NULL, origin_pid  INTEGER NOT NULL, task_id     "
    "INTEGER, event       INTEGER NOT NULL, scanreport  BLOB, neutralized BOOL, locked      BOOL, error_code  "
    "INTEGER, error_what  TEXT, tag         TEXT, FOREIGN KEY(threat_id) REFERENCES threat(threat_id))\n";

// The layout before the version rows: no property table, no sha256 column.
std::string const old_layout =
    "CREATE TABLE threat ( threat_id INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB NOT NULL CHECK(LENGTH(path) > 0 "
    "AND SUBSTR(path,1,1) = x'2F'), moment INTEGER NOT NULL, director INTEGER, sha1 BLOB, owner_uid INTEGER, "
    "owner_user TEXT, remote_ip TEXT, remote_user TEXT, remote_domain TEXT);"
    "CREATE INDEX pathindex ON threat(path);"
    "CREATE TABLE session ( threat_id INTEGER NOT NULL UNIQUE, dev INTEGER NOT NULL, ino INTEGER NOT NULL, ctime "
    "INTEGER NOT NULL, FOREIGN KEY(threat_id) REFERENCES threat(threat_id));"
    "CREATE TABLE history ( threat_id INTEGER NOT NULL, history_id INTEGER PRIMARY KEY AUTOINCREMENT, moment "
    "INTEGER NOT NULL, origin INTEGER NOT NULL, origin_pid INTEGER NOT NULL, task_id INTEGER, event INTEGER NOT "
    "NULL, scanreport BLOB, neutralized BOOL, locked BOOL, error_code INTEGER, error_what TEXT, tag TEXT, FOREIGN "
    "KEY(threat_id) REFERENCES threat(threat_id));";

// Creates the property table only. The two version rows come from version_sql(), which appends
// them to this text.
std::string const version_rows = "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);";

// Both parts are passed as strings because the value column is TEXT, so odd values such as a minor
// of "-1" can be planted as they stand.
std::string version_sql(std::string const& major, std::string const& minor)
{
    return version_rows + "INSERT INTO property VALUES ('version_major', '" + major +
           "');INSERT INTO property VALUES ('version_minor', '" + minor + "');";
}

// The test framework builds a new fixture object for each test, so each one starts with its own
// scratch directory and no database file.
class ThreatsDataBase : public testing::Test
{
protected:
    std::string file() const { return dir.path() + "/threats.db"; }

    // The returned pointer owns the connection. Keep it to go on using the database, or drop it to
    // run only the work done at opening. `replaced` is the path of a file whose ids the new one
    // must stay above; empty means there is none.
    std::unique_ptr<px_threats_data_base_sqlite_t> open(std::string const& replaced = std::string())
    {
        return std::make_unique<px_threats_data_base_sqlite_t>(file(), 4, 1, false, replaced);
    }

    // Columns come back joined by "|" and each row ends in a newline. Statements that return no
    // rows give an empty string, which is what the planting calls assert.
    std::string query(std::string const& sql) const { return px_sqlite_shell(file(), sql); }

    // Removes the file with its journal files.
    void remove_file() const
    {
        // In WAL mode SQLite keeps recent pages in the -wal file, so one left behind could be
        // applied to the next database of the same name. The result of remove is ignored because
        // any of the three may be absent.
        for (char const* suffix : {"", "-wal", "-shm"})
            std::remove((file() + suffix).c_str());
    }

    // A threat found by a flow in `path`, with its detection event.
    static std::shared_ptr<px_threat_t> found(std::string const& path, std::uint64_t ino = 7)
    {
        // Two calls with the same arguments describe the same unchanged file: path, device 1,
        // inode and ctime 55 all agree. Tests change one of these to get a changed or a different
        // file. The threat has no stored id until a test sets one.
        qm::ScanReport report;
        report.set_object(path);
        auto threat = std::make_shared<px_threat_t>(0, 1000, 1, ino, report);
        threat->stat.set_ctime(55);
        // Event 1 is the detection. The pid 42 is there so that the select test can recognise this
        // event when it is read back.
        threat->add_event(1).origin_pid = 42;
        return threat;
    }

    // The history rows of the file: "threat_id event neutralized error_code".
    std::string history() const
    {
        // NULL is shown as "-" to keep it apart from an empty text. Sorting by history_id gives
        // the order of writing, so "1|2|-|43" is a row of threat 1 with event 2, not neutralised,
        // with error code 43.
        return query("SELECT threat_id, event, IFNULL(neutralized,'-'), IFNULL(error_code,'-') FROM history ORDER BY "
                     "history_id;");
    }

    scratch_dir_t dir{"threats-db"};
};

TEST_F(ThreatsDataBase, ANewFileGetsTheExactSchemaVersionOneZeroAndWal)
{
    scoped_log_capture_t capture;
    open();
    // SQLite keeps the text of each CREATE statement as it was given, so even a changed run of
    // spaces fails here. sqlite_sequence is listed because AUTOINCREMENT makes SQLite create it,
    // and the filter drops the automatic indexes of PRIMARY KEY and UNIQUE, which have no SQL
    // text.
    EXPECT_EQ(schema_dump, query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL;"));
    EXPECT_EQ("version_major|1\nversion_minor|0\n", query("SELECT name, value FROM property ORDER BY name;"));
    // WAL mode is recorded in the database file itself, so a separate connection reports it too.
    EXPECT_EQ("wal\n", query("PRAGMA journal_mode;"));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Threats database: Database opened successfully: \"" + file() + "\""));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Threats database: Journal mode: wal"));
    for (auto const& line : capture.log().texts(NB_LOG_DEBUG))
        EXPECT_EQ(std::string::npos, line.find("Version ")) << "a new file has no stored version: " << line;
}

TEST_F(ThreatsDataBase, StoredVersionsAreMigratedKeptOrRefused)
{
    struct case_t
    {
        char const* name;
        std::string major, minor;
        bool opens;
    };
    // The major number is compared before the minor: 0.7 is older than 1.0 although its minor is
    // larger, and is migrated. Anything above 1.0, be it 1.1 or 2.0, is refused.
    case_t const cases[] = {
        {"major 0", "0", "7", true},
        {"major 1, negative minor", "1", "-1", true},
        {"current", "1", "0", true},
        {"newer minor", "1", "1", false},
        {"newer major", "2", "0", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        remove_file();
        bool const current = c.major == "1" && c.minor == "0";
        // The current layout has sha256 already; older ones have not.
        std::string layout = old_layout;
        // The 20 is the length of "remote_domain TEXT);", so exactly that text is swapped and
        // sha256 becomes the last column, where the current schema has it.
        if (current)
            layout.replace(layout.find("remote_domain TEXT);"), 20, "remote_domain TEXT, sha256 BLOB);");
        // The CAST is needed because the CHECK on path compares its first byte with the blob
        // x'2F', a slash. SQLite never treats a text value as equal to a blob, so a plain '/a'
        // would be rejected.
        ASSERT_EQ("", query(layout + version_sql(c.major, c.minor) +
                            "INSERT INTO threat (path, moment) VALUES (CAST('/a' AS BLOB), 1);"));
        // Taken after planting and before opening, so any byte written by a refused opening shows
        // up in the comparison.
        std::string const before = read_file_or_empty(file());
        scoped_log_capture_t capture;
        if (!c.opens) {
            try {
                open();
                ADD_FAILURE() << "opened";
            } catch (px_db_error_t const& e) {
                EXPECT_STREQ("Incompatible database version", e.what());
                EXPECT_TRUE(e.broken());
            }
            EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Threats database: Version " + c.major + "." + c.minor));
            EXPECT_TRUE(before == read_file_or_empty(file())) << "the refused file is byte-identical";
            continue;
        }
        open();
        EXPECT_EQ("1|0\n", query("SELECT (SELECT value FROM property WHERE name='version_major'), "
                                 "(SELECT value FROM property WHERE name='version_minor');"));
        // A count of 1 covers both ways in: a migrated file has gained the column, and a current
        // file has not been altered.
        EXPECT_EQ("1\n", query("SELECT COUNT(*) FROM pragma_table_info('threat') WHERE name='sha256';"));
        EXPECT_EQ("/a\n", query("SELECT path FROM threat;")) << "rows are kept";
    }
}

TEST_F(ThreatsDataBase, TheOldLayoutGainsVersionAndSha256OnceAndKeepsItsRows)
{
    // The history row is a detection with task_id 17 and no neutralized flag. It therefore
    // survives the purge at opening, and the only thing expected to change in it is the task id.
    ASSERT_EQ("", query(old_layout + "INSERT INTO threat (path, moment) VALUES (CAST('/old' AS BLOB), 5);"
                                     "INSERT INTO session VALUES (1, 1, 2, 3);"
                                     "INSERT INTO history (threat_id, moment, origin, origin_pid, event, task_id) "
                                     "VALUES (1, 5, 99, 1, 1, 17);"));
    open();
    EXPECT_EQ("1|0\n", query("SELECT (SELECT value FROM property WHERE name='version_major'), "
                             "(SELECT value FROM property WHERE name='version_minor');"));
    // The nothing after the last bar is a NULL sha256: the column is added, but no hash is made up
    // for old rows.
    EXPECT_EQ("1|/old|\n", query("SELECT threat_id, path, sha256 FROM threat;"));
    EXPECT_EQ("1||1\n", query("SELECT threat_id, task_id, event FROM history;")) << "task ids are cleared";
    scoped_log_capture_t capture;
    // The second opening must take the version just written as current. SQLite refuses to add a
    // column that exists already, so migrating again would fail.
    open();
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Threats database: Version 1.0"));
    EXPECT_EQ("1\n", query("SELECT COUNT(*) FROM pragma_table_info('threat') WHERE name='sha256';"));
}

TEST_F(ThreatsDataBase, FilesThatAreNoDatabaseAreRefusedUnchanged)
{
    struct case_t
    {
        char const* name;
        std::string content;
    };
    std::string random(8192, '\0');
    // The bytes look random but are the same on every run. The first one is 0, while an SQLite
    // file starts with the letter S, so the header can't match by chance.
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>((i * 2654435761u) >> 13);
    case_t const cases[] = {
        {"random bytes", random},
        {"text", std::string(3000, 'x')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("threats.db", c.content);
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (px_db_error_t const& e) {
            EXPECT_TRUE(e.broken()) << e.what();
        }
        EXPECT_TRUE(c.content == read_file_or_empty(file()));
    }
}

// Sound files whose tables are not the threats database's: refused before
// anything writes them, as a file to pass over.
TEST_F(ThreatsDataBase, FilesOfAForeignSchemaAreRefusedUnchanged)
{
    std::string with_sha256 = old_layout;
    with_sha256.replace(with_sha256.find("remote_domain TEXT);"), 20, "remote_domain TEXT, sha256 BLOB);");
    // Cutting at the history statement leaves threat, its index and session, so together with
    // version rows 1.0 the history table is the only thing wrong.
    std::string const without_history = with_sha256.substr(0, with_sha256.find("CREATE TABLE history"));
    struct case_t
    {
        char const* name;
        std::string sql;
    };
    // The third case has no property table, so it counts as the old layout, yet has the sha256
    // column which that migration would add. In the fourth, the short threat table still has path,
    // because the index created next needs it.
    case_t const cases[] = {
        {"another program's table", "CREATE TABLE notes (a, b);"},
        {"no history table", without_history + version_sql("1", "0")},
        {"the column a migration adds is there already", with_sha256},
        {"a column missing", "CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, path BLOB);" +
                                 old_layout.substr(old_layout.find("CREATE INDEX"))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        remove_file();
        ASSERT_EQ("", query(c.sql));
        std::string const before = read_file_or_empty(file());
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (px_db_error_t const& e) {
            // Position 0 means the message starts with this text; whatever follows it is left
            // open.
            EXPECT_EQ(0u, std::string(e.what()).find("Foreign database schema")) << e.what();
            EXPECT_TRUE(px_sqlite_unusable(e));
        }
        EXPECT_TRUE(before == read_file_or_empty(file())) << "the refused file is byte-identical";
    }
}

TEST_F(ThreatsDataBase, NeutralisedThreatsArePurgedAtOpening)
{
    {
        auto db = open();
        auto twice = found("/twice", 1);
        // One threat with two neutralising rows would turn up twice in a plain search for such
        // rows, so the purge has to cope with meeting the same id again.
        twice->add_event(2).neutralized = true;
        twice->add_event(4).neutralized = true;
        db->store(twice);
        db->store(found("/kept", 2));
    }
    ASSERT_EQ("1|1|-|-\n1|2|1|-\n1|4|1|-\n2|1|-|-\n", history());
    open();
    EXPECT_EQ("2|1|-|-\n", history()) << "two neutralising rows of one threat purge it without error";
    // The kept threat stays at id 2. The purge removes the rows of threat 1 from all three tables
    // and renumbers nothing.
    EXPECT_EQ("2\n", query("SELECT threat_id FROM threat;"));
    EXPECT_EQ("2\n", query("SELECT threat_id FROM session;"));
}

TEST_F(ThreatsDataBase, StoresFollowTheStoredStateOfTheFile)
{
    using prepare_t = std::function<void(px_threats_data_base_t&)>;
    using make_t = std::function<std::shared_ptr<px_threat_t>()>;
    struct case_t
    {
        char const* name;
        prepare_t before;
        make_t threat;
        // What store() returns. In each case below it equals the highest history_id in the file
        // after the call, even when the call wrote nothing.
        std::int64_t result;
        std::string history;  // threat_id event neutralized error_code
    };
    // Leaves threat 1 with history rows 1 and 2, the second one neutralising. A store that appends
    // to it gets row 3.
    auto neutralised_a = [](px_threats_data_base_t& db) {
        auto t = found("/a");
        t->add_event(4).neutralized = true;
        db.store(t);
    };
    // Gives a factory for a detection followed by event 3 with the given error. That error decides
    // what a neutralised file gets: with EC_PERMISSION_DENIED both events are stored under a new
    // threat 2, while EC_FILE_WAS_CHANGED or EC_NO_SUCH_ENTRY reduces them to a single event 6 on
    // threat 1.
    auto ending_in = [](qm::ErrorCode code) {
        return [code] {
            auto t = found("/a");
            t->add_event(3).error.set_code(code);
            return t;
        };
    };
    case_t const cases[] = {
        {"a new file: threat, session and one row per event", [](px_threats_data_base_t&) {},
         [] {
             auto t = found("/a");
             t->add_event(2).error.set_code(qm::EC_CAN_NOT_BE_CURED);
             return t;
         },
         2, "1|1|-|-\n1|2|-|43\n"},
        {"the same unchanged file detected again: a repeat row, no second report",
         [](px_threats_data_base_t& db) { db.store(found("/a")); }, [] { return found("/a"); }, 2,
         "1|1|-|-\n1|6|-|-\n"},
        {"a file changed since gets its detection appended",
         [](px_threats_data_base_t& db) { db.store(found("/a")); },
         [] {
             // One step of ctime, from 55 to 56, is enough to count as a changed file. The row is
             // then a full detection, event 1, instead of the repeat event 6, but it still belongs
             // to threat 1.
             auto t = found("/a");
             t->stat.set_ctime(56);
             return t;
         },
         2, "1|1|-|-\n1|1|-|-\n"},
        {"so does an unchanged file with other viruses found in it",
         [](px_threats_data_base_t& db) { db.store(found("/a")); },
         [] {
             // The stat is equal to the stored one here, so only the comparison of the reports can
             // tell this detection from a repeat.
             auto t = found("/a");
             t->report.add_item()->add_virus()->set_name("Other");
             return t;
         },
         2, "1|1|-|-\n1|1|-|-\n"},
        {"a neutralised file met again with a detection is a new threat", neutralised_a,
         ending_in(qm::EC_PERMISSION_DENIED), 4, "1|1|-|-\n1|4|1|-\n2|1|-|-\n2|3|-|24\n"},
        {"a neutralised file that is gone gets one repeat row", neutralised_a, ending_in(qm::EC_FILE_WAS_CHANGED), 3,
         "1|1|-|-\n1|4|1|-\n1|6|-|-\n"},
        {"the same for a file that no longer exists", neutralised_a, ending_in(qm::EC_NO_SUCH_ENTRY), 3,
         "1|1|-|-\n1|4|1|-\n1|6|-|-\n"},
        {"events stored already write nothing", [](px_threats_data_base_t& db) { db.store(found("/a")); },
         [] {
             // Both ids are needed: threat_id names the stored threat, and a history_id other than
             // 0 marks the event as written. With no new event left, store() returns the existing
             // id 1.
             auto t = found("/a");
             t->threat_id = 1;
             t->history[0].history_id = 1;
             return t;
         },
         1, "1|1|-|-\n"},
        {"another inode of the same path is another threat", [](px_threats_data_base_t& db) { db.store(found("/a")); },
         [] { return found("/a", 8); }, 2, "1|1|-|-\n2|1|-|-\n"},
        {"a file a cure moved but did not cure is found under its new name",
         [](px_threats_data_base_t& db) {
             // The stored path stays "/a" and only the cure report names "/a.vir". The later
             // detection under that name has the same device and inode, so it joins threat 1 as a
             // repeat. The cure is not marked neutralized, so the threat is still open.
             auto t = found("/a");
             auto& cure = t->add_event(2);
             cure.report.set_object("/a");
             cure.report.set_new_path("/a.vir");
             cure.error.set_code(qm::EC_CAN_NOT_BE_CURED);
             db.store(t);
         },
         [] { return found("/a.vir"); }, 3, "1|1|-|-\n1|2|-|43\n1|6|-|-\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        remove_file();
        // The pointer of the previous round went out of scope at the end of the loop body, so its
        // connection was closed before remove_file() took the file away.
        auto db = open();
        c.before(*db);
        EXPECT_EQ(c.result, db->store(c.threat()));
        EXPECT_EQ(c.history, history());
    }
}

TEST_F(ThreatsDataBase, RefusedStoresWriteNothing)
{
    struct case_t
    {
        char const* name;
        std::int64_t id;
        std::string path;
        qm::ErrorCode code;
    };
    case_t const cases[] = {
        {"a stored id without history rows", 5, "/a", qm::EC_RECORD_NOT_FOUND},
        {"a relative path", 0, "a/b", qm::EC_NOT_ABSOLUTE_PATH},
        {"an empty path", 0, "", qm::EC_NOT_ABSOLUTE_PATH},
    };
    // One connection serves all cases on purpose: each refusal has to leave it fit for the next
    // store.
    auto db = open();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = found(c.path);
        // With id 0 the threat is new and its path is checked. With id 5 it claims to be stored,
        // and the store fails because no history rows exist for that id.
        t->threat_id = c.id;
        try {
            db->store(t);
            ADD_FAILURE() << "stored";
        } catch (boost::system::system_error const& e) {
            EXPECT_EQ(qm::make_error_code(c.code), e.code());
        }
        EXPECT_EQ("0|0\n", query("SELECT (SELECT COUNT(*) FROM threat), (SELECT COUNT(*) FROM history);"));
    }
    // SQLite does not nest transactions, so one left open by a refused store would get in the way
    // here. The id 1 below also shows that the refusals used up no history ids.
    db->begin();
    db->store(found("/a"));
    db->commit();
    EXPECT_EQ(1, db->max_history_id()) << "the connection is usable after the refusals";
}

TEST_F(ThreatsDataBase, SelectReadsTheThreatItsNewestDetectionAndItsHistory)
{
    auto db = open();
    // An empty history gives 0, which is below every id the table hands out.
    EXPECT_EQ(0, db->max_history_id());
    EXPECT_FALSE(db->select_threat(1));

    auto t = found("/a");
    t->sha1 = std::string(20, '\x01');
    t->sha256 = std::string(32, '\x02');
    t->owner_user = "joe";
    t->director = qm::APP_LORVIK;
    t->stat.set_uid(1000);
    auto& cure = t->add_event(2);
    cure.report.set_object("/a");
    cure.report.set_new_path("/a.cured");
    t->add_event(3).error.set_code(qm::EC_PERMISSION_DENIED);
    // back() is still event 3 here. This has to come before the next add_event, or the text would
    // land on the second detection.
    t->history.back().error.set_what("denied");
    // A second detection, after the cure, makes the first and the newest detection two different
    // rows, four in all.
    t->add_event(1);
    t->report.set_object("/a");
    db->store(t);
    // Only the address is set, directly in the file, and remote_user stays NULL. Reading back must
    // therefore give an ip and report the user as absent, not as empty.
    ASSERT_EQ("", query("UPDATE threat SET remote_ip='10.0.0.1';"));

    auto back = db->select_threat(1);
    ASSERT_TRUE(back);
    EXPECT_EQ("/a", back->report.object());
    EXPECT_EQ(1000, back->moment);
    EXPECT_EQ(std::string(20, '\x01'), back->sha1);
    EXPECT_EQ(std::string(32, '\x02'), back->sha256);
    EXPECT_EQ("joe", back->owner_user);
    EXPECT_EQ(static_cast<std::uint32_t>(qm::APP_LORVIK), back->director);
    // Device, inode and ctime come from the session table and the uid from threat, so this line
    // checks that both are read into one stat.
    EXPECT_EQ("1|7|55|1000", std::to_string(back->stat.dev()) + "|" + std::to_string(back->stat.ino()) + "|" +
                                 std::to_string(back->stat.ctime()) + "|" + std::to_string(back->stat.uid()));
    EXPECT_EQ("10.0.0.1", back->remote_user.ip());
    EXPECT_FALSE(back->remote_user.has_user());
    ASSERT_EQ(4u, back->history.size());
    EXPECT_EQ("/a.cured", back->history[1].report.new_path()) << "cure reports are read";
    EXPECT_FALSE(back->history[2].report.has_object()) << "other reports are not";
    EXPECT_EQ(qm::EC_PERMISSION_DENIED, back->history[2].error.code());
    EXPECT_EQ("denied", back->history[2].error.what());
    EXPECT_EQ(42, back->history[0].origin_pid);
    EXPECT_EQ(4, db->max_history_id());

    auto again = found("/a");
    again->threat_id = 1;
    again->add_event(4).neutralized = true;
    // With the detection taken out, the only event left is the neutralising one. Its history_id is
    // 0, so it is appended to the stored threat 1.
    again->history.erase(again->history.begin());
    db->store(again);
    EXPECT_FALSE(db->select_threat(1)) << "a neutralised threat is not found";
}

// Two operations on one stored threat, the second written after the first
// neutralised it: the second is refused, and the file keeps its one record.
TEST_F(ThreatsDataBase, AnOperationOnAThreatNeutralisedMeanwhileWritesNothing)
{
    auto db = open();
    db->store(found("/a"));
    // Each call gives the view of a caller that loaded the threat while it had only row 1, plus
    // one new neutralising event. Both operations thus start from the same state, and the second
    // is outdated once the first is stored.
    auto operation = [](std::int32_t event) {
        auto t = found("/a");
        t->threat_id = 1;
        t->history[0].history_id = 1;
        t->add_event(event).neutralized = true;
        return t;
    };
    EXPECT_EQ(2, db->store(operation(4)));
    try {
        db->store(operation(5));
        ADD_FAILURE() << "stored";
    } catch (boost::system::system_error const& e) {
        // A threat neutralised in the meantime gives the same error as an id that has no history,
        // so callers handle both alike.
        EXPECT_EQ(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), e.code());
    }
    EXPECT_EQ("1|1|2\n", query("SELECT (SELECT COUNT(*) FROM threat), (SELECT COUNT(*) FROM session), "
                               "(SELECT COUNT(*) FROM history);"));
}

// A cure that was refused before it ran has an error and no report; a cure
// row with neither is damage.
TEST_F(ThreatsDataBase, ACureWithoutReportReadsBackWhenItCarriesItsError)
{
    auto db = open();
    auto t = found("/a");
    t->add_event(2).error.set_code(qm::EC_PERMISSION_DENIED);
    db->store(t);
    auto back = db->select_threat(1);
    ASSERT_TRUE(back);
    ASSERT_EQ(2u, back->history.size());
    EXPECT_EQ(qm::EC_PERMISSION_DENIED, back->history[1].error.code());
    EXPECT_FALSE(back->history[1].report.has_object());

    auto later = found("/a");
    later->threat_id = 1;
    // Clearing the history drops the unsaved detection that found() adds, so the store appends
    // event 3 and nothing else.
    later->history.clear();
    later->add_event(3).neutralized = true;
    db->store(later);
    EXPECT_FALSE(db->select_threat(1)) << "and the threat can still be neutralised";

    auto other = found("/b", 8);
    // This cure has a report but no error. Setting its scanreport to NULL further down leaves the
    // row with neither, which select_threat() must report by throwing.
    other->add_event(2).report.set_object("/b");
    db->store(other);
    ASSERT_TRUE(db->select_threat(2));
    ASSERT_EQ("", query("UPDATE history SET scanreport=NULL WHERE threat_id=2 AND event=2;"));
    EXPECT_THROW(db->select_threat(2), px_db_error_t);
}

TEST_F(ThreatsDataBase, ANewFileThatReplacesAnotherHandsOutLargerIds)
{
    std::string const old_file = dir.path() + "/old.db";
    {
        px_threats_data_base_sqlite_t old(old_file, 4, 1, false);
        // Three threats with one event each take the threat ids and history ids 1 to 3, so a file
        // that replaces this one has to go on at 4. The inodes differ to keep them separate
        // threats.
        for (int i = 0; i < 3; ++i)
            old.store(found("/a" + std::to_string(i), static_cast<std::uint64_t>(i)));
    }
    struct case_t
    {
        char const* name;
        std::string replaced;
        std::int64_t threat_id, history_id;
    };
    case_t const cases[] = {
        {"a readable file", old_file, 4, 4},
        {"a file that cannot be read", dir.write("junk.db", std::string(4096, 'j')),
         px_threats_data_base_sqlite_t::unreadable_id_floor + 1, px_threats_data_base_sqlite_t::unreadable_id_floor + 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        remove_file();
        auto db = open(c.replaced);
        // store() returns the history id, and the threat id is read from the file. Both counters
        // must have been moved on, or an id known from the replaced file could come to mean
        // another record.
        EXPECT_EQ(c.history_id, db->store(found("/b")));
        EXPECT_EQ(std::to_string(c.threat_id) + "\n", query("SELECT threat_id FROM threat;"));
    }
}

}  // namespace
