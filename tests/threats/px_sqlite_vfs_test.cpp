// The files under the databases against other openers: another process's
// shared locks on any byte of them, a writer's lock, and descriptors of the
// same files opened and closed within the daemon.
#include "threats/px_sqlite_vfs.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/ext4_mount.h"
#include "common/loop_device.h"
#include "common/sqlite_shell.h"
#include "common/scratch_dir.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_shm_fault.h"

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
            // Only its own descriptors: one of the test's inherited would
            // keep the locks of its open file description after the test
            // closed it.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != release[0])
                    ::close(fd);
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

// While the daemon writes past a reader's shared lock, no writer of another
// process can take the write lock, also once the reader lets go; and the
// daemon's hold goes with its transaction.
TEST_F(SqliteFiles, AWriteGrantedPastAReadersLockKeepsOtherWritersOut)
{
    px_sqlite_db_t db = open();
    ASSERT_EQ(SQLITE_OK, exec(db, "CREATE TABLE t (v INTEGER);"));
    for (char const* end : {"COMMIT;", "ROLLBACK;"}) {
        SCOPED_TRACE(end);
        auto reader = std::make_unique<lock_holder_t>(std::vector<lock_spec_t>{{shm_file(), shm_locks, 1, F_RDLCK}});
        ASSERT_TRUE(reader->held());
        ASSERT_EQ(SQLITE_OK, exec(db, "BEGIN IMMEDIATE;"));
        ASSERT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (1);"));
        reader.reset();
        EXPECT_FALSE(another_could_lock(shm_file(), shm_locks, 1));
        ASSERT_EQ(SQLITE_OK, exec(db, end));
        EXPECT_TRUE(another_could_lock(shm_file(), shm_locks, 1));
    }
    // A checkpoint likewise holds its slot until it ends.
    EXPECT_EQ(SQLITE_OK, exec(db, "PRAGMA wal_checkpoint(TRUNCATE);"));
    EXPECT_TRUE(another_could_lock(shm_file(), shm_locks + 1, 1));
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

// A write through the mapping of the wal-index that finds no block for its
// page, on a full file system: the write goes on in a private copy of the
// page; the database is then held (writes fail for want of room, no other
// process may write) until there is room, when the page goes back to the
// file and every write the daemon saw succeed is there for other processes.
// Two ways in: another program made the pages holes again (root could)
// before a write; a reader cloned the file (FICLONE, on an XFS with
// reflinks), which shares its blocks, in the midst of a write transaction,
// after the daemon made them its own.
struct no_block_case_t
{
    char const* name;
    char const* type;  // ext4 of 1 KiB blocks, or xfs
    bool in_transaction;  // the damage comes after BEGIN
    void (*damage)(std::string const& shm, std::string const& dir);
    // The connection closes while the database is held, a reader keeping
    // the wal-index, and the next one opens once there is room.
    bool closed_while_held = false;
};

void PrintTo(no_block_case_t const& c, std::ostream* out) { *out << c.name; }

void punch_holes(std::string const& shm, std::string const&)
{
    int const fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 32768));
    ::close(fd);
}

// Only the second half of the first region, its hash slots: the header
// and the page numbers stay as they are in the file.
void punch_hash_slots(std::string const& shm, std::string const&)
{
    int const fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 16384, 16384));
    ::close(fd);
}

