// A database held by another process's write lock (an exclusive fcntl lock
// on the WAL write byte of its wal-index, as a root process writing the file
// would hold it): no request waits past the wait limit, the answer and one
// Warning say which process holds it, and what was held is written, and
// announced, once the lock goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/infected_file.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

// Named: the unity build puts this file's names beside other tests' own.
namespace held_db {

unsigned const wait_limit_ms = 2000;

pellax_options_t short_wait_limit()
{
    pellax_options_t options;
    options.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(wait_limit_ms);
    return options;
}

// This process's exclusive lock on byte 120 of a wal-index (the WAL write
// lock), from its taking to release() or the end of the object.
class write_lock_t
{
public:
    explicit write_lock_t(std::string const& shm)
    {
        fd_ = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0)
            return;
        // The daemon may hold it for a moment, while it commits.
        held_ = px_eventually([&] {
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 120;
            lock.l_len = 1;
            return ::fcntl(fd_, F_SETLK, &lock) == 0;
        });
    }
    ~write_lock_t() { release(); }
    write_lock_t(write_lock_t const&) = delete;
    write_lock_t& operator=(write_lock_t const&) = delete;

    bool held() const { return held_; }
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        held_ = false;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

class HeldDatabase : public threats_fixture_t
{
protected:
    HeldDatabase() : threats_fixture_t(short_wait_limit()) {}

    // What the answers and the Warning name as the holder.
    static std::string holder() { return "process " + std::to_string(::getpid()) + " holds"; }

    // The daemon's lines that begin with `prefix` and name the holder. A
    // database's own failure is its prefix and the failed call, quoted.
    int lines_naming_holder(std::string const& prefix) const
    {
        int n = 0;
        for (auto const& line : daemon.stderr_lines())
            n += line.rfind(prefix, 0) == 0 && line.find(holder()) != std::string::npos;
        return n;
    }

    std::string quarantine_db() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }
};

TEST_F(HeldDatabase, ReportsHeldPastTheWaitLimitAreAnsweredWithTheHolderAndWrittenOnceTheLockGoes)
{
    std::string const a = write_infected_file(tree.path() + "/a.com");
    std::string const b = write_infected_file(tree.path() + "/b.com");
    client_peer_t watcher(socket_path);
    ASSERT_EQ(S::THREATS_SUBSCRIBED,
              ask(watcher, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED).tag());
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(2u, ids.size()) << daemon.stderr_text();

    write_lock_t lock(db() + "-shm");
    ASSERT_TRUE(lock.held());
    auto const sent = std::chrono::steady_clock::now();
    for (auto const& path : {a, b})
        client.send(px_threat_op_message(++serial_, ids.at(path), qm::THREAT_OP_REPORT));
    for (int i = 0; i < 2; ++i) {
        S const answer = expect(client, S::THREATS_OP_RESPONSE, 3 * wait_limit_ms + 5000);
        ASSERT_EQ(S::THREATS_OP_RESPONSE, answer.tag());
        EXPECT_FALSE(answer.has_op()) << "not answered done: " << answer.ShortDebugString();
        EXPECT_EQ(qm::EC_DB_COMMON_ERROR, answer.error().code()) << answer.ShortDebugString();
        EXPECT_EQ(0u, answer.error().what().find("The database is locked: " + holder())) << answer.error().what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2 * wait_limit_ms + 3000))
        << "answered within the wait limit";
    // Tried again meanwhile (every second), the lock said once.
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_limit_ms + 2000));
    EXPECT_EQ(1, lines_naming_holder("Warning: Threats database: '")) << daemon.stderr_text();
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM threat;"));
    EXPECT_TRUE(watcher.quiet(100)) << "nothing announced that is not written";

    lock.release();
    std::set<std::int64_t> announced;
    for (int i = 0; i < 2; ++i)
        announced.insert(expect(watcher, S::THREATS_NOTIFICATION, 3 * wait_limit_ms + 5000).history_id());
    EXPECT_EQ(2u, announced.size()) << testing::PrintToString(announced);
    EXPECT_EQ(a + "\n" + b + "\n", sql("SELECT CAST(path AS TEXT) FROM threat ORDER BY path;"));
    for (std::int64_t h : announced)
        EXPECT_EQ(1, count("SELECT COUNT(*) FROM history WHERE history_id=" + std::to_string(h) + ";"));
    EXPECT_EQ(1, lines_naming_holder("Warning: Threats database: '"));

    // The lock gone, a REPORT is answered done as ever.
    std::string const c = write_infected_file(tree.path() + "/c.com");
    client_peer_t next(socket_path);
    scan_inbox_t next_box;
    auto const more = scan(next, next_box, tree.path());
    ASSERT_EQ(1u, more.count(c));
    EXPECT_EQ("op=6", op_outcome(next, ++serial_, more.at(c), qm::THREAT_OP_REPORT));
}

