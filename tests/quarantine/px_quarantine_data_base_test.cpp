// The quarantine database on real files in a scratch directory: the schema of
// a new file, versions, what every opening empties and keeps, the rows of
// directories and entries, and the ids of a file that replaces another.
// Files are looked at and planted with the sqlite3 shell.
#include "quarantine/px_quarantine_data_base_sqlite.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "threats/px_sqlite.h"

namespace {

// Compared character for character with what SQLite stored, so the runs of spaces and the order of
// the statements matter. `sqlite_sequence` is made by SQLite itself for the AUTOINCREMENT columns
// and remembers the highest id given out. The CHECK clauses demand a leading slash (x'2F') in
// paths.
std::string const schema_dump =
    "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT)\n"
    "CREATE TABLE persistent ( path          BLOB NOT NULL CHECK(LENGTH(path) > 0 AND SUBSTR(path,1,1) = x'2F')  "
    "PRIMARY KEY, last_seen     INTEGER NOT NULL )\n"
    "CREATE INDEX pathindex ON persistent(path)\n"
    "CREATE TABLE quarantine ( quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT, path          BLOB NOT NULL "
    "UNIQUE, dev           INTEGER NOT NULL, ino           INTEGER NOT NULL, ctime         INTEGER NOT NULL, "
    "FOREIGN KEY(path) REFERENCES persistent(path))\n"
    "CREATE TABLE sqlite_sequence(name,seq)\n"
    "CREATE TABLE file ( file_id       INTEGER PRIMARY KEY AUTOINCREMENT, quarantine_id INTEGER NOT NULL, uuid  "
    "        BLOB NOT NULL, dev           INTEGER NOT NULL, ino           INTEGER NOT NULL, original_path BLOB "
    "NOT NULL CHECK(LENGTH(original_path) > 0 AND SUBSTR(original_path,1,1) = x'2F'), entry         BLOB NOT "
    "NULL, director      INTEGER, FOREIGN KEY(quarantine_id) REFERENCES quarantine(quarantine_id))\n";

// `dev` and `ino` say which directory is meant: the tests give two paths the same pair to stand
// for one directory and change `ino` to get another.
qm::FileStat dir_stat(std::uint64_t dev, std::uint64_t ino, std::uint64_t ctime = 9)
{
    qm::FileStat stat;
    stat.set_dev(dev);
    stat.set_ino(ino);
    stat.set_ctime(ctime);
    return stat;
}

// The default object is absolute, as the `file` table demands. Tests pass a relative or empty one
// to provoke the refusal.
qm::QEntry entry_of(std::string const& id, std::string const& object = "/home/ann/a.exe")
{
    qm::QEntry entry;
    entry.set_entry_id(id);
    entry.set_restore_path("../a.exe");
    entry.set_creation_time(100);
    entry.mutable_report()->set_object(object);
    entry.mutable_stat()->set_dev(3);
    entry.mutable_stat()->set_ino(44);
    entry.set_chunk_id("803:1a2b");
    return entry;
}

class QuarantineDataBase : public testing::Test
{
protected:
    std::string file(char const* name = "quarantine.db") const { return dir.path() + "/" + name; }

    // `replaced` is the path of an older database whose ids the new file has to stay above. Each
    // call makes an object with its own connection, which closes when the returned pointer goes.
    std::unique_ptr<px_quarantine_data_base_sqlite_t> open(std::string const& replaced = std::string(),
                                                           char const* name = "quarantine.db")
    {
        return std::make_unique<px_quarantine_data_base_sqlite_t>(file(name), 4, 1, false, replaced);
    }

    std::string query(std::string const& sql, char const* name = "quarantine.db") const
    {
        // The shell has its own connection, so a query sees what has been committed and not the
        // pending work of an open transaction.
        return px_sqlite_shell(file(name), sql);
    }

    // One directory /q (dev 1, ino 2) with two entries; returns its row id.
    std::int64_t fill(px_quarantine_data_base_t& db)
    {
        // The order follows the foreign keys: `persistent` before `quarantine`, and `quarantine`
        // before `file`. On a new database the directory gets id 1 and the entries "aaaa" and
        // "bbbb" get 1 and 2; later expectations count on from these numbers.
        db.begin();
        db.insert_persistent("/q", 5);
        std::int64_t const q = db.insert_quarantine("/q", dir_stat(1, 2));
        db.insert_file(q, entry_of("aaaa"));
        db.insert_file(q, entry_of("bbbb"));
        db.commit();
        return q;
    }

