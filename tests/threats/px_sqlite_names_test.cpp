// A database file under other names than the one a connection writes it
// through: a hard-link copy made while the connection writes keeps no log
// that replays over newer pages once the connection has been closed and
// opened again; while another name leads to the file itself, what was
// committed is in the file, for a reader by that name; and a file moved over
// the name (a backup restored by mv) or a name removed takes no more commits
// into the old file, and leaves nothing of the old one beside the file now at
// the name.
#include "threats/px_sqlite_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_transactions.h"

// Named: the unity build puts this file's names beside other tests' own.
namespace sqlite_names {

// A connection as a database class holds it: statements go first.
struct connection_t
{
    explicit connection_t(std::string const& file) : db(file, 4, 1, false, "Test: "), t(db.handle()) {}

    // Rows [from, to] in one transaction each.
    void insert(int from, int to)
    {
        for (int n = from; n <= to; ++n) {
            t.begin();
            px_sqlite_exec(db.handle(), "INSERT INTO n VALUES (" + std::to_string(n) + ", randomblob(600));");
            t.commit();
        }
    }

    px_sqlite_db_t db;
    px_sqlite_transactions_t t;
};

struct stat stat_of(std::string const& path)
{
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st;
}

bool same_file(std::string const& a, std::string const& b)
{
    struct stat const x = stat_of(a);
    struct stat const y = stat_of(b);
    return x.st_ino != 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

class SqliteNames : public testing::Test
{
protected:
    void SetUp() override
    {
        connection_t c(file());
        px_sqlite_exec(c.db.handle(), "CREATE TABLE n (k INTEGER PRIMARY KEY, pad BLOB);");
    }

    std::string file(char const* suffix = "") const { return dir.path() + "/x.db" + suffix; }
    std::string copied(char const* suffix = "") const { return copy.path() + "/x.db" + suffix; }

    // What another process reads through `name`.
    static std::string rows(std::string const& name)
    {
        return px_sqlite_shell(name, "SELECT COUNT(*), IFNULL(MAX(k), 0) FROM n; PRAGMA integrity_check;");
    }

    static void link_all(std::string const& from, std::string const& to)
    {
        for (char const* suffix : {"", "-wal", "-shm"})
            ASSERT_EQ(0, ::link((from + suffix).c_str(), (to + suffix).c_str())) << suffix;
    }

    scratch_dir_t dir{"sqlite-names"};
    scratch_dir_t copy{"sqlite-names-copy"};
};

TEST_F(SqliteNames, AHardLinkCopyMadeWhileWritingKeepsNoLogToReplayAfterTheWriterClosedAndWroteAgain)
{
    {
        connection_t c(file());
        c.insert(1, 100);
        link_all(file(), copied());
        c.insert(101, 200);
    }
    // The log keeps its name, emptied: both names share it.
    ASSERT_TRUE(same_file(file("-wal"), copied("-wal")));
    EXPECT_EQ(0, stat_of(copied("-wal")).st_size);
    {
        connection_t c(file());
        c.insert(201, 300);
    }
    EXPECT_EQ(0, stat_of(copied("-wal")).st_size);
    EXPECT_EQ("300|300\nok\n", rows(copied()));
    EXPECT_EQ("300|300\nok\n", rows(file()));
}

TEST_F(SqliteNames, WhileAnotherNameLeadsToTheFileWhatIsCommittedIsInTheFileItself)
{
    ASSERT_EQ(0, ::link(file().c_str(), copied().c_str()));
    connection_t c(file());
    for (int round = 1; round <= 3; ++round) {
        c.insert(round * 10 - 9, round * 10);
        // Read by the other name, beside which there is no log of the
        // connection's.
        EXPECT_EQ(std::to_string(round * 10) + "|" + std::to_string(round * 10) + "\nok\n", rows(copied()));
        EXPECT_EQ(0, stat_of(file("-wal")).st_size);
    }
}

// What root does to the name while the connection writes.
struct replace_t
{
    char const* name;
    // On the database file `db`, with the backup `backup` beside it.
    std::function<void(std::string const& db, std::string const& backup)> act;
    // What the name leads to afterwards: "" none, else the rows read there.
    char const* now_at_name;
    // Where the old file is kept (a suffix of the name), if it is.
    char const* old_kept_as;
    // A log root put at the name with the file: left as it is.
    bool own_log;
};

void PrintTo(replace_t const& r, std::ostream* out) { *out << r.name; }

class ReplacedNames : public SqliteNames, public testing::WithParamInterface<replace_t>
{
};

TEST_P(ReplacedNames, TakeNoMoreCommitsIntoTheOldFileAndLeaveNothingOfItBesideTheNewOne)
{
    replace_t const& r = GetParam();
    std::string const backup = dir.path() + "/backup.db";
    ASSERT_EQ("wal\n", px_sqlite_shell(backup, "PRAGMA journal_mode=WAL; CREATE TABLE n (k INTEGER PRIMARY KEY, "
                                              "pad BLOB); INSERT INTO n VALUES (1000, NULL);"));
    {
        connection_t c(file());
        c.insert(1, 50);
        // A commit under way when the name is replaced is not done either.
        c.t.begin();
        px_sqlite_exec(c.db.handle(), "INSERT INTO n VALUES (51, NULL);");
        r.act(file(), backup);
        if (r.own_log) {
            ASSERT_EQ(0, ::rename(dir.write("root.log", "").c_str(), file("-wal").c_str()));
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            try {
                if (attempt == 0)
                    c.t.commit();
                else
                    c.insert(52, 52);
                ADD_FAILURE() << "committed into the old file";
            } catch (px_db_error_t const& e) {
                EXPECT_FALSE(e.broken());
                EXPECT_EQ(qm::EC_NOT_READY, nb_error_code_to_proto_error(e.code())) << e.what();
                EXPECT_NE(std::string::npos, std::string(e.what()).find("was replaced at its name")) << e.what();
            }
        }
        // Nothing of the old file at the names beside the new one.
        for (char const* suffix : {"-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            if (r.own_log && std::string(suffix) == "-wal")
                EXPECT_EQ(0, stat_of(file(suffix)).st_size) << "root's log is left as it is";
            else
                EXPECT_FALSE(boost::filesystem::exists(file(suffix)));
        }
    }
    if (*r.now_at_name) {
        EXPECT_EQ(r.now_at_name, rows(file()));
    } else {
        EXPECT_FALSE(boost::filesystem::exists(file()));
    }
    // The old file has what was committed into it (the last commit too,
    // though it was not reported done), its log emptied into it.
    if (*r.old_kept_as) {
        EXPECT_EQ("51|51\nok\n", rows(file(r.old_kept_as)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Acts, ReplacedNames,
    testing::Values(
        replace_t{"MovedOver",
                  [](std::string const& db, std::string const& backup) { ::rename(backup.c_str(), db.c_str()); },
                  "1|1000\nok\n", "", false},
        replace_t{"MovedAsideAndReplaced",
                  [](std::string const& db, std::string const& backup) {
                      ::rename(db.c_str(), (db + ".old").c_str());
                      ::rename(backup.c_str(), db.c_str());
                  },
                  "1|1000\nok\n", ".old", false},
        replace_t{"MovedOverWithALogOfItsOwn",
                  [](std::string const& db, std::string const& backup) { ::rename(backup.c_str(), db.c_str()); },
                  "1|1000\nok\n", "", true},
        replace_t{"Removed", [](std::string const& db, std::string const&) { ::unlink(db.c_str()); }, "", "", false}),
    [](testing::TestParamInfo<replace_t> const& info) { return std::string(info.param.name); });

}  // namespace sqlite_names