// The write lock taken while the daemon was stopped: the start waits for
// it on the same file, refusing requests meanwhile with what holds it, and
// goes on there, its earlier records with it, once the lock goes.
TEST_F(HeldDatabase, AStartWhileTheWriteLockIsHeldKeepsItsFile)
{
    std::string const a = write_infected_file(tree.path() + "/a.com");
    {
        client_peer_t client(socket_path);
        scan_inbox_t box;
        auto const ids = scan(client, box, tree.path());
        ASSERT_EQ(1u, ids.count(a)) << daemon.stderr_text();
        ASSERT_EQ("op=6", op_outcome(client, ++serial_, ids.at(a), qm::THREAT_OP_REPORT));
    }
    daemon.signal(SIGTERM);
    ASSERT_EQ(107, daemon.wait_exit());
    // The wal-index as the next start finds it (a clean stop removed it).
    int const made = ::open((db() + "-shm").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    ::close(made);
    write_lock_t lock(db() + "-shm");
    ASSERT_TRUE(lock.held());

    pellax_process_t again(short_wait_limit());
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    ASSERT_TRUE(again.configure(config));
    // SQLite's own retries of a read kept from the wal-index take some 10 s
    // before the opening fails.
    std::string const refused = "Error: Cannot open sqlite database: \"" + db() + "\", error: ";
    auto const said = [&] {
        for (auto const& line : again.stderr_lines())
            if (line.rfind(refused, 0) == 0)
                return line.find("The database is locked: " + holder()) != std::string::npos;
        return false;
    };
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!said() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(said()) << again.stderr_text();
    std::string const socket = px_client_socket(again, ::getuid());
    ASSERT_FALSE(socket.empty());
    client_peer_t client(socket);
    S const alarm = ask(client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_ALARM);
    EXPECT_EQ(qm::EC_NOT_READY, alarm.error().code()) << alarm.ShortDebugString();
    EXPECT_EQ(0u, alarm.error().what().find("database " + db() + " cannot be opened now: The database is locked: "))
        << alarm.error().what();
    EXPECT_NE(std::string::npos, alarm.error().what().find(holder())) << alarm.error().what();

    lock.release();
    EXPECT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 20000))
        << again.stderr_text();
    EXPECT_EQ(S::THREATS_SUBSCRIBED,
              ask(client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED).tag());
    EXPECT_EQ(a + "\n", sql("SELECT CAST(path AS TEXT) FROM threat;"));
    EXPECT_FALSE(boost::filesystem::exists(lib.path() + "/" + px_config_t::threats_db_name + "_1.db"));
}

// A QUARANTINE moves the file and is answered whatever the index's lock;
// the entry is indexed and announced once the lock goes.
TEST_F(HeldDatabase, AnEntryHeldPastTheWaitLimitIsIndexedAndAnnouncedOnceTheLockGoes)
{
    tmpfs_mount_t area{"size=4m"};
    if (!area.valid())
        GTEST_SKIP() << area.reason();
    ::chmod(area.path().c_str(), 0755);
    // The quarantine directory below the mount point: daemons of other tests
    // look for quarantines at mount points.
    std::string const dir = area.path() + "/d";
    std::string const q = dir + "/" + px_qdir_name;
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    std::string const f = write_infected_file(dir + "/a.exe");
    client_peer_t watcher(socket_path);
    ask(watcher, px_client_message(M::SUBSCRIBE_TO_QUARANTINE), S::QUARANTINE_SUBSCRIBED);
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, area.path());
    ASSERT_EQ(1u, ids.count(f)) << daemon.stderr_text();

    write_lock_t lock(quarantine_db() + "-shm");
    ASSERT_TRUE(lock.held());
    EXPECT_EQ("op=2", op_outcome(client, ++serial_, ids.at(f), qm::THREAT_OP_QUARANTINE));
    EXPECT_NE(0, ::access(f.c_str(), F_OK)) << "moved";
    auto const names = px_names_in(q);
    ASSERT_EQ(2u, names.size()) << testing::PrintToString(names);
    std::string const id = names.begin()->substr(0, names.begin()->find('.'));
    EXPECT_TRUE(watcher.quiet(2 * wait_limit_ms + 2000)) << "no notification of a row that is not written";
    EXPECT_EQ(1, lines_naming_holder("Warning: Quarantine: '")) << daemon.stderr_text();
    EXPECT_EQ("0\n", px_sqlite_shell(quarantine_db(), "SELECT COUNT(*) FROM file;"));

    lock.release();
    S const changed = expect(watcher, S::QUARANTINE_NOTIFICATION, 3 * wait_limit_ms + 5000);
    ASSERT_EQ(1, changed.qentry_ids_size()) << changed.ShortDebugString();
    EXPECT_EQ(id, changed.qentry_ids(0).entry_id());
    EXPECT_EQ("1\n", px_sqlite_shell(quarantine_db(), "SELECT COUNT(*) FROM file;"));
    EXPECT_EQ(1, lines_naming_holder("Warning: Quarantine: '"));
}

}  // namespace held_db