    scratch_dir_t dir{"quarantine-db"};
};

TEST_F(QuarantineDataBase, ANewFileGetsTheExactSchemaVersionOneZeroAndWal)
{
    scoped_log_capture_t capture;
    // The capture has to exist before this line, since the message expected at the end is logged
    // during the opening.
    auto db = open();
    EXPECT_TRUE(db->is_new());
    // SQLite's automatic indexes for PRIMARY KEY and UNIQUE columns have no SQL text, so the
    // filter leaves them out.
    EXPECT_EQ(schema_dump, query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL;"));
    EXPECT_EQ("version_major|1\nversion_minor|0\n", query("SELECT name, value FROM property ORDER BY name;"));
    // The journal mode WAL is stored in the database file, so the shell's connection reports it as
    // well.
    EXPECT_EQ("wal\n", query("PRAGMA journal_mode;"));
    EXPECT_TRUE(
        capture.log().has(NB_LOG_DEBUG, "Quarantine database: Database opened successfully: \"" + file() + "\""));
}

TEST_F(QuarantineDataBase, EveryOpeningEmptiesTheIndexKeepsPersistentAndIdsKeepCounting)
{
    {
        // The inner scope closes the first connection, so the second opening works on a finished
        // file, as after a restart.
        auto db = open();
        fill(*db);
    }
    auto db = open();
    EXPECT_FALSE(db->is_new());
    EXPECT_EQ("/q|5\n", query("SELECT CAST(path AS TEXT), last_seen FROM persistent;"));
    EXPECT_EQ("0|0\n", query("SELECT (SELECT COUNT(*) FROM quarantine), (SELECT COUNT(*) FROM file);"));
    // The index tables are empty but their counters are not reset: the directory had id 1 and now
    // gets 2, the entries had 1 and 2 and the next one gets 3. An id from before the restart
    // therefore cannot point to a different row.
    db->begin();
    std::int64_t const q = db->insert_quarantine("/q", dir_stat(1, 2));
    EXPECT_EQ(2, q);
    EXPECT_EQ(3, db->insert_file(q, entry_of("cccc")));
    db->commit();
}

TEST_F(QuarantineDataBase, StoredVersionsAreKeptRewrittenOrRefused)
{
    struct case_t
    {
        char const* name;
        std::string plant;  // run on an empty file before the opening
        bool opens;
        char const* version_after;
    };
    // Tables as an existing file might hold them, with looser columns and no constraints. The
    // opening is expected to accept them as they are, because the cases are about the version
    // alone.
    std::string const persistent =
        "CREATE TABLE persistent ( path BLOB PRIMARY KEY, last_seen INTEGER);"
        "CREATE TABLE quarantine ( quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT, path BLOB, dev, ino, ctime);"
        "CREATE TABLE file ( file_id INTEGER PRIMARY KEY AUTOINCREMENT, quarantine_id, uuid, dev, ino, "
        "original_path, entry, director);";
    std::string const property = "CREATE TABLE property ( name  TEXT NOT NULL PRIMARY KEY, value TEXT);";
    // Builds a complete planted file with the given version. The "no property table" case uses
    // `persistent` without it.
    auto version = [&](char const* major, char const* minor) {
        return persistent + property + "INSERT INTO property VALUES ('version_major', '" + major +
               "'), ('version_minor', '" + minor + "');";
    };
    // The code's own version is 1.0. The major number decides first: 0.5 is older although its
    // minor number is higher, so it is rewritten to 1.0, while 1.1 and 2.0 are newer and are
    // refused. A file without a `property` table is taken as usable and gets the table with the
    // current version.
    case_t const cases[] = {
        {"older version rewritten", version("0", "5"), true, "version_major|1\nversion_minor|0\n"},
        {"same version kept", version("1", "0"), true, "version_major|1\nversion_minor|0\n"},
        {"newer minor refused", version("1", "1"), false, "version_major|1\nversion_minor|1\n"},
        {"newer major refused", version("2", "0"), false, "version_major|2\nversion_minor|0\n"},
        {"no property table: added", persistent, true, "version_major|1\nversion_minor|0\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The "-wal" and "-shm" companions have to go with the main file, since SQLite could
        // otherwise apply a leftover log of the previous case to the new one. Names that do not
        // exist yet are simply not removed.
        for (char const* suffix : {"", "-wal", "-shm"})
            std::remove((file() + suffix).c_str());
        query(c.plant);
        if (c.opens) {
            EXPECT_FALSE(open()->is_new());
        } else {
            try {
                open();
                ADD_FAILURE() << "opened";
            } catch (px_db_error_t const& e) {
                EXPECT_STREQ("Incompatible database version", e.what());
                // `broken()` marks the whole database as unusable here, in contrast to a single
                // unreadable row, which the entry test expects to report false.
                EXPECT_TRUE(e.broken());
            }
        }
        // Also checked after a refusal: the newer version has to be left as it was, so that the
        // program that wrote it can go on using the file.
        EXPECT_EQ(c.version_after, query("SELECT name, value FROM property ORDER BY name;"));
    }
}

TEST_F(QuarantineDataBase, ConstraintsRefuseRelativePathsAndRowsWithoutTheirParent)
{
    auto db = open();
    // The first row fails the CHECK on the leading slash, the other two fail their foreign keys.
    // SQLite enforces foreign keys only on connections that have them enabled, so this also shows
    // that the opening does so.
    EXPECT_THROW(db->insert_persistent("relative/q", 1), px_db_error_t);
    EXPECT_THROW(db->insert_quarantine("/nowhere", dir_stat(1, 2)), px_db_error_t);
    EXPECT_THROW(db->insert_file(77, entry_of("aaaa")), px_db_error_t);
    // A relative object is refused before the statement, so that it fails
    // only that entry (no database error), on insert and on update.
    std::int64_t const quarantine = fill(*db);
    // A `system_error` and not a `px_db_error_t`: the path is checked before SQLite sees it, so a
    // caller can skip the one entry and go on with the others.
    EXPECT_THROW(db->insert_file(quarantine, entry_of("cccc", "relative")), boost::system::system_error);
    std::int64_t const file = db->insert_file(quarantine, entry_of("dddd"));
    try {
        // An empty object counts as not absolute, just like "relative".
        db->update_file(file, quarantine, entry_of("dddd", ""));
        ADD_FAILURE() << "accepted";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH), e.code());
    }
    EXPECT_EQ("0\n", query("SELECT COUNT(*) FROM persistent WHERE path='relative/q';"));
    // The three rows are "aaaa", "bbbb" and "dddd". The refused insert added nothing, and the
    // refused update left the old path of "dddd" in place.
    EXPECT_EQ("3\n", query("SELECT COUNT(*) FROM file WHERE CAST(original_path AS TEXT) LIKE '/%';"));
}

TEST_F(QuarantineDataBase, EntryRowsAreFoundReadListedAndTheirDataFileNamed)
{
    auto db = open();
    std::int64_t const q = fill(*db);
    EXPECT_EQ(2, db->find_file_id(q, "bbbb"));
    // 0 stands for "not found", which cannot clash with a row because AUTOINCREMENT ids start at 1
    // here.
    EXPECT_EQ(0, db->find_file_id(q, "zzzz"));
    // Put together from the directory's path, the entry id and ".d2". An unknown file id gives an
    // empty string and no exception.
    EXPECT_EQ("/q/aaaa.d2", db->data_file_path(1));
    EXPECT_EQ("", db->data_file_path(99));
    EXPECT_FALSE(db->is_lorvik_file(1));
    // Sets the `director` column behind the object's back: row 1 as inserted is not a Lorvik file,
    // row 2 is one once the column holds 202.
    query("UPDATE file SET director=202 WHERE file_id=2;");
    EXPECT_TRUE(db->is_lorvik_file(2));

    qm::QEntry entry;
    std::int64_t qid = 0;
    std::string qdir;
    // On a hit the call fills all three outputs: the parsed entry, the id of its directory's row
    // and that directory's path. An unknown id is reported by the return value, not by an
    // exception.
    ASSERT_TRUE(db->read_file(2, entry, qid, qdir));
    EXPECT_EQ("bbbb", entry.entry_id());
    EXPECT_EQ("803:1a2b", entry.chunk_id());
    EXPECT_EQ(q, qid);
    EXPECT_EQ("/q", qdir);
    EXPECT_FALSE(db->read_file(99, entry, qid, qdir));
    // The device, inode and original path come from inside the entry (its stat and its report's
    // object), not from the directory, whose own numbers are 1 and 2.
    EXPECT_EQ("1|aaaa|3|44|/home/ann/a.exe\n",
              query("SELECT quarantine_id, CAST(uuid AS TEXT), dev, ino, CAST(original_path AS TEXT) FROM file "
                    "WHERE file_id=1;"));

    // Looks the entries up by the directory's stat and not by its path, and returns a map from
    // entry id to file id. With inode 3 in place of 2 it is another directory, so nothing is
    // found.
    auto const files = db->list_files(dir_stat(1, 2));
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ(1, files.at("aaaa"));
    EXPECT_TRUE(db->list_files(dir_stat(1, 3)).empty());

    // A single 0xff byte is a protobuf tag cut off in the middle, so parsing has to fail. The
    // error concerns this row alone, hence `broken()` is false.
    query("UPDATE file SET entry=x'ff' WHERE file_id=1;");
    try {
        db->read_file(1, entry, qid, qdir);
        ADD_FAILURE() << "parsed";
    } catch (px_db_error_t const& e) {
        EXPECT_STREQ("Cannot parse QEntry", e.what());
        EXPECT_FALSE(e.broken());
    }
}

TEST_F(QuarantineDataBase, RemovingADirectoryRowMovesOrReturnsItsEntries)
{
    auto db = open();
    EXPECT_TRUE(db->remove_quarantine("/none").empty());

    std::int64_t const q = fill(*db);
    db->begin();
    // A second path with the same device and inode, as a bind mount gives. `path` is unique in the
    // `quarantine` table but the inode is not, so both rows can exist side by side.
    db->insert_persistent("/bind/q", 5);
    std::int64_t const other = db->insert_quarantine("/bind/q", dir_stat(1, 2));
    db->commit();

    // Another path of the same directory takes the entries over.
    EXPECT_TRUE(db->remove_quarantine("/q").empty());
    EXPECT_EQ(std::to_string(other) + "\n" + std::to_string(other) + "\n",
              query("SELECT quarantine_id FROM file ORDER BY file_id;"));
    EXPECT_EQ("/bind/q\n", query("SELECT CAST(path AS TEXT) FROM quarantine;"));

    // The only path of it: its entries go and come back.
    auto const removed = db->remove_quarantine("/bind/q");
    ASSERT_EQ(2u, removed.size());
    EXPECT_EQ(1, removed[0].first);
    EXPECT_EQ("aaaa", removed[0].second.entry_id());
    EXPECT_EQ("0|0|2\n", query("SELECT (SELECT COUNT(*) FROM quarantine), (SELECT COUNT(*) FROM file), "
                               "(SELECT COUNT(*) FROM persistent);"));
    (void)q;
}

TEST_F(QuarantineDataBase, AnInnerRollbackUndoesOnlyTheWorkSinceItsBegin)
{
    auto db = open();
    db->begin();
    db->insert_persistent("/a", 1);
    // A `begin` inside an open transaction acts as a savepoint. The rollback returns to this
    // point, dropping "/b", and the outer commit still stores "/a".
    db->begin();
    db->insert_persistent("/b", 1);
    db->rollback();
    db->commit();
    EXPECT_TRUE(db->has_persistent("/a"));
    EXPECT_FALSE(db->has_persistent("/b"));
    EXPECT_EQ(1u, db->list_persistent().size());
}

TEST_F(QuarantineDataBase, ANewFileThatReplacesAnotherStartsItsIdsAboveIt)
{
    {
        auto db = open();
        fill(*db);
    }
    {
        // The replaced file has given out directory id 1 and file ids 1 and 2. The new, empty file
        // continues with 2 and 3, so ids known from the old file do not reappear with another
        // meaning.
        auto db = open(file(), "quarantine_1.db");
        db->begin();
        db->insert_persistent("/q", 5);
        EXPECT_EQ(2, db->insert_quarantine("/q", dir_stat(1, 2)));
        EXPECT_EQ(3, db->insert_file(2, entry_of("cccc")));
        db->commit();
    }
    // The file to be replaced does not exist, so its highest id cannot be learned. The ids then
    // start just above a fixed floor instead of at 1.
    auto db = open(file("missing.db"), "quarantine_2.db");
    db->begin();
    db->insert_persistent("/q", 5);
    EXPECT_EQ(px_quarantine_data_base_sqlite_t::unreadable_id_floor + 1,
              db->insert_quarantine("/q", dir_stat(1, 2)));
    db->commit();
}

}  // namespace
