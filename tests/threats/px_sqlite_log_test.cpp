// The write-ahead log against a reader that keeps its read marks: how long
// the marks are respected, the log cut back once checkpointed, and the room
// of the database file kept before the log takes it.
#include "threats/px_sqlite_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/reader_locks.h"
#include "common/tmpfs_mount.h"
#include "threats/px_sqlite.h"

namespace {

using pin_clock = px_read_mark_pins_t::clock_t;
using std::chrono::seconds;

// One refusal of a mark, `at` seconds from the start, with the log at
// `log_mib`, and whether it is taken all the same.
struct refusal_t
{
    int slot;
    int at;
    int log_mib;
    bool passes;
};

struct pins_case_t
{
    char const* name;
    std::vector<refusal_t> refusals;
    // Slots granted for real after the refusal of that index (-1: none).
    int granted_after = -1;
    int granted_slot = -1;
};

TEST(SqliteReadMarkPins, AMarkIsRespectedForTheWaitLimitOrUntilTheLogReachesItsBound)
{
    auto const limit = seconds(10);
    std::int64_t const bound = 32;  // MiB, as the cases count
    pins_case_t const cases[] = {
        {"within the limit", {{3, 0, 1, false}, {3, 9, 1, false}}},
        {"past the limit from the first refusal", {{3, 0, 1, false}, {3, 5, 1, false}, {3, 10, 1, true}}},
        {"taken until it is granted for real", {{3, 0, 1, false}, {3, 10, 1, true}, {3, 11, 1, true}}},
        {"the log at its bound", {{4, 0, 1, false}, {4, 1, 32, true}}},
        {"each mark its own clock", {{3, 0, 1, false}, {4, 9, 1, false}, {3, 10, 1, true}, {4, 11, 1, false}}},
        // Nothing asked for the mark for longer than the limit: it may have
        // been let go and taken again since.
        {"a pin not seen for the limit starts again", {{3, 0, 1, false}, {3, 11, 1, false}, {3, 20, 1, false}}},
        {"granted for real: over", {{3, 0, 1, false}, {3, 9, 1, false}, {3, 12, 1, false}}, 1, 3},
    };
    for (auto const& c : cases) {
        px_read_mark_pins_t pins;
        auto const start = pin_clock::now();
        for (std::size_t i = 0; i < c.refusals.size(); ++i) {
            auto const& r = c.refusals[i];
            EXPECT_EQ(r.passes, pins.may_pass(r.slot, start + seconds(r.at), std::int64_t(r.log_mib) << 20, limit,
                                              bound << 20))
                << c.name << ", refusal " << i;
            if (static_cast<int>(i) == c.granted_after)
                pins.granted(c.granted_slot);
        }
    }
}

// One Warning while marks are taken from their readers, however many.
TEST(SqliteReadMarkPins, MarksTakenFromTheirReadersAreSaidOnceUntilEveryOneIsGrantedAgain)
{
    px_read_mark_pins_t pins;
    auto const start = pin_clock::now();
    EXPECT_FALSE(pins.may_pass(5, start, 0, seconds(1)));
    EXPECT_FALSE(pins.may_pass(6, start, 0, seconds(1)));
    EXPECT_FALSE(pins.to_say()) << "not passed yet";
    EXPECT_TRUE(pins.may_pass(5, start + seconds(1), 0, seconds(1)));
    EXPECT_TRUE(pins.may_pass(6, start + seconds(1), 0, seconds(1)));
    EXPECT_TRUE(pins.to_say());
    EXPECT_FALSE(pins.to_say());
    pins.granted(5);
    EXPECT_TRUE(pins.may_pass(6, start + seconds(2), 0, seconds(1)));
    EXPECT_FALSE(pins.to_say()) << "mark 6 is still taken";
    pins.granted(6);
    EXPECT_FALSE(pins.may_pass(5, start + seconds(3), 0, seconds(1)));
    EXPECT_TRUE(pins.may_pass(5, start + seconds(4), 0, seconds(1)));
    EXPECT_TRUE(pins.to_say()) << "a new pin is said again";
}

// ---------------------------------------------------------------------------
// Real files

// Whether `size` bytes from the start of `file` have their blocks.
bool has_room_for(std::string const& file, std::int64_t size)
{
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 && std::int64_t(st.st_blocks) * 512 >= size;
}

std::int64_t bytes_of(std::string const& file)
{
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

// Writes `path` until the file system is full.
void fill_up(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(65536, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

TEST(SqliteRoom, ThePageOfAFrameHasItsRoomInTheDatabaseFileOrTheFileSystemIsFull)
{
    tmpfs_mount_t fs("size=4m");
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    std::string const db = fs.path() + "/t.db";
    ASSERT_EQ(0, ::close(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
    px_sqlite_room_t room(db);
    EXPECT_EQ(SQLITE_OK, room.keep(64, 4096));
    EXPECT_TRUE(has_room_for(db, 64 * 4096));
    EXPECT_EQ(0, bytes_of(db)) << "room beyond the end; the size is the database's";

    ASSERT_NO_FATAL_FAILURE(fill_up(fs.path() + "/filler"));
    EXPECT_EQ(SQLITE_OK, room.keep(64, 4096)) << "kept already";
    EXPECT_EQ(SQLITE_FULL, room.keep(4096, 4096));
    ASSERT_EQ(0, ::unlink((fs.path() + "/filler").c_str()));
    EXPECT_EQ(SQLITE_OK, room.keep(512, 4096));
    EXPECT_TRUE(has_room_for(db, 512 * 4096));
}

// A stand-in of fallocate(2) that fails with the errno values queued, one a
// call, then allocates for real; it counts its calls.
std::vector<int> allocate_errors;
int allocate_calls = 0;

int scripted_allocate(int fd, int mode, off_t offset, off_t length)
{
    ++allocate_calls;
    if (!allocate_errors.empty()) {
        errno = allocate_errors.front();
        allocate_errors.erase(allocate_errors.begin());
        return -1;
    }
    return ::fallocate(fd, mode, offset, length);
}

// An allocation that fails for another reason than a full file system
// leaves room keeping on: interrupted, it is asked again at once; failed
// otherwise, at the next page that needs room. Only a file system that
// allocates nothing ahead is not asked again.
TEST(SqliteRoom, AnAllocationThatFailsForAnotherReasonIsAskedAgain)
{
    struct room_case_t
    {
        char const* name;
        std::vector<int> errors;
        bool first_kept;   // the room of the first page is there after it
        bool second_kept;  // that of the next page, past the first's step
        int calls;         // of the allocation for both pages
    };
    room_case_t const cases[] = {
        {"interrupted", {EINTR, EINTR}, true, true, 4},
        {"an I/O error once", {EIO}, false, true, 2},
        {"no room ahead, then an I/O error", {ENOSPC, EIO}, false, true, 3},
        {"nothing is allocated ahead here", {EOPNOTSUPP}, false, false, 1},
    };
    tmpfs_mount_t fs("size=8m");
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    std::string const db = fs.path() + "/t.db";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(db.c_str());
        ASSERT_EQ(0, ::close(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
        allocate_errors = c.errors;
        allocate_calls = 0;
        px_sqlite_room_t room(db, scripted_allocate);
        EXPECT_EQ(SQLITE_OK, room.keep(64, 4096));
        EXPECT_EQ(c.first_kept, has_room_for(db, 64 * 4096));
        EXPECT_EQ(SQLITE_OK, room.keep(512, 4096));
        EXPECT_EQ(c.second_kept, has_room_for(db, 512 * 4096));
        EXPECT_EQ(c.calls, allocate_calls);
    }
}

// The log's header, then frame headers, as SQLite writes them into the log:
// the page number at 0, the database's size after a commit at 4.
void put_big_endian_32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A frame header for `page`, a commit's when `commit` is not 0.
int write_frame(px_sqlite_room_t& room, int index, std::uint32_t page, std::uint32_t commit)
{
    unsigned char header[24] = {};
    put_big_endian_32(header, page);
    put_big_endian_32(header + 4, commit);
    return room.before_write(nullptr, header, sizeof header, 32 + std::int64_t(index) * (24 + 4096));
}

// Another opener's checkpoint cuts the database file to its size, which
// frees the room kept beyond it: the daemon's next transaction keeps it
// again.
TEST(SqliteRoom, RoomAnotherOpenerFreedIsKeptAgainAtTheNextTransaction)
{
    tmpfs_mount_t fs("size=4m");
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    std::string const db = fs.path() + "/t.db";
    ASSERT_EQ(0, ::close(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
    px_sqlite_room_t room(db);
    unsigned char log_header[32] = {};
    put_big_endian_32(log_header + 8, 4096);
    ASSERT_EQ(SQLITE_OK, room.before_write(nullptr, log_header, sizeof log_header, 0));
    ASSERT_EQ(SQLITE_OK, write_frame(room, 0, 64, 64));
    ASSERT_TRUE(has_room_for(db, 64 * 4096));

    int const other = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, ::ftruncate(other, 0)) << "the same size";
    ::close(other);
    ASSERT_FALSE(has_room_for(db, 64 * 4096)) << "the cut freed the room";

    EXPECT_EQ(SQLITE_OK, write_frame(room, 1, 64, 0));
    EXPECT_TRUE(has_room_for(db, 64 * 4096));
    EXPECT_EQ(SQLITE_OK, write_frame(room, 2, 64, 64));
}

// A database on a tmpfs of its own that a user who reads it (shared locks
// on every byte, its read marks among them) can reach.
class SqliteLog : public testing::Test
{
protected:
    explicit SqliteLog(std::string const& size = "size=64m") : fs(size + ",mode=0755") {}

    void SetUp() override
    {
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        db = std::make_unique<px_sqlite_db_t>(file(), 4, 1, false, "Test: ");
        exec("CREATE TABLE t (k INTEGER, v BLOB);");
        reader = std::make_unique<reader_locks_t>(fs.path());
        for (char const* suffix : {"", "-wal", "-shm"})
            ASSERT_TRUE(reader->holds("t.db" + std::string(suffix))) << suffix;
    }

    std::string file() const { return fs.path() + "/t.db"; }
    std::string wal() const { return file() + "-wal"; }

    int exec(std::string const& sql) { return sqlite3_exec(db->handle(), sql.c_str(), nullptr, nullptr, nullptr); }

    // One transaction of `rows` new rows of 64 KiB; with `replacing`, in
    // place of those there were, so that the file stays as large.
    int insert(int rows, bool replacing = false)
    {
        return exec(std::string("BEGIN;") + (replacing ? "DELETE FROM t;" : "") +
                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                    std::to_string(rows) + ") INSERT INTO t SELECT x, randomblob(65536) FROM n; COMMIT;");
    }

    tmpfs_mount_t fs;
    std::unique_ptr<px_sqlite_db_t> db;
    std::unique_ptr<reader_locks_t> reader;
};

TEST_F(SqliteLog, AReadersMarksKeepTheLogOnlyUntilItsBoundThenItIsCheckpointedAndCutBack)
{
    scoped_log_capture_t capture;
    std::int64_t const transaction = 17 << 20;  // a transaction's frames and more
    // Held within the bound: nothing is checkpointed, the log grows.
    while (bytes_of(wal()) < px_sqlite_log_bound_bytes / 2)
        ASSERT_EQ(SQLITE_OK, insert(16, true));
    EXPECT_TRUE(capture.log().texts(NB_LOG_WARNING).empty());
    // Past it the log is checkpointed and begun again, the marks still held.
    std::int64_t largest = 0;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(SQLITE_OK, insert(16, true));
        largest = std::max(largest, bytes_of(wal()));
    }
    EXPECT_LE(largest, px_sqlite_log_bound_bytes + transaction);
    EXPECT_EQ(std::vector<std::string>{"Database log: process " + std::to_string(reader->pid()) +
                                       " holds a shared hold on a read mark of " + file() +
                                       "-shm for longer than the wait limit, or while the log reached its bound: the "
                                       "log is checkpointed past it (that reader may read an inconsistent snapshot)"},
              capture.log().texts(NB_LOG_WARNING));
    EXPECT_EQ(0, ::kill(reader->pid(), 0)) << "the reader held its marks throughout";
    // Once it lets go, the log is checkpointed as usual and cut back.
    reader->release();
    for (int i = 0; i < 16 && bytes_of(wal()) > px_sqlite_log_kept_bytes + transaction; ++i)
        ASSERT_EQ(SQLITE_OK, insert(16, true));
    EXPECT_LE(bytes_of(wal()), px_sqlite_log_kept_bytes + transaction);
}

class SqliteFullLog : public SqliteLog
{
protected:
    SqliteFullLog() : SqliteLog("size=8m") {}
};

// The log kept by the reader fills the file system: the checkpoint once the
// reader lets go needs no block that is not there.
TEST_F(SqliteFullLog, ALogThatFilledTheFileSystemIsCheckpointedOnceTheReaderLetsGo)
{
    int rc;
    int transactions = 0;
    while ((rc = insert(2)) == SQLITE_OK)
        ++transactions;
    ASSERT_EQ(SQLITE_FULL, rc) << sqlite3_errmsg(db->handle());
    exec("ROLLBACK;");
    ASSERT_GT(transactions, 8);
    reader->release();
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db->handle(), "PRAGMA wal_checkpoint;", -1, &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt)) << sqlite3_errmsg(db->handle());
    EXPECT_EQ(0, sqlite3_column_int(stmt, 0)) << "not busy";
    EXPECT_EQ(sqlite3_column_int(stmt, 1), sqlite3_column_int(stmt, 2)) << "every frame checkpointed";
    sqlite3_finalize(stmt);
    // The full file system takes changes of the pages there are.
    EXPECT_EQ(SQLITE_OK, exec("UPDATE t SET k = -k;")) << sqlite3_errmsg(db->handle());
    sqlite3* reading = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file().c_str(), &reading, SQLITE_OPEN_READONLY, nullptr));
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(reading, "SELECT count(*) FROM t;", -1, &stmt, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(stmt));
    EXPECT_EQ(2 * transactions, sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(reading);
}

}  // namespace
