// The SQLite layer on real files: the error text, the opening checks, the
// busy wait, nested transactions, the version rows, and a file named through
// a held directory.
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_transactions.h"
#include "threats/px_sqlite_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"

namespace {

// GoogleTest makes a new fixture object for each test, so a database made by one test is not met
// by the next. Within a test file() stays the same path, and open(), a plain SQLite handle and the
// shell all work on what the earlier ones left there.
class SqliteLayer : public testing::Test
{
protected:
    std::string file() const { return dir.path() + "/x.db"; }

    // Journal mode 4 is the write-ahead log and synchronous 1 is SQLite's NORMAL. Trace stays off
    // unless asked for, since several tests compare the debug log and traced statements would add
    // lines to it.
    px_sqlite_db_t open(int journal_mode = 4, int synchronous = 1, bool trace = false)
    {
        return px_sqlite_db_t(file(), journal_mode, synchronous, trace, "Test: ");
    }

    scratch_dir_t dir{"sqlite-layer"};
};

TEST_F(SqliteLayer, ErrorsNameTheCallAndTheCodeInHexadecimal)
{
    px_sqlite_db_t db = open();
    px_sqlite_stmt_t stmt(db.handle(), "SELECT ?;");
    struct case_t
    {
        char const* name;
        std::function<void()> bind;
        std::string what;
    };
    // The statement has one parameter and SQLite counts parameters from 1, so 2, 0 and 3 all miss
    // it. The code for that is SQLITE_RANGE, 25, which the message shows as 0x19. The lambdas hold
    // stmt by reference, so it has to outlive this table.
    case_t const cases[] = {
        {"int64", [&] { stmt.bind_int64(2, 1); }, "'sqlite3_bind_int64' -> (result code 0x19: column index out of range)"},
        {"blob", [&] { stmt.bind_blob(0, "x"); }, "'sqlite3_bind_blob' -> (result code 0x19: column index out of range)"},
        {"text", [&] { stmt.bind_text(3, "x"); }, "'sqlite3_bind_text' -> (result code 0x19: column index out of range)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.bind();
            ADD_FAILURE() << "bound";
        } catch (px_db_error_t const& e) {
            EXPECT_EQ(c.what, e.what());
            EXPECT_FALSE(e.broken());
        }
    }
    try {
        // A statement that does not compile throws from the constructor, so no half-made object is
        // left. The SQL becomes part of the call's name in the message, and the rest is the
        // connection's own text for the error, which a bare result code could not give.
        px_sqlite_stmt_t bad(db.handle(), "SELEC 1;");
        ADD_FAILURE() << "prepared";
    } catch (px_db_error_t const& e) {
        // One side is made a std::string so that the texts are compared; two plain character
        // pointers would be compared by address.
        EXPECT_EQ("'sqlite3_prepare_v2: SELEC 1;' -> (result code 0x1: near \"SELEC\": syntax error)",
                  std::string(e.what()));
    }
    try {
        // With no connection there is no last error to ask for, so the text expected is SQLite's
        // general one for the code. SQLITE_CORRUPT is 11, shown as 0xb.
        px_throw_sqlite_error(nullptr, SQLITE_CORRUPT, "x");
    } catch (px_db_error_t const& e) {
        EXPECT_EQ("'x' -> (result code 0xb: database disk image is malformed)", std::string(e.what()));
        EXPECT_TRUE(e.broken()) << "only a file that cannot be used is given up";
    }
}

TEST_F(SqliteLayer, WhichResultCodesMeanAnUnusableFile)
{
    struct case_t
    {
        int rc;
        bool broken;
    };
    // Only damage to the content counts as broken; lack of room, locks, I/O errors and read-only
    // files may pass. Extended codes carry the primary code in their low byte: SQLITE_CORRUPT_VTAB
    // is 267, and 267 & 0xff is 11, SQLITE_CORRUPT, so it is broken too. SQLITE_IOERR_WRITE is
    // 778, which comes down to 10, SQLITE_IOERR, and is not.
    case_t const cases[] = {
        {SQLITE_CORRUPT, true},   {SQLITE_NOTADB, true},
        // A full file system says it too (with no errno on btrfs and XFS).
        {SQLITE_CANTOPEN, false},
        {SQLITE_FULL, false},     {SQLITE_IOERR, false},     {SQLITE_IOERR_WRITE, false},
        {SQLITE_READONLY, false}, {SQLITE_BUSY, false},      {SQLITE_LOCKED, false},
        {SQLITE_CONSTRAINT, false}, {SQLITE_CORRUPT_VTAB, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rc);
        EXPECT_EQ(c.broken, px_sqlite_file_broken(c.rc));
    }
}

TEST_F(SqliteLayer, OpeningSetsTheModesAndChecksTheFile)
{
    scoped_log_capture_t capture;
    EXPECT_STREQ("OFF", px_sqlite_db_t::journal_mode_name(7));
    EXPECT_STREQ("TRUNCATE", px_sqlite_db_t::journal_mode_name(1));
    EXPECT_STREQ("EXTRA", px_sqlite_db_t::synchronous_name(3));
    EXPECT_STREQ("FULL", px_sqlite_db_t::synchronous_name(2));
    {
        px_sqlite_db_t db = open(1, 2);
        EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Test: Journal mode: truncate"));
        px_sqlite_exec(db.handle(), "CREATE TABLE p (id INTEGER PRIMARY KEY);");
        // SQLite does not check a reference when the table is created, only when rows change and
        // enforcement is on. The 5 that the shell inserts below has no row in p, which leaves a
        // violation for the check at the next opening to find.
        px_sqlite_exec(db.handle(), "CREATE TABLE c (p INTEGER REFERENCES p(id));");
    }
    ASSERT_EQ("", px_sqlite_shell(file(), "INSERT INTO c VALUES (5);"));  // the shell leaves foreign keys off
    try {
        open();
        ADD_FAILURE() << "opened";
    } catch (px_db_error_t const& e) {
        EXPECT_STREQ("Foreign key constraints check failed", e.what());
        EXPECT_TRUE(e.broken());
    }
}

// The shell swaps the root pages of the two indexes in the schema table. They are copied into r
// first, because the update changes one row at a time: if ta is on page 3 and ua on page 5, ta
// becomes 5, and ua must still find the old 3. The tables differ in rows, two against one, so each
// index disagrees with its table.
TEST_F(SqliteLayer, AFailedIntegrityCheckIsLoggedLineByLine)
{
    ASSERT_EQ("", px_sqlite_shell(file(), "CREATE TABLE t (a TEXT); CREATE INDEX ta ON t(a);"
                                          "CREATE TABLE u (a TEXT); CREATE INDEX ua ON u(a);"
                                          "INSERT INTO t VALUES ('one'), ('two'); INSERT INTO u VALUES ('three');"));
    // Each index now holds the other table's rows: both files are well-formed
    // b-trees, but the indexes no longer match their tables.
    ASSERT_EQ("", px_sqlite_shell(file(), "CREATE TEMP TABLE r AS SELECT name, rootpage FROM sqlite_master WHERE "
                                          "name IN ('ta', 'ua'); PRAGMA writable_schema=ON; UPDATE sqlite_master SET "
                                          "rootpage=(SELECT rootpage FROM r WHERE r.name <> sqlite_master.name) "
                                          "WHERE name IN ('ta', 'ua');"));
    scoped_log_capture_t capture;
    try {
        open(0);
        ADD_FAILURE() << "opened";
    } catch (px_db_error_t const& e) {
        EXPECT_STREQ("Integrity check failed", e.what());
        EXPECT_TRUE(e.broken());
    }
    auto const lines = capture.log().texts(NB_LOG_DEBUG);
    // Without this the loop below would pass on an empty log. The loop looks at every debug line
    // captured, so another debug line written during this opening, before the check fails, would
    // fail the test as well.
    ASSERT_FALSE(lines.empty());
    for (auto const& line : lines)
        EXPECT_EQ(0u, line.find("Test: Integrity check: ")) << line;
}

TEST_F(SqliteLayer, BusyWaitsGrowToOneSecond)
{
    struct case_t
    {
        int n, ms;
    };
    // The wait is 100 ms for each try so far plus one, cut off at 1000: try 4 gives 500, try 9
    // gives 1000, and try 10 would give 1100 but stays at 1000.
    case_t const cases[] = {{0, 100}, {4, 500}, {8, 900}, {9, 1000}, {10, 1000}, {1000, 1000}};
    for (auto const& c : cases)
        EXPECT_EQ(c.ms, px_sqlite_busy_wait_ms(c.n)) << c.n;
    scoped_log_capture_t capture;
    // A busy handler that returns nonzero tells SQLite to try the lock again; zero would make the
    // call fail with SQLITE_BUSY. This call really sleeps its 100 ms.
    EXPECT_EQ(1, px_sqlite_busy_handler("Test: ", 0));
    EXPECT_EQ((std::vector<std::string>{"Test: BUSY (try counter = 0), sleeping for 100 ms...",
                                        "Test: ... continue"}),
              capture.log().texts(NB_LOG_DEBUG));
}

TEST_F(SqliteLayer, TransactionsNestAsSavepoints)
{
    scoped_log_capture_t capture;  // first: it also takes the lines held before a sink existed
    px_sqlite_db_t db = open();
    // The number of lines the opening itself logged. The comparison below skips that many, so it
    // does not depend on what an opening writes.
    std::size_t const opening = capture.log().texts(NB_LOG_DEBUG).size();
    db.set_trace(true);
    px_sqlite_exec(db.handle(), "CREATE TABLE t (a);");
    px_sqlite_transactions_t t(db.handle());
    t.begin();
    px_sqlite_exec(db.handle(), "INSERT INTO t VALUES (1);");
    t.begin();
    px_sqlite_exec(db.handle(), "INSERT INTO t VALUES (2);");
    EXPECT_EQ(2, t.depth());
    // Undoing the inner level takes two statements: ROLLBACK TO undoes the insert of 2 but leaves
    // the savepoint on SQLite's stack, and RELEASE takes it off. The commit that follows then ends
    // the outer transaction, with row 1 in it.
    t.rollback();
    t.commit();
    EXPECT_EQ(0, t.depth());
    {
        // The guard begins a transaction and, as nothing commits it, rolls it back at the end of
        // the block. Row 3 is therefore traced but not stored, and the shell finds only row 1.
        px_sqlite_transaction_guard_t left(t);
        px_sqlite_exec(db.handle(), "INSERT INTO t VALUES (3);");
    }
    db.set_trace(false);
    // Run with the trace off again, so it must be missing from the lines compared below.
    px_sqlite_exec(db.handle(), "SELECT 1;");
    auto const lines = capture.log().texts(NB_LOG_DEBUG);
    EXPECT_EQ((std::vector<std::string>{"Test: CREATE TABLE t (a);", "Test: BEGIN IMMEDIATE TRANSACTION;",
                                        "Test: INSERT INTO t VALUES (1);", "Test: SAVEPOINT p;",
                                        "Test: INSERT INTO t VALUES (2);", "Test: ROLLBACK TO p;", "Test: RELEASE p;",
                                        "Test: COMMIT;", "Test: BEGIN IMMEDIATE TRANSACTION;",
                                        "Test: INSERT INTO t VALUES (3);", "Test: ROLLBACK;"}),
              std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(opening), lines.end()));
    EXPECT_EQ("1\n", px_sqlite_shell(file(), "SELECT a FROM t;"));
}

