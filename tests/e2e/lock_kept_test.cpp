// One daemon writes a var_lib_dir's databases for as long as it runs,
// whatever root does to the name of its lock file meanwhile, and no lock a
// user can take keeps a daemon from starting.
//
// While daemon A records REPORTs, root removes the lock file, renames it
// away, renames another file over it, gives it a second name or widens its
// mode; daemon B is started at once and C two seconds later, and both
// record REPORTs as soon as they serve. Afterwards exactly one of them
// runs, holding a lock file of its own alone at the name; the others ended
// with 102; every REPORT answered done by any of them is in a whole
// database; and A's handed places stayed bound for as long as A served.
//
// A user holding a read lock on a lock file it could open (root left it
// 0644 before the start, or widened it while the daemon ran) keeps no start
// from serving; a second name given to the lock file while the daemon ran
// takes nothing from the next start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/infected_file.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/report_bursts.h"
#include "common/threats_fixture.h"
#include "common/user_lock.h"
#include "core/px_config.h"
#include "core/px_handed_dir.h"
#include "core/px_var_lib_lock.h"
#include "e2e/db_writers_fixture.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

// Named: the unity build puts this file's names beside other tests' own.
namespace lock_kept {

uid_t const user = 1000;

// What root does to the lock file while daemon A runs.
struct act_t
{
    char const* name;
    std::function<void(std::string const& lock)> act;
    // The other name it leaves, if any: not the lock file that holds.
    char const* aside;
};

class kept_fixture_t : public threats_fixture_t
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        before_start();
        threats_fixture_t::SetUp();
    }

    virtual void before_start() {}

    std::string lock() const { return lib.path() + "/" + px_var_lib_lock_t::file_name; }

    qm::PellaxConfig lib_config() const
    {
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        return config;
    }

    bool opened_threats(pellax_process_t& d) const
    {
        return d.has_line_starting("Debug: Threats database: Database opened successfully: \"" + db() + "\"");
    }

    // Whether `d`'s own "fd" binding of the handed places (its
    // "/proc/<pid>/fd") is mounted as `d` sees its mounts.
    bool handed_bound(pellax_process_t& d) const
    {
        std::string const wanted = lib.path() + "/" + px_handed_dir_t::name + "/fd";
        std::string const root = "/" + std::to_string(d.pid()) + "/fd";
        std::istringstream table(read_file_or_empty("/proc/" + std::to_string(d.pid()) + "/mountinfo"));
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string field[5];
            for (int i = 0; i < 5 && fields >> field[i]; ++i) {
            }
            if (field[3] == root && field[4] == wanted)
                return true;
        }
        return false;
    }

    // Starts a daemon on var_lib_dir and waits until it serves.
    testing::AssertionResult serves(pellax_process_t& d) const
    {
        if (!d.configure(lib_config()))
            return testing::AssertionFailure() << "not configured";
        if (!d.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 20000))
            return testing::AssertionFailure() << d.stderr_text();
        if (!d.running())
            return testing::AssertionFailure() << d.end_text();
        return testing::AssertionSuccess();
    }

    // The origin pids of the REPORTs recorded.
    std::set<std::int64_t> recorded_tags() const
    {
        return db_writers_e2e::recorded_tags(sql("SELECT origin_pid FROM history;"));
    }

    // The lock file at the name: the daemon `d`'s alone.
    void expect_own_lock(pellax_process_t& d) const
    {
        struct stat st;
        ASSERT_EQ(0, ::lstat(lock().c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(std::to_string(d.pid()) + "\n", read_file_or_empty(lock()));
    }

    // While A (the fixture's daemon) records REPORTs, root does `act` to
    // the lock file; B is started at once and C two seconds later, each
    // recording as soon as it serves. Exactly one is left serving, the
    // others ended 102, and every REPORT answered done is kept.
    void act_while_recording(act_t const& act)
    {
        // A daemon that ends while a burst is sent to it.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(px_eventually([&] { return handed_bound(daemon); })) << "A's handed places";
        std::set<std::int64_t> done;
        std::int64_t tag = 100000;
        std::map<pellax_process_t*, std::unique_ptr<px_report_bursts_t>> reporters;
        reporters[&daemon] = std::make_unique<px_report_bursts_t>(daemon, socket_path, engine->socket_path(), tree.path());
        ASSERT_TRUE(reporters[&daemon]->burst(serial_, tag, done)) << daemon.stderr_text();
        ASSERT_EQ(4u, done.size());

        act.act(lock());
        // Configured, or ended at its configuration.
        pellax_process_t b;
        b.configure(lib_config());
        std::unique_ptr<pellax_process_t> c;
        bool a_lost_its_places = false;
        auto const started = std::chrono::steady_clock::now();
        auto const elapsed = [&] { return std::chrono::steady_clock::now() - started; };
        while (elapsed() < std::chrono::seconds(6)) {
            if (!c && elapsed() > std::chrono::seconds(2)) {
                c = std::make_unique<pellax_process_t>();
                c->configure(lib_config());
            }
            // A's places stay bound for as long as A has not said it ends
            // (asked before and after the look at its mounts).
            auto const a_serves = [&] { return daemon.running() && !daemon.has_line_starting("Error: var_lib_dir"); };
            if (a_serves() && !handed_bound(daemon) && a_serves())
                a_lost_its_places = true;
            for (pellax_process_t* d : {&b, c.get()}) {
                if (!d || reporters.count(d) || !d->running() || !opened_threats(*d))
                    continue;
                reporters[d] = std::make_unique<px_report_bursts_t>(*d, px_client_socket(*d, ::getuid()), engine->socket_path(),
                                                            tree.path());
            }
            bool any = false;
            for (auto& [d, r] : reporters)
                any = r->burst(serial_, tag, done) || any;
            if (!any)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(a_lost_its_places) << "B's or C's start detached A's handed places";

        // The ones that lose end; the one left serves.
        std::vector<pellax_process_t*> const all = {&daemon, &b, c.get()};
        auto const running = [&] {
            std::vector<pellax_process_t*> r;
            for (auto* d : all)
                if (d->running())
                    r.push_back(d);
            return r;
        };
        for (int i = 0; i < 300 && running().size() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto const left = running();
        ASSERT_EQ(1u, left.size()) << "A: " << daemon.stderr_text() << "\nB: " << b.stderr_text()
                                   << "\nC: " << c->stderr_text();
        pellax_process_t& serving = *left.front();
        for (auto* d : all)
            if (d != &serving) {
                EXPECT_EQ(102, d->wait_exit()) << d->stderr_text();
                EXPECT_TRUE(d->has_line_starting("Error: var_lib_dir \"" + lib.path() + "\" is in use by another daemon"))
                    << d->stderr_text();
            }
        ASSERT_TRUE(px_eventually([&] { return opened_threats(serving); })) << serving.stderr_text();
        ASSERT_NO_FATAL_FAILURE(expect_own_lock(serving));
        if (act.aside) {
            struct stat at_name, aside;
            ASSERT_EQ(0, ::stat(lock().c_str(), &at_name));
            if (::stat((lib.path() + "/" + act.aside).c_str(), &aside) == 0) {
                EXPECT_NE(at_name.st_ino, aside.st_ino) << "the other name is not the lock file";
            }
        }

        // Every REPORT answered done is there, in a whole database, and the one
        // left goes on recording.
        std::set<std::int64_t> answered_done = done;
        if (reporters.count(&serving)) {
            ASSERT_TRUE(reporters[&serving]->burst(serial_, tag, done)) << serving.stderr_text();
        }
        EXPECT_GT(answered_done.size(), 4u);
        EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
        auto const missing = db_writers_e2e::missing_tags(done, recorded_tags());
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << done.size() << " answered done are missing";
    }

    // B makes its lock file while A is stopped, so that B holds the name:
    // B opens no database and leaves A's handed places alone while A may
    // still write; A, once it runs again, ends 102; then B serves, and
    // every REPORT A answered done is kept.
    void name_taken_while_stopped()
    {
        std::signal(SIGPIPE, SIG_IGN);
        std::set<std::int64_t> done;
        std::int64_t tag = 100000;
        ASSERT_TRUE(px_eventually([&] { return handed_bound(daemon); })) << "A's handed places";
        px_report_bursts_t a(daemon, socket_path, engine->socket_path(), tree.path());
        ASSERT_TRUE(a.burst(serial_, tag, done)) << daemon.stderr_text();

        daemon.signal(SIGSTOP);
        ASSERT_TRUE(daemon.wait_stopped());
        ASSERT_EQ(0, ::unlink(lock().c_str()));
        pellax_process_t b;
        b.configure(lib_config());
        std::string const waits = "Error: Cannot open sqlite database: \"" + db() + "\", error: no database: " + db() +
                                  " is written by another daemon still (process " + std::to_string(daemon.pid()) + ")";
        EXPECT_TRUE(px_eventually([&] { return b.has_line_starting(waits); })) << b.stderr_text();
        EXPECT_TRUE(handed_bound(daemon)) << "B's start left A's handed places alone";
        EXPECT_FALSE(opened_threats(b));
        daemon.signal(SIGCONT);

        EXPECT_EQ(102, daemon.wait_exit()) << daemon.stderr_text();
        EXPECT_TRUE(daemon.has_line_starting("Error: var_lib_dir \"" + lib.path() +
                                             "\" is in use by another daemon now: process " + std::to_string(b.pid()) +
                                             " holds " + lock()))
            << daemon.stderr_text();
        ASSERT_TRUE(b.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 20000))
            << b.stderr_text();
        expect_own_lock(b);
        EXPECT_TRUE(px_eventually([&] { return handed_bound(b); })) << "B's handed places once A has ended";
        px_report_bursts_t rb(b, px_client_socket(b, ::getuid()), engine->socket_path(), tree.path());
        std::size_t const before = done.size();
        ASSERT_TRUE(rb.burst(serial_, tag, done)) << b.stderr_text();
        EXPECT_EQ(before + 4, done.size());

        EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
        std::set<std::int64_t> const recorded = recorded_tags();
        for (auto t : done)
            EXPECT_EQ(1u, recorded.count(t)) << t;
    }
};

void PrintTo(act_t const& act, std::ostream* out) { *out << act.name; }

class RootsActOnTheLockFile : public kept_fixture_t, public testing::WithParamInterface<act_t>
{
};

TEST_P(RootsActOnTheLockFile, ExactlyOneDaemonWritesAndEveryReportAnsweredDoneIsKept)
{
    act_while_recording(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Acts, RootsActOnTheLockFile,
    testing::Values(
        act_t{"rm", [](std::string const& lock) { ASSERT_EQ(0, ::unlink(lock.c_str())); }, nullptr},
        act_t{"mv_away",
              [](std::string const& lock) { ASSERT_EQ(0, ::rename(lock.c_str(), (lock + ".old").c_str())); },
              "com.quelm.pellax.lock.old"},
        act_t{"mv_over",
              [](std::string const& lock) {
                  // As configuration tools rewrite a file: a copy renamed over it.
                  std::string const copy = read_file_or_empty(lock);
                  int const fd = ::open((lock + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                  ASSERT_GE(fd, 0);
                  ASSERT_EQ(static_cast<ssize_t>(copy.size()), ::write(fd, copy.data(), copy.size()));
                  ::close(fd);
                  ASSERT_EQ(0, ::rename((lock + ".new").c_str(), lock.c_str()));
              },
              nullptr},
        act_t{"hard_link",
              [](std::string const& lock) { ASSERT_EQ(0, ::link(lock.c_str(), (lock + ".bak").c_str())); },
              "com.quelm.pellax.lock.bak"},
        act_t{"chmod_644", [](std::string const& lock) { ASSERT_EQ(0, ::chmod(lock.c_str(), 0644)); }, nullptr}),
    [](testing::TestParamInfo<act_t> const& info) { return std::string(info.param.name); });

// The other way round: B makes its lock file while A is stopped, so that B
// holds the name. B opens no database and leaves A's handed places alone
// while A may still write; A, once it runs again, finds B at the name,
// writes nothing more and ends with 102; then B serves, and every REPORT A
// answered done is kept.
class ANameTakenWhileStopped : public kept_fixture_t
{
};

TEST_F(ANameTakenWhileStopped, TheOneThatLostTheNameEndsAndTheOtherServesAfterIt)
{
    name_taken_while_stopped();
}

// ---------------------------------------------------------------------------
// A user's read lock on the lock file

// How a user's reader of the lock file locks it: opened read-only at once,
// then a shared record lock on all of it as soon as one can be had.
int const read_when_it_can = user_lock_t::classic | user_lock_t::waiting;

// Ends the fixture's daemon, then starts a daemon ten times: each serves.
class UsersReadLock : public kept_fixture_t
{
protected:
    void restart_ten_times()
    {
        daemon.signal(SIGTERM);
        daemon.wait_exit();
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE("start " + std::to_string(i + 1));
            pellax_process_t d;
            ASSERT_TRUE(serves(d));
            expect_own_lock(d);
            d.signal(SIGTERM);
            d.wait_exit();
        }
    }
};

// Root made the lock file 0644 before the first start, with the pid of a
// daemon long gone in it; a user holds a read lock on it.
class ReadLockLeftBeforeTheStart : public UsersReadLock
{
protected:
    void before_start() override
    {
        int const fd = ::open(lock().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::fchmod(fd, 0644));
        ASSERT_EQ(8, ::write(fd, "4194303\n", 8));
        ::close(fd);
        reader_ = std::make_unique<user_lock_t>(std::vector<std::string>{lock()}, F_RDLCK, 0, 0, read_when_it_can, user);
        ASSERT_TRUE(reader_->opened());
        ASSERT_TRUE(reader_->locked());
    }

    std::unique_ptr<user_lock_t> reader_;
};

TEST_F(ReadLockLeftBeforeTheStart, EveryStartServes)
{
    ASSERT_TRUE(daemon.running()) << daemon.end_text();
    expect_own_lock(daemon);
    restart_ten_times();
}

// Root widened the lock file while the daemon ran (stopped meanwhile, so
// that the user opens it first); the daemon puts its mode back at once, and
// the user holds a read lock on it once the daemon is gone.
TEST_F(UsersReadLock, WidenedWhileRunningPutBackAndEveryLaterStartServes)
{
    daemon.signal(SIGSTOP);
    ASSERT_TRUE(daemon.wait_stopped());
    ASSERT_EQ(0, ::chmod(lock().c_str(), 0644));
    user_lock_t reader({lock()}, F_RDLCK, 0, 0, read_when_it_can, user);
    ASSERT_TRUE(reader.opened());
    daemon.signal(SIGCONT);
    EXPECT_TRUE(px_eventually([&] {
        struct stat st;
        return ::stat(lock().c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
    })) << "the mode put back";
    daemon.signal(SIGTERM);
    daemon.wait_exit();
    ASSERT_TRUE(reader.locked());
    restart_ten_times();
}

// A second name given to the lock file while the daemon ran (a backup made
// with cp -al): the next start serves, and writes nothing through the other
// name.
TEST_F(UsersReadLock, ASecondNameMadeWhileRunningTakesNothingFromTheNextStart)
{
    std::string const other = lib.path() + "/backup-of-the-lock";
    ASSERT_EQ(0, ::link(lock().c_str(), other.c_str()));
    std::string const before = read_file_or_empty(other);
    daemon.signal(SIGTERM);
    daemon.wait_exit();
    pellax_process_t next;
    ASSERT_TRUE(serves(next));
    expect_own_lock(next);
    EXPECT_EQ(before, read_file_or_empty(other)) << "nothing written through the other name";
    struct stat at_name, aside;
    ASSERT_EQ(0, ::stat(lock().c_str(), &at_name));
    ASSERT_EQ(0, ::stat(other.c_str(), &aside));
    EXPECT_NE(at_name.st_ino, aside.st_ino);
}

// ---------------------------------------------------------------------------
// A user's read locks on the writers' byte of both databases

// Before A starts, uid 1000 holds read locks (classic and open file
// description ones) on the byte that daemons once marked their databases
// by: a reader of the databases that keeps no daemon from marking them, nor
// lets two daemons write them.
class UnderAUsersByteLock : public kept_fixture_t
{
protected:
    void before_start() override { db_writers_e2e::lock_the_writers_byte(lib.path(), user_); }

    std::unique_ptr<user_lock_t> user_;
};

TEST_F(UnderAUsersByteLock, RootsRmWithBStartedAtOnceLosesNothing)
{
    act_while_recording(act_t{"rm", [](std::string const& lock) { ASSERT_EQ(0, ::unlink(lock.c_str())); }, nullptr});
}

TEST_F(UnderAUsersByteLock, ANameTakenWhileStoppedLosesNothing) { name_taken_while_stopped(); }

// A REPORT that A was given while stopped, when B took the name meanwhile:
// answered with that reason, naming B; B says at Notice when it opens the
// databases A wrote.
TEST_F(UnderAUsersByteLock, AReportCaughtInTheHandOverIsAnsweredWithItsReason)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string const path = write_infected_file(tree.path() + "/handed-over.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(1u, ids.count(path)) << daemon.stderr_text();

    daemon.signal(SIGSTOP);
    ASSERT_TRUE(daemon.wait_stopped());
    client.send(px_threat_op_message(++serial_, ids.at(path), qm::THREAT_OP_REPORT));
    ASSERT_EQ(0, ::unlink(lock().c_str()));
    pellax_process_t b;
    b.configure(lib_config());
    std::string const a_pid = std::to_string(daemon.pid());
    EXPECT_TRUE(px_eventually([&] {
        return b.has_line_starting("Error: Cannot open sqlite database: \"" + db() + "\", error: no database: " + db()
                                   + " is written by another daemon still (process " + a_pid + ")");
    })) << b.stderr_text();
    daemon.signal(SIGCONT);

    S const answer = expect(client, S::THREATS_OP_RESPONSE, 30000);
    ASSERT_EQ(S::THREATS_OP_RESPONSE, answer.tag()) << daemon.stderr_text();
    ASSERT_TRUE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(qm::EC_NOT_READY, answer.error().code());
    EXPECT_EQ("another daemon holds var_lib_dir \"" + lib.path() + "\" now (process " + std::to_string(b.pid())
                  + " holds " + lock() + "): this daemon writes nothing more there and ends",
              answer.error().what());
    EXPECT_EQ(102, daemon.wait_exit()) << daemon.stderr_text();
    EXPECT_TRUE(b.wait_line("Notice: Database \"" + db() + "\" opened: the other daemon that wrote it (process "
                                + a_pid + ") has ended, and this daemon writes var_lib_dir \"" + lib.path()
                                + "\" now",
                            20000))
        << b.stderr_text();
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM threat;")) << "nothing answered done, nothing written";
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
}

// ---------------------------------------------------------------------------
// A user's write lock on a lock file root widened or gave away

class UsersWriteLock : public kept_fixture_t
{
};

// Root's chmod 666 while no daemon runs, and the user's write lock: the
// next start serves with a lock file of its own.
TEST_F(UsersWriteLock, OnALockFileWidenedWhileStoppedKeepsNoStartFromServing)
{
    daemon.signal(SIGTERM);
    daemon.wait_exit();
    ASSERT_EQ(0, ::chmod(lock().c_str(), 0666));
    // A write lock on all of it, through the write access root gave.
    user_lock_t user_lock({lock()}, F_WRLCK, 0, 0, user_lock_t::classic, user);
    ASSERT_TRUE(user_lock.locked());
    pellax_process_t next;
    ASSERT_TRUE(serves(next));
    expect_own_lock(next);
}

// A lock file root gives to a user while the daemon runs is mended: a
// fresh one of the daemon's at the name.
TEST_F(UsersWriteLock, ALockFileGivenToAUserWhileRunningIsMended)
{
    // The file given away is known before it is given: the daemon may mend
    // the name before a stat after the chown would see it.
    struct stat given;
    ASSERT_EQ(0, ::stat(lock().c_str(), &given));
    ASSERT_EQ(0, ::chown(lock().c_str(), user, user));
    EXPECT_TRUE(px_eventually([&] {
        struct stat st;
        return ::stat(lock().c_str(), &st) == 0 && st.st_uid == 0 && st.st_ino != given.st_ino;
    })) << daemon.stderr_text();
    expect_own_lock(daemon);
    EXPECT_TRUE(daemon.running());
}

}  // namespace lock_kept