void clone_into_a_file_of_its_own(std::string const& shm, std::string const& dir)
{
    int const from = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    int const to = ::open((dir + "/clone").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    ASSERT_EQ(0, ::ioctl(to, FICLONE, from)) << std::strerror(errno);
    ::close(from);
    ::close(to);
    ASSERT_TRUE(has_shared_block(shm));
}

// An XFS with reflinks on a loop device of the test's own (sparse, at the
// smallest size mkfs.xfs takes), mounted on a scratch directory.
class xfs_mount_t
{
public:
    xfs_mount_t() : loop_(false, off_t(320) << 20), dir_("px-xfs")
    {
        if (!loop_.valid()) {
            reason_ = loop_.reason();
            return;
        }
        std::string const mkfs = "mkfs.xfs -q -f -m reflink=1 " + loop_.path() + " >/dev/null 2>&1";
        if (::access("/usr/sbin/mkfs.xfs", X_OK) != 0 || std::system(mkfs.c_str()) != 0) {
            reason_ = "cannot make an XFS (xfsprogs)";
            return;
        }
        if (::mount(loop_.path().c_str(), dir_.path().c_str(), "xfs", 0, nullptr) != 0)
            reason_ = std::string("cannot mount an XFS: ") + std::strerror(errno);
        else
            mounted_ = true;
    }
    ~xfs_mount_t()
    {
        if (mounted_)
            ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    xfs_mount_t(xfs_mount_t const&) = delete;
    xfs_mount_t& operator=(xfs_mount_t const&) = delete;

    bool valid() const { return mounted_; }
    std::string const& reason() const { return reason_; }
    std::string const& path() const { return dir_.path(); }

private:
    loop_device_t loop_;
    scratch_dir_t dir_;
    std::string reason_;
    bool mounted_ = false;
};

class SqliteWalIndexNoBlock : public testing::TestWithParam<no_block_case_t>
{
};

TEST_P(SqliteWalIndexNoBlock, TheWriteGoesOnAndTheDatabaseIsHeldUntilThereIsRoom)
{
    std::unique_ptr<ext4_mount_t> ext4;
    std::unique_ptr<xfs_mount_t> xfs;
    std::string dir;
    if (std::string(GetParam().type) == "xfs") {
        xfs = std::make_unique<xfs_mount_t>();
        if (!xfs->valid())
            GTEST_SKIP() << xfs->reason();
        dir = xfs->path();
    } else {
        ext4 = std::make_unique<ext4_mount_t>(1024);
        if (!ext4->valid())
            GTEST_SKIP() << ext4->reason();
        dir = ext4->path();
    }
    std::string const file = dir + "/t.db";
    std::string const shm = file + "-shm";
    auto db = std::make_unique<px_sqlite_db_t>(file, 4, 1, false, "Test: ");
    auto const exec = [&db](std::unique_ptr<px_sqlite_db_t> const&, char const* sql) {
        return sqlite3_exec(db->handle(), sql, nullptr, nullptr, nullptr);
    };
    ASSERT_EQ(SQLITE_OK, exec(db, "CREATE TABLE t (v INTEGER);"));
    ASSERT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (1);"));
    // Every frame in the database: the next write starts the log again,
    // in blocks it has.
    ASSERT_EQ(SQLITE_OK, exec(db, "PRAGMA wal_checkpoint(PASSIVE);"));
    if (GetParam().in_transaction) {
        // Started again: the next frames go where the log has blocks.
        ASSERT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (0);"));
    }
    unsigned long const faults = px_shm_fault_count();
    if (GetParam().in_transaction) {
        ASSERT_EQ(SQLITE_OK, exec(db, "BEGIN IMMEDIATE;"));
    }
    GetParam().damage(shm, dir);
    std::string const filler = dir + "/filler";
    ASSERT_TRUE(fill(filler));

    int first = exec(db, "INSERT INTO t VALUES (2);");
    if (GetParam().in_transaction && first == SQLITE_OK)
        first = exec(db, "COMMIT;");
    if (first != SQLITE_OK)
        exec(db, "ROLLBACK;");
    EXPECT_TRUE(first == SQLITE_OK || first == SQLITE_FULL) << first;
    ASSERT_GT(px_shm_fault_count(), faults) << "a write through the mapping found no block";
    EXPECT_EQ(SQLITE_FULL, exec(db, "INSERT INTO t VALUES (3);"));
    EXPECT_FALSE(another_could_lock(shm, shm_locks, 1)) << "no other writer while the page is the daemon's alone";

    std::unique_ptr<lock_holder_t> reader;
    if (GetParam().closed_while_held) {
        // A reader keeps the wal-index in use, so that the next opening
        // takes it as it is, and the database (no checkpoint at the close);
        // the daemon's connection closes while held.
        reader = std::make_unique<lock_holder_t>(std::vector<lock_spec_t>{
            {shm, shm_locks + 8, 1, F_RDLCK}, {file, pending_byte + 2, 510, F_RDLCK}});
        ASSERT_TRUE(reader->held());
        db.reset();
    }
    ASSERT_EQ(0, ::unlink(filler.c_str()));
    ::sync();
    if (!db)
        db = std::make_unique<px_sqlite_db_t>(file, 4, 1, false, "Test: ");
    EXPECT_EQ(SQLITE_OK, exec(db, "INSERT INTO t VALUES (4);"));
    EXPECT_TRUE(another_could_lock(shm, shm_locks, 1));
    std::string const before = GetParam().in_transaction ? "0,1" : "1";
    EXPECT_EQ(before + (first == SQLITE_OK ? ",2,4" : ",4") + "\nok\n",
              px_sqlite_shell(file, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v); PRAGMA integrity_check;"));
}

INSTANTIATE_TEST_SUITE_P(Ways, SqliteWalIndexNoBlock,
                         testing::Values(no_block_case_t{"ext4_holes_made_again", "ext4", false, punch_holes},
                                         no_block_case_t{"ext4_hash_slots_made_holes_closed_while_held", "ext4",
                                                         false, punch_hash_slots, true},
                                         no_block_case_t{"xfs_cloned_by_a_reader_in_a_write", "xfs", true,
                                                         clone_into_a_file_of_its_own}),
                         [](testing::TestParamInfo<no_block_case_t> const& info) {
                             return std::string(info.param.name);
                         });

// The last close of a held wal-index, with room again, writes the pages
// back only under every writer's lock, as a writer's lock does: another
// process that held the checkpoint lock since before the fault keeps it
// out. The file's header then stays unusable, and the next opener builds
// the index from the log, every row there.
TEST(SqliteWalIndex, TheLastCloseWritesBackOnlyUnderEveryWritersLock)
{
    ext4_mount_t fs{1024};
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    std::string const file = fs.path() + "/t.db";
    std::string const shm = file + "-shm";
    std::string const filler = fs.path() + "/filler";
    auto db = std::make_unique<px_sqlite_db_t>(file, 4, 1, false, "Test: ");
    auto const exec = [&db](char const* sql) { return sqlite3_exec(db->handle(), sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(SQLITE_OK, exec("CREATE TABLE t (v INTEGER);"));
    ASSERT_EQ(SQLITE_OK, exec("INSERT INTO t VALUES (1);"));
    ASSERT_EQ(SQLITE_OK, exec("PRAGMA wal_checkpoint(PASSIVE);"));
    // A reader keeps the wal-index in use and the database (no checkpoint
    // at the close); another process holds the checkpoint lock.
    lock_holder_t reader({{shm, shm_locks + 8, 1, F_RDLCK}, {file, pending_byte + 2, 510, F_RDLCK}});
    ASSERT_TRUE(reader.held());
    auto checkpointer = std::make_unique<lock_holder_t>(std::vector<lock_spec_t>{{shm, shm_locks + 1, 1, F_WRLCK}});
    ASSERT_TRUE(checkpointer->held());
    punch_hash_slots(shm, "");
    ASSERT_TRUE(fill(filler));
    unsigned long const faults = px_shm_fault_count();
    ASSERT_EQ(SQLITE_OK, exec("INSERT INTO t VALUES (2);"));
    ASSERT_GT(px_shm_fault_count(), faults) << "a write through the mapping found no block";

    ASSERT_EQ(0, ::unlink(filler.c_str()));
    db.reset();
    int const fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    char initialised = 1;
    EXPECT_EQ(1, ::pread(fd, &initialised, 1, 12));
    ::close(fd);
    EXPECT_EQ(0, initialised) << "the close wrote the index back past the other process's lock";

    checkpointer.reset();
    EXPECT_EQ("1,2\nok\n",
              px_sqlite_shell(file, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v); PRAGMA integrity_check;"));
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