// A batch (the outer level) with a store in it (the inner level), whose
// transaction SQLite ends by itself, as after a full disk or an I/O error.
TEST_F(SqliteLayer, ATransactionThatSQLiteEndedFailsItsBatchAndNoLevelRunsOnItsOwn)
{
    px_sqlite_db_t db = open();
    sqlite3* h = db.handle();
    px_sqlite_exec(h, "CREATE TABLE t (a);");
    px_sqlite_transactions_t t(h);
    t.begin();
    t.begin();
    px_sqlite_exec(h, "INSERT INTO t VALUES (1);");
    // Sent past the transactions object, which still counts two levels while SQLite has none: a
    // plain ROLLBACK ends the savepoint along with the transaction. The object can learn of it
    // only by asking the connection.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(h, "ROLLBACK;", nullptr, nullptr, nullptr));  // what SQLite does itself
    EXPECT_NO_THROW(t.rollback()) << "the store's own level: rolled back already";
    EXPECT_EQ(0, t.depth());
    // The depth is 0 here, yet this is not a fresh start: the loss is remembered until the batch's
    // own commit has failed. A transaction begun now would store the rest of a batch whose first
    // row is gone.
    EXPECT_THROW(t.begin(), px_db_error_t) << "the next store of the batch has no transaction to nest in";
    EXPECT_TRUE(sqlite3_get_autocommit(h)) << "and began none of its own";
    EXPECT_THROW(t.commit(), px_db_error_t) << "the batch fails";
    EXPECT_EQ("", px_sqlite_shell(file(), "SELECT a FROM t;"));

    // The next batch begins a transaction of its own again.
    t.begin();
    EXPECT_FALSE(sqlite3_get_autocommit(h));
    t.begin();
    px_sqlite_exec(h, "INSERT INTO t VALUES (2);");
    t.commit();
    EXPECT_EQ(1, t.depth());
    EXPECT_FALSE(sqlite3_get_autocommit(h)) << "released into the batch, not committed";
    t.commit();
    EXPECT_EQ("2\n", px_sqlite_shell(file(), "SELECT a FROM t;"));

    // The same loss seen by a commit of the inner level.
    t.begin();
    t.begin();
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(h, "ROLLBACK;", nullptr, nullptr, nullptr));
    // The first commit is the inner level's and the second the batch's. Both must throw, or a
    // caller would take lost rows for stored ones. After that the object is as new, as the begin
    // and commit at the end show.
    EXPECT_THROW(t.commit(), px_db_error_t);
    EXPECT_THROW(t.commit(), px_db_error_t);
    EXPECT_NO_THROW(t.rollback()) << "nothing left to roll back";
    EXPECT_EQ(0, t.depth());
    t.begin();
    t.commit();
}

