// The files under the databases against other openers: another process's
// shared locks on any byte of them, a writer's lock, and descriptors of the
// same files opened and closed within the daemon.
#include "threats/px_sqlite_vfs.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/ext4_mount.h"
#include "common/scratch_dir.h"
#include "threats/px_sqlite.h"

namespace {

constexpr off_t pending_byte = 0x40000000;
constexpr off_t shm_locks = 120;  // the wal-index's lock bytes, 8 of them, then its "in use" byte

struct lock_spec_t
{
    std::string file;
    off_t start;
    off_t length;
    short type;  // F_RDLCK through a read-only descriptor, F_WRLCK through a read-write one
};

// Another process holding record locks (the kind any reader takes) until
// the object goes. Forked without threads to mind: the child makes only
// system calls.
class lock_holder_t
{
public:
    explicit lock_holder_t(std::vector<lock_spec_t> const& locks)
    {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return;
        std::vector<char const*> names;
        for (auto const& l : locks)
            names.push_back(l.file.c_str());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char answer = 'y';
            for (std::size_t i = 0; i < locks.size(); ++i) {
                int const fd = ::open(names[i], locks[i].type == F_RDLCK ? O_RDONLY : O_RDWR);
                struct flock lock{};
                lock.l_type = locks[i].type;
                lock.l_whence = SEEK_SET;
                lock.l_start = locks[i].start;
                lock.l_len = locks[i].length;
                if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0)
                    answer = 'n';
            }
            if (::write(ready[1], &answer, 1) != 1)
                ::_exit(1);
            while (::read(release[0], &answer, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char answer = 0;
        held_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~lock_holder_t() { release(); }
    lock_holder_t(lock_holder_t const&) = delete;
    lock_holder_t& operator=(lock_holder_t const&) = delete;

    // Whether every lock was taken.
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

    void release()
    {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Whether another process could take a write lock on those bytes now.
bool another_could_lock(std::string const& file, off_t start, off_t length)
{
    lock_holder_t probe({{file, start, length, F_WRLCK}});
    return probe.held();
}

class SqliteFiles : public testing::Test
{
protected:
    std::string db_file() const { return dir.path() + "/t.db"; }
    std::string shm_file() const { return db_file() + "-shm"; }

    px_sqlite_db_t open() { return px_sqlite_db_t(db_file(), 4, 1, false, "Test: "); }

    // An SQLite result code, no busy handler: a lock that is not granted is
    // SQLITE_BUSY at once.
    static int exec(px_sqlite_db_t const& db, std::string const& sql)
    {
        return sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr);
    }

    static std::int64_t count(std::string const& file)
    {
        sqlite3* db = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t;", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                n = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return n;
    }

    scratch_dir_t dir{"sqlite-files"};
};

TEST_F(SqliteFiles, OtherProcessesSharedLocksHoldNoWriteOfTheDaemon)
{
    struct case_t
    {
        char const* name;
        bool before_open;  // taken while the database was closed
        std::vector<std::pair<char const*, std::pair<off_t, off_t>>> locks;  // suffix, (start, length)
    };
    case_t const cases[] = {
        {"the write lock", false, {{"-shm", {shm_locks, 1}}}},
        {"the checkpoint and recovery locks", false, {{"-shm", {shm_locks + 1, 2}}}},
        {"every byte of every file", false,
         {{"-shm", {0, 0}}, {"", {pending_byte, 512}}, {"-wal", {0, 0}}}},
        {"every byte of every file, before the open", true,
         {{"-shm", {0, 0}}, {"", {pending_byte, 512}}, {"-wal", {0, 0}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (char const* suffix : {"", "-wal", "-shm"})
            ::unlink((db_file() + suffix).c_str());
        {
            px_sqlite_db_t db = open();
            ASSERT_EQ(SQLITE_OK, exec(db, "CREATE TABLE t (v INTEGER);"));
            // The files stay as a daemon that was killed leaves them.
            if (c.before_open) {
                ASSERT_EQ(SQLITE_OK, sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
            }
        }
        std::vector<lock_spec_t> locks;
        for (auto const& l : c.locks)
            locks.push_back({db_file() + l.first, l.second.first, l.second.second, F_RDLCK});
        std::unique_ptr<lock_holder_t> holder;
        if (c.before_open)
            holder = std::make_unique<lock_holder_t>(locks);
        px_sqlite_db_t db = open();
        px_sqlite_db_t other = open();
        if (!c.before_open)
            holder = std::make_unique<lock_holder_t>(locks);
        ASSERT_TRUE(holder->held());
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(SQLITE_OK, exec(db, "BEGIN IMMEDIATE;"));
            // The daemon's own connections still exclude each other.
            EXPECT_EQ(SQLITE_BUSY, exec(other, "BEGIN IMMEDIATE;"));
            ASSERT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (1);"));
            ASSERT_EQ(SQLITE_OK, exec(db, "COMMIT;"));
        }
        EXPECT_EQ(SQLITE_OK, exec(db, "PRAGMA wal_checkpoint(PASSIVE);"));
        EXPECT_EQ(SQLITE_OK, exec(other, "INSERT INTO t VALUES (2);"));
        // A reader sees every record while the locks are still held.
        EXPECT_EQ(4, count(db_file()));
        holder->release();
        EXPECT_EQ(4, count(db_file()));
    }
}

TEST_F(SqliteFiles, AWritersLockIsWaitedForAndItsHolderIsNamed)
{
    px_sqlite_db_t db = open();
    ASSERT_EQ(SQLITE_OK, exec(db, "CREATE TABLE t (v INTEGER);"));
    px_sqlite_forget_lock_holder();
    lock_holder_t writer({{shm_file(), shm_locks, 1, F_WRLCK}});
    ASSERT_TRUE(writer.held());
    EXPECT_EQ(SQLITE_BUSY, exec(db, "BEGIN IMMEDIATE;"));
    EXPECT_EQ("process " + std::to_string(writer.pid()) + " holds the write lock of " + shm_file(),
              px_sqlite_lock_holder());
    writer.release();
    EXPECT_EQ(SQLITE_OK, exec(db, "BEGIN IMMEDIATE;"));
    EXPECT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (1);"));
    EXPECT_EQ(SQLITE_OK, exec(db, "COMMIT;"));
    EXPECT_EQ(1, count(db_file()));
}

// The holder named is another process's, never a lock of the daemon's own
// connections, and a writer's before a reader's.
TEST_F(SqliteFiles, TheHolderNamedIsAnotherProcesssAWritersBeforeAReaders)
{
    struct holders_case_t
    {
        char const* name;
        bool own_reader;      // another connection of the process reads
        bool foreign_reader;  // another process holds a shared lock first
    };
    holders_case_t const cases[] = {{"the daemon's own reader and a writer", true, false},
                                    {"another reader and a writer", false, true}};
    for (auto const& c : cases) {
        ::unlink(db_file().c_str());
        px_sqlite_db_t const writing(db_file(), 0, 1, false, "Test: ");
        ASSERT_EQ(SQLITE_OK, exec(writing, "CREATE TABLE t (v INTEGER);")) << c.name;
        std::unique_ptr<px_sqlite_db_t> reading;
        if (c.own_reader) {
            reading = std::make_unique<px_sqlite_db_t>(db_file(), 0, 1, false, "Test: ");
            ASSERT_EQ(SQLITE_OK, exec(*reading, "BEGIN; SELECT count(*) FROM t;")) << c.name;
        }
        std::unique_ptr<lock_holder_t> reader;
        if (c.foreign_reader)
            reader = std::make_unique<lock_holder_t>(std::vector<lock_spec_t>{{db_file(), pending_byte + 2, 510, F_RDLCK}});
        lock_holder_t writer({{db_file(), pending_byte + 1, 1, F_WRLCK}});
        ASSERT_TRUE(writer.held()) << c.name;
        px_sqlite_forget_lock_holder();
        EXPECT_EQ(SQLITE_BUSY, exec(writing, "BEGIN IMMEDIATE;")) << c.name;
        EXPECT_EQ("process " + std::to_string(writer.pid()) + " holds a lock of " + db_file(),
                  px_sqlite_lock_holder())
            << c.name;
        if (reading)
            exec(*reading, "COMMIT;");
    }
}

TEST_F(SqliteFiles, ADescriptorOfTheFilesClosedElsewhereLeavesTheLocksHeld)
{
    px_sqlite_db_t db = open();
    ASSERT_EQ(SQLITE_OK, exec(db, "CREATE TABLE t (v INTEGER);"));
    ASSERT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (1);"));
    // What the connection holds between its transactions: a shared lock on
    // the database and on the wal-index's "in use" byte.
    ASSERT_FALSE(another_could_lock(db_file(), pending_byte + 2, 510));
    ASSERT_FALSE(another_could_lock(shm_file(), shm_locks + 8, 1));
    // A scan or a digest of the directory opens and closes each file.
    for (char const* suffix : {"", "-wal", "-shm"}) {
        int const fd = ::open((db_file() + suffix).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << suffix;
        ::close(fd);
    }
    EXPECT_FALSE(another_could_lock(db_file(), pending_byte + 2, 510));
    EXPECT_FALSE(another_could_lock(shm_file(), shm_locks + 8, 1));
    EXPECT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (2);"));
    EXPECT_EQ(2, count(db_file()));
}

TEST_F(SqliteFiles, ANewFileIsTheDaemonsAloneUntilItIsInItsJournalModeThenReadableByAll)
{
    {
        px_sqlite_db_t db = open();
        ASSERT_EQ(SQLITE_OK, exec(db, "CREATE TABLE t (v INTEGER);"));
        for (char const* suffix : {"", "-wal", "-shm"}) {
            struct stat st;
            ASSERT_EQ(0, ::stat((db_file() + suffix).c_str(), &st)) << suffix;
            EXPECT_EQ(0644u, st.st_mode & 07777) << suffix;
        }
    }
    // An existing file keeps the mode it has.
    ASSERT_EQ(0, ::chmod(db_file().c_str(), 0640));
    px_sqlite_db_t db = open();
    struct stat st;
    ASSERT_EQ(0, ::stat(db_file().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// Whether every byte of the file up to its size has its block: no hole.
bool fully_allocated(std::string const& file)
{
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    bool const allocated = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0 &&
                           ::lseek(fd, 0, SEEK_HOLE) == st.st_size;
    if (fd >= 0)
        ::close(fd);
    return allocated;
}

// Whether a block of the file is shared with another file (a snapshot).
bool has_shared_block(std::string const& file)
{
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    alignas(struct fiemap) char buffer[sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent)] = {};
    auto* const map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 64;
    bool shared = false;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_FIEMAP, map) == 0)
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
            shared = shared || (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED);
    if (fd >= 0)
        ::close(fd);
    return shared;
}

// Writes `path` until the file system has no block left.
bool fill(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(65536, 'f');
    int error = 0;
    while (fd >= 0 && error == 0)
        if (::write(fd, block.data(), block.size()) < 0)
            error = errno;
    // What a write of less than a block still finds.
    while (fd >= 0 && ::write(fd, block.data(), 512) > 0) {
    }
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return error == ENOSPC;
}

// A file system with blocks smaller than a page, full, and a wal-index left
// sparse by a killed process that a reader keeps in use (so it is not made
// anew): a write through the mapping into a hole would be a SIGBUS. The
// opening fails with the full disk instead, and works once there is room.
TEST(SqliteWalIndex, EveryBlockIsAllocatedBeforeTheMappingWritesIt)
{
    ext4_mount_t fs(1024);
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    std::string const file = fs.path() + "/t.db";
    {
        px_sqlite_db_t db(file, 4, 1, false, "Test: ");
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.handle(), "CREATE TABLE t (v INTEGER);", nullptr, nullptr, nullptr));
        EXPECT_TRUE(fully_allocated(file + "-shm"));
        ASSERT_EQ(SQLITE_OK, sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
    }
    ASSERT_EQ(0, ::truncate((file + "-shm").c_str(), 0));
    ASSERT_EQ(0, ::truncate((file + "-shm").c_str(), 32768));
    ASSERT_FALSE(fully_allocated(file + "-shm"));
    lock_holder_t reader({{file + "-shm", shm_locks + 8, 1, F_RDLCK}});
    ASSERT_TRUE(reader.held());
    std::string const filler = fs.path() + "/filler";
    ASSERT_TRUE(fill(filler));
    try {
        px_sqlite_db_t db(file, 4, 1, false, "Test: ");
        ADD_FAILURE() << "opened on a full file system";
    } catch (px_db_error_t const& e) {
        EXPECT_EQ(boost::system::errc::no_space_on_device, e.code()) << e.what();
    }
    ASSERT_EQ(0, ::unlink(filler.c_str()));
    px_sqlite_db_t db(file, 4, 1, false, "Test: ");
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db.handle(), "INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr));
    EXPECT_TRUE(fully_allocated(file + "-shm"));
}

// After a snapshot of the subvolume, the wal-index's blocks are shared with
// it; a write through the mapping would need a new block. The daemon's next
// write makes them the file's own first, through the descriptor.
TEST(SqliteWalIndex, BlocksASnapshotSharesAreMadeTheFilesOwnBeforeAWrite)
{
    btrfs_mount_t fs;
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    std::string const volume = fs.make_subvolume("data");
    if (volume.empty())
        GTEST_SKIP() << fs.reason();
    std::string const file = volume + "/t.db";
    px_sqlite_db_t db(file, 4, 1, false, "Test: ");
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db.handle(), "CREATE TABLE t (v INTEGER);", nullptr, nullptr, nullptr));
    ::sync();
    int const source = ::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int const top = ::open(fs.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    btrfs_ioctl_vol_args args{};
    args.fd = source;
    std::strncpy(args.name, "snap", sizeof args.name - 1);
    bool const snapped = ::ioctl(top, BTRFS_IOC_SNAP_CREATE, &args) == 0;
    ::close(source);
    ::close(top);
    if (!snapped)
        GTEST_SKIP() << "cannot snapshot a subvolume: " << std::strerror(errno);
    ASSERT_TRUE(has_shared_block(file + "-shm"));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db.handle(), "INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr));
    EXPECT_FALSE(has_shared_block(file + "-shm"));
}

}  // namespace
