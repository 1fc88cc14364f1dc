// Writes of the wal-index that find no block, as the daemon's process meets
// them: a writer of the test's own (a child process that the test can kill
// at any point) on a full ext4 of 1 KiB blocks, whose -shm pages were made
// holes to stand in for the page a write finds no block for; a user's
// reader keeping the database open read-only throughout, so that a next
// opener is never the first and takes the wal-index as the file holds it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ext4_mount.h"
#include "common/sqlite_shell.h"
#include "common/user_sqlite_reader.h"
#include "threats/px_sqlite.h"
#include "threats/px_sqlite_shm_fault.h"

// Named: the unity build puts this file's names beside other tests' own.
namespace shm_fault {

// The wal-index's pages that stand in for the faulting one: the header's
// page but its first block (the header itself stays as the file has it),
// or the pages of the first region's hash slots and beyond.
struct punched_t
{
    off_t start;
    off_t length;
};
punched_t const header_page{1024, 3072};
punched_t const hash_pages{4096, 28672};

testing::AssertionResult punch(std::string const& shm, punched_t where)
{
    int const fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
    bool const punched =
        fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, where.start, where.length) == 0;
    int const error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!punched)
        return testing::AssertionFailure() << "punching " << shm << ": " << std::strerror(error);
    return testing::AssertionSuccess();
}

// Writes `path` until the file system has no block left.
testing::AssertionResult fill(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(65536, 'f');
    int error = 0;
    while (fd >= 0 && error == 0)
        if (::write(fd, block.data(), block.size()) < 0)
            error = errno;
    while (fd >= 0 && ::write(fd, block.data(), 512) > 0) {
    }
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    if (error != ENOSPC)
        return testing::AssertionFailure() << "filling " << path << ": " << std::strerror(error);
    return testing::AssertionSuccess();
}

// In a child: no descriptor of the test's but `a` and `b` (another
// child's pipe kept open here would never see its end).
void close_all_but(int a, int b)
{
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != a && fd != b)
            ::close(fd);
}