TEST_F(SqliteLayer, TraceLinesShowBoundValuesWithoutStartingNewLines)
{
    scoped_log_capture_t capture;
    px_sqlite_db_t db = open(4, 1, true);
    px_sqlite_stmt_t stmt(db.handle(), "SELECT ?;");
    stmt.bind_text(1, "/tmp/a\nError: forged").step();
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Test: SELECT '/tmp/a\\x0aError: forged';"));
    // Nor a character that hides in it.
    stmt.reset();
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // the b of b.exe is one. The reset before it is needed too, as SQLite refuses to bind to a
    // statement that has been stepped and not reset.
    stmt.bind_text(1, "/tmp/a\xe2\x81\xa3" "b.exe").step();
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Test: SELECT '/tmp/a\\xe2\\x81\\xa3b.exe';"));
}

TEST_F(SqliteLayer, VersionRows)
{
    px_sqlite_db_t db = open();
    sqlite3* h = db.handle();
    EXPECT_FALSE(px_sqlite_has_schema(h));
    // A missing table gives an empty result, while a table without usable rows throws, as the
    // cases below show. A caller can so tell a new database from a damaged one.
    EXPECT_FALSE(px_sqlite_read_version(h)) << "no property table, no version";
    px_sqlite_create_version(h, {3, 4});
    EXPECT_TRUE(px_sqlite_has_schema(h));
    EXPECT_EQ("CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT)\nversion_major|3\nversion_minor|4\n",
              px_sqlite_shell(file(), "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL; SELECT * FROM property ORDER BY name;"));
    px_sqlite_update_version(h, {1, 0});
    auto v = px_sqlite_read_version(h);
    ASSERT_TRUE(v);
    EXPECT_EQ(1, v->major);
    EXPECT_EQ(0, v->minor);

    struct case_t
    {
        char const* name;
        std::string sql;
        bool lexical;
    };
    case_t const cases[] = {
        {"no minor row", "DELETE FROM property WHERE name='version_minor';", false},
        {"a NULL value", "UPDATE property SET value=NULL WHERE name='version_major';", false},
        {"not a number", "UPDATE property SET value='one' WHERE name='version_major';", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        px_sqlite_update_version(h, {1, 0});
        // Puts back the row that the first case deleted; where the row is there, the insert is
        // ignored. Together with the update before it, each case starts from version 1.0 and
        // spoils one thing only.
        px_sqlite_exec(h, "INSERT OR IGNORE INTO property VALUES ('version_minor', '0');");
        px_sqlite_exec(h, c.sql);
        // Text that is no number comes out as the conversion's own exception, not as
        // px_db_error_t, so a caller that catches only the latter would miss it.
        if (c.lexical) {
            EXPECT_THROW(px_sqlite_read_version(h), boost::bad_lexical_cast);
            continue;
        }
        try {
            px_sqlite_read_version(h);
            ADD_FAILURE() << "read";
        } catch (px_db_error_t const& e) {
            EXPECT_STREQ("No version information", e.what());
        }
    }
}

// A database file the daemon made is readable by all with its journals once
// in the log's journal mode, also when an earlier opening of it failed
// before the change; a mode root chose stays, on the file and its journals.
TEST_F(SqliteLayer, OnlyAFileTheDaemonMadeIsMadeReadableByAllOnceInTheLogsMode)
{
    enum class made_t { by_the_daemon, by_the_daemon_first_opening_failed, by_root, by_root_in_log_mode };
    struct mode_case_t
    {
        char const* name;
        made_t made;
        unsigned mode;     // root's, of every file before the opening
        int journal_mode;  // of the opening
        unsigned expected;           // of the file
        unsigned expected_journals;  // of its log and wal-index, where there are
    };
    // Root's journals are left at 0600, the mode of a new file.
    mode_case_t const cases[] = {
        {"made by the daemon", made_t::by_the_daemon, 0, 4, 0644, 0644},
        {"made by the daemon, its first opening failed", made_t::by_the_daemon_first_opening_failed, 0, 4, 0644,
         0644},
        {"made by the daemon, another journal mode", made_t::by_the_daemon, 0, 1, 0600, 0},
        {"root's 0600", made_t::by_root, 0600, 4, 0600, 0600},
        {"root's 0600 in the log's mode", made_t::by_root_in_log_mode, 0600, 4, 0600, 0600},
        {"root's 0640 in the log's mode", made_t::by_root_in_log_mode, 0640, 4, 0640, 0600},
        {"root's 0644 in the log's mode", made_t::by_root_in_log_mode, 0644, 4, 0644, 0644},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (char const* suffix : {"", "-wal", "-shm", "-journal"})
            ::unlink((file() + suffix).c_str());
        if (c.made == made_t::by_the_daemon_first_opening_failed) {
            // The last argument is called with the connection during the opening. Throwing from it
            // makes the constructor fail when the file is already there, and the normal opening
            // further down then has to finish the change of mode.
            EXPECT_THROW(px_sqlite_db_t(file(), 4, 1, false, "Test: ", nullptr,
                                        [](sqlite3*) { throw px_db_error_t("not now"); }),
                         px_db_error_t);
            ASSERT_TRUE(boost::filesystem::exists(file())) << "made before it failed";
        } else if (c.made != made_t::by_the_daemon) {
            // If the open fails it returns -1, closing -1 fails as well, and the assertion catches
            // both. The file is left empty, without journals.
            ASSERT_EQ(0, ::close(::open(file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
            if (c.made == made_t::by_root_in_log_mode) {
                sqlite3* raw = nullptr;
                ASSERT_EQ(SQLITE_OK, sqlite3_open(file().c_str(), &raw));
                ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER);",
                                                  nullptr, nullptr, nullptr));
                // The last connection to close would otherwise check the log into the database and
                // delete both journals, leaving none of root's for the opening to find.
                px_sqlite_keep_files_on_close(raw);
                sqlite3_close(raw);
            }
            ASSERT_EQ(0, ::chmod(file().c_str(), c.mode));
            for (char const* suffix : {"-wal", "-shm"})
                ::chmod((file() + suffix).c_str(), 0600);
        }
        // Kept open while the modes are read, since the journals may go with the last connection.
        // Journals left at 0600 become 0644 only beside a file that is 0644 itself; beside root's
        // 0640 they stay as they are.
        px_sqlite_db_t const db = open(c.journal_mode);
        for (char const* suffix : {"", "-wal", "-shm"}) {
            struct stat st;
            if (::stat((file() + suffix).c_str(), &st) != 0)
                continue;  // no log in another journal mode
            EXPECT_EQ(*suffix ? c.expected_journals : c.expected, st.st_mode & 07777) << suffix;
        }
    }
}

}  // namespace