// A child process that runs statements on its connection through the
// file layer (px_sqlite_db_t) when told, one at a time, answering each with
// its result code and the pages made private so far; it ends when the
// object goes (closing its connection) or by kill().
class writer_t
{
public:
    explicit writer_t(std::string const& file)
    {
        int to[2];
        int from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0)
            return;
        pid_t const parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            close_all_but(to[0], from[1]);
            serve(file, to[0], from[1]);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    ~writer_t()
    {
        if (to_ >= 0)
            ::close(to_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        if (from_ >= 0)
            ::close(from_);
    }
    writer_t(writer_t const&) = delete;
    writer_t& operator=(writer_t const&) = delete;

    // The result code of `sql`; -1 when the child did not answer.
    int run(std::string const& sql)
    {
        std::string const line = sql + "\n";
        if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return -1;
        std::string answer;
        char c = 0;
        while (::read(from_, &c, 1) == 1 && c != '\n')
            answer += c;
        int rc = -1;
        if (std::sscanf(answer.c_str(), "%d %lu", &rc, &faults_) != 2)
            return -1;
        return rc;
    }
    unsigned long faults() const { return faults_; }

    void kill()
    {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    [[noreturn]] static void serve(std::string const& file, int in, int out)
    {
        int rc = 0;
        {
            px_sqlite_db_t db(file, 4, 1, false, "Test: ");
            FILE* const lines = ::fdopen(in, "r");
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, lines) != nullptr) {
                rc = sqlite3_exec(db.handle(), buffer, nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK && !sqlite3_get_autocommit(db.handle()))
                    sqlite3_exec(db.handle(), "ROLLBACK;", nullptr, nullptr, nullptr);
                std::string const answer = std::to_string(rc) + " " + std::to_string(px_shm_fault_count()) + "\n";
                if (::write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                    break;
            }
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    unsigned long faults_ = 0;
};

ino_t inode_of(std::string const& file)
{
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The values of t in order, then the integrity check, as root's sqlite3
// sees them.
std::string rows(std::string const& file)
{
    return px_sqlite_shell(file, "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v); PRAGMA integrity_check;");
}

// The database on a fresh ext4, its log checkpointed (the pages to be
// punched then hold nothing a reader needs), a user's reader on it.
class HeldIndex
{
protected:
    bool set_up()
    {
        if (!fs.valid())
            return false;
        ::chmod(fs.path().c_str(), 0755);
        writer = std::make_unique<writer_t>(file);
        EXPECT_EQ(SQLITE_OK, writer->run("CREATE TABLE t (v INTEGER);"));
        EXPECT_EQ(SQLITE_OK, writer->run("INSERT INTO t VALUES (1);"));
        EXPECT_EQ(SQLITE_OK, writer->run("PRAGMA wal_checkpoint(PASSIVE);"));
        inode = inode_of(file);
        reader = std::make_unique<user_sqlite_reader_t>(file, "SELECT COUNT(*) FROM t;");
        EXPECT_TRUE(reader->ready()) << "the user's reader opened the database";
        return true;
    }

    ext4_mount_t fs{1024};
    std::string const file = fs.path() + "/t.db";
    std::string const shm = file + "-shm";
    std::string const filler = fs.path() + "/filler";
    std::unique_ptr<writer_t> writer;
    std::unique_ptr<user_sqlite_reader_t> reader;
    ino_t inode = 0;
};

// Where the fault falls and when the writer is killed: right after the
// commit that faulted, or after more statements tried while held. Every
// commit answered done is there for the next opener, which is not the
// first (the user's reader keeps the wal-index), in the same file.
struct kill_case_t
{
    char const* name;
    punched_t punched;
    bool more_while_held;
};

void PrintTo(kill_case_t const& c, std::ostream* out) { *out << c.name; }

class SqliteHeldIndexKilled : public HeldIndex, public testing::TestWithParam<kill_case_t>
{
};

TEST_P(SqliteHeldIndexKilled, EveryCommitAnsweredDoneIsThereForTheNextOpener)
{
    if (!set_up())
        GTEST_SKIP() << fs.reason();
    ASSERT_TRUE(punch(shm, GetParam().punched));
    ASSERT_TRUE(fill(filler));
    unsigned long const faults = writer->faults();
    ASSERT_EQ(SQLITE_OK, writer->run("INSERT INTO t VALUES (2);"));
    ASSERT_GT(writer->faults(), faults) << "a write through the mapping found no block";
    std::string expected = "1,2";
    if (GetParam().more_while_held) {
        for (int v = 3; v <= 5; ++v) {
            int const rc = writer->run("INSERT INTO t VALUES (" + std::to_string(v) + ");");
            EXPECT_TRUE(rc == SQLITE_OK || rc == SQLITE_FULL) << rc;
            if (rc == SQLITE_OK)
                expected += "," + std::to_string(v);
        }
    }
    writer->kill();
    ASSERT_EQ(0, ::unlink(filler.c_str()));

    writer = std::make_unique<writer_t>(file);
    EXPECT_EQ(SQLITE_OK, writer->run("INSERT INTO t VALUES (9);"));
    EXPECT_EQ(expected + ",9\nok\n", rows(file)) << "with the user's reader";
    writer.reset();
    reader.reset();
    EXPECT_EQ(expected + ",9\nok\n", rows(file));
    EXPECT_EQ(inode, inode_of(file));
}

INSTANTIATE_TEST_SUITE_P(Faults, SqliteHeldIndexKilled,
                         testing::Values(kill_case_t{"header_page_killed_after_the_commit", header_page, false},
                                         kill_case_t{"header_page_killed_after_more_while_held", header_page, true},
                                         kill_case_t{"hash_page_killed_after_the_commit", hash_pages, false},
                                         kill_case_t{"hash_page_killed_after_more_while_held", hash_pages, true}),
                         [](testing::TestParamInfo<kill_case_t> const& info) { return std::string(info.param.name); });

// What the writer held when the write found no block: a read mark (a read
// that marks the frame it reads up to), the write lock (a commit) or the
// checkpoint lock (a checkpoint). While held, root's sqlite3 is kept out
// (its checkpoint and commit refused), with room back too; once the writer wrote
// again, root commits, checkpoints and restarts the log, the writer writes
// once more, and every row of both is there after the writer closed or
// was killed.
enum class slot_t
{
    read_mark,
    write,
    checkpoint,
};

struct slot_case_t
{
    char const* name;
    slot_t slot;
    bool killed;
};

void PrintTo(slot_case_t const& c, std::ostream* out) { *out << c.name; }

class SqliteHeldIndexSlots : public HeldIndex, public testing::TestWithParam<slot_case_t>
{
};

TEST_P(SqliteHeldIndexSlots, NoOtherWriterGetsInWhileHeldAndBothWritersRowsStay)
{
    if (!set_up())
        GTEST_SKIP() << fs.reason();
    slot_t const slot = GetParam().slot;
    std::string expected = "1";
    if (slot != slot_t::write) {
        // The log started again: frames that no read mark names yet.
        ASSERT_EQ(SQLITE_OK, writer->run("INSERT INTO t VALUES (2);"));
        expected += ",2";
    }
    ASSERT_TRUE(punch(shm, slot == slot_t::write ? hash_pages : header_page));
    ASSERT_TRUE(fill(filler));
    unsigned long const faults = writer->faults();
    char const* const faulting = slot == slot_t::read_mark ? "SELECT COUNT(*) FROM t;"
                                 : slot == slot_t::write   ? "INSERT INTO t VALUES (3);"
                                                           : "PRAGMA wal_checkpoint(PASSIVE);";
    int const rc = writer->run(faulting);
    ASSERT_GT(writer->faults(), faults) << "a write through the mapping found no block";
    if (slot == slot_t::write) {
        ASSERT_EQ(SQLITE_OK, rc);
        expected += ",3";
    }
    EXPECT_EQ(SQLITE_FULL, writer->run("INSERT INTO t VALUES (4);"));

    // Root's checkpoint and commit, with room back: refused while held (a
    // checkpoint kept out says "1|" before the commit's refusal).
    ASSERT_EQ(0, ::unlink(filler.c_str()));
    std::string const refused =
        px_sqlite_shell(file, "PRAGMA wal_checkpoint(PASSIVE); INSERT INTO t VALUES (100);", 100);
    EXPECT_NE(std::string::npos, refused.find("ERR:")) << "root's commit while held: " << refused;
    EXPECT_NE(0u, refused.find("0|")) << "root's checkpoint while held: " << refused;

    ASSERT_EQ(SQLITE_OK, writer->run("INSERT INTO t VALUES (5);"));
    std::string const root = px_sqlite_shell(file, "INSERT INTO t VALUES (102); PRAGMA wal_checkpoint(PASSIVE);"
                                                   " PRAGMA wal_checkpoint(RESTART); INSERT INTO t VALUES (103);");
    EXPECT_EQ(std::string::npos, root.find("ERR:")) << root;
    EXPECT_EQ(std::string::npos, root.find("\n1|")) << "a checkpoint kept out: " << root;
    ASSERT_EQ(SQLITE_OK, writer->run("INSERT INTO t VALUES (6);"));
    expected += ",5,6,102,103";
    if (GetParam().killed)
        writer->kill();
    else
        writer.reset();

    EXPECT_EQ(expected + "\nok\n", rows(file)) << "with the user's reader";
    writer = std::make_unique<writer_t>(file);
    EXPECT_EQ(SQLITE_OK, writer->run("INSERT INTO t VALUES (200);"));
    writer.reset();
    reader.reset();
    EXPECT_EQ(expected + ",200\nok\n", rows(file));
    EXPECT_EQ(inode, inode_of(file));
}

INSTANTIATE_TEST_SUITE_P(Slots, SqliteHeldIndexSlots,
                         testing::Values(slot_case_t{"read_mark_closed", slot_t::read_mark, false},
                                         slot_case_t{"read_mark_killed", slot_t::read_mark, true},
                                         slot_case_t{"write_closed", slot_t::write, false},
                                         slot_case_t{"write_killed", slot_t::write, true},
                                         slot_case_t{"checkpoint_closed", slot_t::checkpoint, false},
                                         slot_case_t{"checkpoint_killed", slot_t::checkpoint, true}),
                         [](testing::TestParamInfo<slot_case_t> const& info) { return std::string(info.param.name); });

// Two threads of one process fault at once on the header's page of a
// mapped wal-index: one through its write of a hash page (a commit: its hash
// entry, then its header), whose handler then takes the header's page too
// and is held by the test right after claiming it; the other writing a read
// mark there meanwhile. One copy of the page is made, both writes stay in
// it and reach the file at the write-back, the handler is still the
// process's, and a later fault is survived.
namespace race {

std::atomic<int> watched_fd{-1};
std::atomic<bool> holding{false};
std::atomic<bool> released{false};
std::atomic<bool> waiting{false};

// Holds the first thread that claims the header's page until released;
// notes a thread that waits for it. Runs in the handler: atomics and poll.
void hold_the_header_page(px_shm_fault_step_t step, int fd, off_t offset)
{
    if (fd != watched_fd.load() || offset != 0)
        return;
    if (step == px_shm_fault_step_t::waits) {
        waiting.store(true);
        return;
    }
    if (holding.exchange(true))
        return;
    while (!released.load())
        ::poll(nullptr, 0, 1);
}

template <class F>
bool within_20s(F done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        ::poll(nullptr, 0, 10);
    return done();
}

char byte_at(int fd, off_t at)
{
    char c = 0;
    return ::pread(fd, &c, 1, at) == 1 ? c : char(-1);
}

}  // namespace race

TEST(SqliteFaultRace, OneCopyOfAPageTwoThreadsFaultOnKeepsBothWritesAndTheHandler)
{
    ext4_mount_t fs{1024};
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    std::string const shm = fs.path() + "/t.db-shm";
    std::string const filler = fs.path() + "/filler";
    constexpr off_t size = 32768;
    constexpr off_t hash_entry = 4096 + 8;
    constexpr off_t header_field = 16;  // in the first of the header's two copies; 48 + 16 in the second
    constexpr off_t read_mark = 104;
    constexpr off_t later = 8192;
    int const fd = ::open(shm.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // An index as a writer leaves it: both copies of the header set.
    std::vector<char> file(size, 0);
    file[12] = file[48 + 12] = 1;
    ASSERT_EQ(size, ::pwrite(fd, file.data(), size, 0));
    ASSERT_EQ(0, ::fsync(fd));
    px_shm_fault_install();
    struct sigaction installed{};
    ASSERT_EQ(0, ::sigaction(SIGBUS, nullptr, &installed));
    auto* const map = static_cast<char volatile*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(const_cast<char*>(map)));
    ASSERT_TRUE(px_shm_fault_watch(const_cast<char*>(map), size, fd, 0));
    // Forgotten before it is unmapped, whatever ends the test.
    std::shared_ptr<void> const unwatch(nullptr, [&](void*) {
        px_shm_fault_set_hook(nullptr);
        race::released = true;
        px_shm_fault_forget(fd);
        ::munmap(const_cast<char*>(map), size);
        ::close(fd);
    });
    ASSERT_TRUE(punch(shm, header_page));
    ASSERT_TRUE(punch(shm, hash_pages));
    ASSERT_TRUE(fill(filler));

    race::watched_fd = fd;
    px_shm_fault_set_hook(race::hold_the_header_page);
    std::thread committer([&] {
        map[hash_entry] = 0x11;
        map[header_field + 48] = 0x22;
        map[header_field] = 0x22;
    });
    EXPECT_TRUE(race::within_20s([] { return race::holding.load(); })) << "the committer claimed the header's page";
    std::thread reader([&] { map[read_mark] = 0x33; });
    EXPECT_TRUE(race::within_20s([] { return race::waiting.load(); })) << "the reader waits for its copy";
    race::released = true;
    committer.join();
    reader.join();
    px_shm_fault_set_hook(nullptr);

    EXPECT_EQ(0x11, char(map[hash_entry]));
    EXPECT_EQ(0x22, char(map[header_field]));
    EXPECT_EQ(0x33, char(map[read_mark]));
    EXPECT_EQ(0, race::byte_at(fd, 12)) << "the file's header unusable to others";
    struct sigaction now{};
    ASSERT_EQ(0, ::sigaction(SIGBUS, nullptr, &now));
    EXPECT_EQ(reinterpret_cast<void*>(installed.sa_sigaction), reinterpret_cast<void*>(now.sa_sigaction));

    ASSERT_EQ(0, ::unlink(filler.c_str()));
    ASSERT_EQ(0, px_shm_fault_write_back(fd));
    EXPECT_FALSE(px_shm_fault_diverged(fd));
    EXPECT_EQ(0x11, race::byte_at(fd, hash_entry));
    EXPECT_EQ(0x22, race::byte_at(fd, header_field));
    EXPECT_EQ(0x22, race::byte_at(fd, 48 + header_field));
    EXPECT_EQ(0x33, race::byte_at(fd, read_mark));
    EXPECT_EQ(1, race::byte_at(fd, 12));

    // A later fault, on a page that the race did not touch.
    ASSERT_TRUE(punch(shm, {later, 4096}));
    ASSERT_TRUE(fill(filler));
    map[later] = 0x44;
    EXPECT_TRUE(px_shm_fault_diverged(fd));
    ASSERT_EQ(0, ::unlink(filler.c_str()));
    ASSERT_EQ(0, px_shm_fault_write_back(fd));
    EXPECT_EQ(0x44, race::byte_at(fd, later));

}

}  // namespace shm_fault