// A file named "/proc/self/fd/<n>/<name>" stays in the directory descriptor
// n holds, journals included, when the directory's path is taken over by
// another directory after the opening; log lines name the directory's path.
TEST_F(SqliteLayer, AFileNamedThroughAHeldDirectoryStaysThereWhateverBecomesOfItsPath)
{
    std::string const held = dir.path() + "/held";
    std::string const moved = dir.path() + "/moved";
    ASSERT_EQ(0, ::mkdir(held.c_str(), 0700));
    // An O_PATH descriptor cannot read the directory, but it is enough to reach names in it
    // through /proc/self/fd. It follows the directory itself, not its path, and must stay open as
    // long as the name is used.
    int const fd = ::open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_LE(0, fd);
    std::string const through = "/proc/self/fd/" + std::to_string(fd) + "/t.db";
    EXPECT_EQ(held + "/t.db", px_sqlite_shown_name(through));
    {
        // Rollback journal: a file made beside the database at every write.
        px_sqlite_db_t db(through, 0, 2, false, "Test: ");
        px_sqlite_exec(db.handle(), "CREATE TABLE t (a);");
        // From here the old path leads to a new, empty directory while the connection is open. The
        // insert needs a rollback journal, which must be made in the moved directory, beside the
        // database.
        ASSERT_EQ(0, ::rename(held.c_str(), moved.c_str()));
        ASSERT_EQ(0, ::mkdir(held.c_str(), 0777));
        px_sqlite_exec(db.handle(), "INSERT INTO t VALUES (1);");
        EXPECT_EQ(moved + "/t.db", px_sqlite_shown_name(through));
    }
    {
        // Write-ahead log, opened after the path changed.
        px_sqlite_db_t db(through, 4, 1, false, "Test: ");
        px_sqlite_exec(db.handle(), "INSERT INTO t VALUES (2);");
    }
    ::close(fd);
    EXPECT_TRUE(boost::filesystem::is_empty(held)) << "nothing made at the path";
    EXPECT_EQ("1\n2\n", px_sqlite_shell(moved + "/t.db", "SELECT a FROM t ORDER BY a;"));
}

// A name taken by a symbolic link, to a database or to nothing, is a file to
// pass over: nothing is opened or made through it.
TEST_F(SqliteLayer, ANameTakenByASymbolicLinkIsNotOpened)
{
    std::string const real = dir.path() + "/real.db";
    { px_sqlite_db_t made(real, 4, 1, false, "Test: "); }
    // The first target is a real database, which an opening that followed the link would accept;
    // the second does not exist, and such an opening would create it. Unlinking the name between
    // rounds removes the link, not its target.
    for (std::string const& target : {real, dir.path() + "/none.db"}) {
        SCOPED_TRACE(target);
        ::unlink(file().c_str());
        ASSERT_EQ(0, ::symlink(target.c_str(), file().c_str()));
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (px_db_error_t const& e) {
            EXPECT_STREQ("The database name is a symbolic link", e.what());
            EXPECT_TRUE(e.broken());
        }
        EXPECT_FALSE(boost::filesystem::exists(dir.path() + "/none.db"));
        EXPECT_FALSE(boost::filesystem::exists(file() + "-wal"));
    }
}
