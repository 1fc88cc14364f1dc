// The threats store: tasks that wait for a database, batches in one
// transaction, completions only after the COMMIT, and what each kind of
// failure does. A recording database shows the calls and throws on demand;
// real files show the statements and a full disk.
#include "threats/px_threats_store.h"

#include <sys/mount.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "framework/nb_error.h"
#include "threats/px_db_worker_cases.h"
#include "threats/px_sqlite.h"
#include "threats/px_threats_data_base_sqlite.h"

namespace {

// Records "<name> <call>"; `fail` may throw for a call. store answers 1, 2, ...
class recording_db_t : public px_threats_data_base_t
{
public:
    // An empty `fail` gives a database on which no call throws; call() tests it before use.
    recording_db_t(std::string name, std::shared_ptr<call_log_t> log,
                   std::function<void(std::string const&)> fail = {})
        : name_(std::move(name)), log_(std::move(log)), fail_(std::move(fail))
    {
    }

    void begin() override { call("begin"); }
    void commit() override { call("commit"); }
    void rollback() override { call("rollback"); }
    // Answers the id the last store gave, or 0 while nothing has been stored in this object.
    std::int64_t max_history_id() override
    {
        call("max");
        return next_;
    }
    std::shared_ptr<px_threat_t> select_threat(std::int64_t id) override
    {
        call("select " + std::to_string(id));
        return nullptr;
    }
    std::int64_t store(std::shared_ptr<px_threat_t> const& threat) override
    {
        // The log names the report's path, so an expectation such as "db store /a" tells which
        // task reached the database.
        call("store " + threat->report.object());
        // The first id is 1, so a 0 in a completion can't be mistaken for a stored record. A throw
        // from call() leaves the counter as it was.
        return ++next_;
    }
    void set_trace(bool) override { call("trace"); }

private:
    // Logs first and runs `fail_` second, so a call that throws or blocks is still in the log.
    // That is why the lock test sees three "db begin" although two of them threw.
    void call(std::string const& what)
    {
        log_->add(name_ + " " + what);
        if (fail_)
            fail_(what);
    }

    std::string name_;
    // Shared with the test, and with other databases of the same test, so the calls of an old and
    // a new database appear in one order.
    std::shared_ptr<call_log_t> log_;
    std::function<void(std::string const&)> fail_;
    // Counts per object: a replacement database starts again at 1.
    std::int64_t next_ = 0;
};

// Builds a threat that differs from the others in its path alone, which is what the log and the
// results tell tasks apart by.
std::shared_ptr<px_threat_t> threat(std::string const& path)
{
    qm::ScanReport report;
    report.set_object(path);
    auto t = std::make_shared<px_threat_t>(0, 1000, 1, 2, report);
    t->add_event(1);
    return t;
}

// The table of px_db_worker_t's cases, on the threats store.
struct threats_store_harness_t : px_threats_store_t::delegate_t
{
    // The shared cases read these two texts from the harness type. They are defined below the
    // class because a static pointer member that is not constexpr can't be initialised inside it.
    static char const* const log_prefix;
    static char const* const stored_before_break;

    threats_store_harness_t(boost::asio::io_context& io,
                            std::function<void(boost::system::error_code const&)> on_error)
        : on_error_(std::move(on_error)), store_(io, this)
    {
    }

    void on_database_error(boost::system::error_code const& ec) override { on_error_(ec); }

    // Turns a bare path into a threat, so the shared cases need to know nothing of the type that
    // this store writes.
    void store(std::string const& path, std::function<void(boost::system::error_code const&, std::int64_t)> done)
    {
        store_.async_store(threat(path), std::move(done));
    }

    // The harness keeps no pointer to the database, so it doesn't prolong its life once the store
    // lets it go.
    void use(std::string const& name, std::shared_ptr<call_log_t> const& log,
             std::function<void(std::string const&)> fail)
    {
        store_.use_database(std::make_shared<recording_db_t>(name, log, std::move(fail)));
    }

    // Declared before `store_`, so it is built first and destroyed last: the store has `this` as
    // its delegate and may report an error for as long as it exists.
    std::function<void(boost::system::error_code const&)> on_error_;
    px_threats_store_t store_;
};

char const* const threats_store_harness_t::log_prefix = "Threats database: ";
// The batch's database is gone by its end: nothing of it is committed.
char const* const threats_store_harness_t::stored_before_break = "Data file corrupted 0";

class ThreatsStore : public testing::Test, public px_threats_store_t::delegate_t
{
protected:
    // Delegate calls and completions go into the same `results`, so a test also checks their
    // order, such as the database error coming before the answer of the store that met it.
    void on_database_error(boost::system::error_code const& ec) override { results.push_back("db error " + ec.message()); }
    void on_stored_late(std::int64_t history_id) override { results.push_back("late " + std::to_string(history_id)); }

    // Queues a store whose completion is recorded as "<path> <message> <id>".
    void store(std::string const& path)
    {
        ++expected;
        // The path is captured by value because the completion runs after this function has
        // returned.
        subject.async_store(threat(path), [this, path](boost::system::error_code const& ec, std::int64_t id) {
            results.push_back(path + " " + ec.message() + " " + std::to_string(id));
        });
    }

    // A database only the store holds (so that dropping it destroys it).
    void use(std::string const& name, std::function<void(std::string const&)> fail = {})
    {
        subject.use_database(std::make_shared<recording_db_t>(name, log, std::move(fail)));
    }

    // Stops once `n` results are there, without waiting for more. Tests that compare the whole
    // vector also catch extra results that came in the same turns.
    bool run_until_results(std::size_t n)
    {
        return px_run_until(io, [&] { return results.size() >= n; });
    }

    boost::asio::io_context io;
    std::shared_ptr<call_log_t> log = std::make_shared<call_log_t>();
    std::vector<std::string> results;
    int expected = 0;
    // The last member, so it is destroyed first, while the loop, the log and the results it may
    // still use exist.
    px_threats_store_t subject{io, this};
};

// One failing store takes the database away from the reads queued behind it. The select is
// answered with the same error, the query of the largest id gets no answer, and neither reaches
// the database.
TEST_F(ThreatsStore, ReadsThatRunAfterTheDatabaseWasDropped)
{
    use("db", [](std::string const& call) {
        // The one-argument error makes the store give the database up and report "Data file
        // corrupted". The tests with a held lock pass a code and `false` instead, and there the
        // same database is used again.
        if (call == "store /a")
            throw px_db_error_t("bad");
    });
    store("/a");
    bool max_called = false;
    subject.async_get_max_history_id([&](boost::system::error_code const&, std::int64_t) { max_called = true; });
    subject.async_select_threat(9, [this](boost::system::error_code const& ec, std::shared_ptr<px_threat_t> const& t) {
        results.push_back("select " + ec.message() + (t ? " threat" : " none"));
    });
    // Three results are the database error, the answer for /a and the select. The query of the
    // largest id is not counted, since its callback isn't run.
    ASSERT_TRUE(run_until_results(3));
    EXPECT_EQ((std::vector<std::string>{"db error Data file corrupted", "/a Data file corrupted 0",
                                        "select Data file corrupted none"}),
              results);
    EXPECT_FALSE(max_called);
    // Neither "db rollback" nor "db commit" follows the failed store: the broken database is
    // dropped without another call.
    EXPECT_EQ((std::vector<std::string>{"db begin", "db store /a"}), log->get());
}

TEST_F(ThreatsStore, ANewDatabaseStartsANewBatchWhileTheOldOneEnds)
{
    gate_t gate;
    std::atomic<bool> in_store{false};
    // Holds the old database's batch inside its store until the gate opens. The flag is atomic
    // because the call runs on another thread than the loop that polls it.
    use("old", [&](std::string const& call) {
        if (call == "store /a") {
            in_store = true;
            gate.pass();
        }
    });
    store("/a");
    // The old batch must be inside its store before the new database is given; otherwise /a could
    // still be waiting and go to the new one.
    ASSERT_TRUE(px_run_until(io, [&] { return in_store.load(); }));
    use("new");
    store("/b");
    gate.open();
    ASSERT_TRUE(run_until_results(2));
    // The old store call had returned an id, yet /a is answered with an error and 0: without the
    // COMMIT the id isn't handed out.
    EXPECT_EQ((std::vector<std::string>{"old begin", "old store /a", "new begin", "new store /b", "new commit"}),
              log->get())
        << "the running batch takes nothing more; its database is gone, so it commits nothing";
    EXPECT_EQ((std::vector<std::string>{"/a Data file corrupted 0", "/b Success 1"}), results);
}

// No database can be opened for now: what waits for one is answered at once,
// and what comes later waits for the next database.
TEST_F(ThreatsStore, TasksWaitingForADatabaseFailAtOnceWhenNoneCanBeHad)
{
    // No database has been given yet, so this store and the two reads wait.
    store("/a");
    subject.async_select_threat(9, [this](boost::system::error_code const& ec, std::shared_ptr<px_threat_t> const& t) {
        results.push_back("select " + ec.message() + (t ? " threat" : " none"));
    });
    bool max_called = false;
    subject.async_get_max_history_id([&](boost::system::error_code const&, std::int64_t) { max_called = true; });
    // The code carries its own text, which the waiting completions return as their message.
    subject.fail_waiting(nb_not_ready_code("no database: /lib/t.db: full"));
    ASSERT_TRUE(run_until_results(2));
    EXPECT_EQ((std::vector<std::string>{"/a no database: /lib/t.db: full 0", "select no database: /lib/t.db: full none"}),
              results);
    EXPECT_FALSE(max_called);

    // The failure answered what was waiting and left no lasting state: /b waits for use() and is
    // then stored normally.
    store("/b");
    use("db");
    ASSERT_TRUE(run_until_results(3));
    EXPECT_EQ("/b Success 1", results.back());
    EXPECT_EQ((std::vector<std::string>{"db begin", "db store /b", "db commit"}), log->get()) << "/a was not stored";
}

// Another's lock held past the wait limit: the store is answered with it
// and kept, and a later try writes it once the lock goes. The lock is one
// Warning line however many tries meet it.
TEST_F(ThreatsStore, AStoreHeldByAnothersLockIsAnsweredAndWrittenOnceTheLockGoes)
{
    scoped_log_capture_t capture;
    std::atomic<int> begins{0};
    use("db", [&](std::string const& call) {
        // The `&&` makes the counter move on "begin" calls alone. Begins 1 and 2 throw and the
        // third goes through, which gives the three "db begin" lines before the single store.
        if (call == "begin" && ++begins <= 2)
            throw px_db_error_t("held", px_sqlite_held_code(), false);
    });
    store("/a");
    // The completion runs after the first failed try, with id 0, although the record is still kept
    // for later tries.
    ASSERT_TRUE(run_until_results(1));
    EXPECT_EQ("/a The database is locked: another process holds it 0", results[0]);
    EXPECT_TRUE(px_sqlite_held(px_sqlite_held_code()));
    // The test does nothing to bring this about: the store tries again by itself. The id arrives
    // through on_stored_late because the completion has already been used.
    ASSERT_TRUE(run_until_results(2));
    EXPECT_EQ("late 1", results[1]);
    EXPECT_EQ((std::vector<std::string>{"db begin", "db begin", "db begin", "db store /a", "db commit"}), log->get());
    EXPECT_EQ(std::vector<std::string>{"Threats database: held"}, capture.log().texts(NB_LOG_WARNING));
}

// Records held by another's lock are kept up to a bound: one Warning at it,
// the later ones answered that they are not kept; those kept at stop are one
// line.
TEST_F(ThreatsStore, RecordsHeldByAnothersLockAreBoundedAndThoseLeftAtStopAreSaid)
{
    scoped_log_capture_t capture;
    use("db", [&](std::string const& call) {
        if (call == "begin")
            throw px_db_error_t("held", px_sqlite_held_code(), false);
    });
    std::size_t const past = 2;
    // Queues two records more than the bound. No begin succeeds, so none of them leaves the store
    // by being written.
    for (std::size_t i = 0; i < px_threats_store_t::held_bound + past; ++i)
        store("/" + std::to_string(i));
    ASSERT_TRUE(run_until_results(px_threats_store_t::held_bound + past));
    std::string const held = "The database is locked: another process holds it";
    std::size_t kept = 0, not_kept = 0;
    for (auto const& r : results) {
        // The two searches exclude each other: the longer text puts its parenthesis between the
        // lock message and the " 0", so a record that is not kept doesn't match the second search.
        if (r.find(held + " (not kept: too many records wait for it) 0") != std::string::npos)
            ++not_kept;
        else if (r.find(held + " 0") != std::string::npos)
            ++kept;
    }
    EXPECT_EQ(px_threats_store_t::held_bound, kept);
    EXPECT_EQ(past, not_kept);
    std::string const bound = std::to_string(px_threats_store_t::held_bound);
    // Stopped before the log is read, because the third expected line is written by stop() itself.
    subject.stop();
    EXPECT_EQ((std::vector<std::string>{"Threats database: held",
                                        "Threats database: " + bound +
                                            " records wait for the database's lock: later ones are not kept",
                                        "Threats database: " + bound +
                                            " records kept while the database was locked are not written: the store "
                                            "stops"}),
              capture.log().texts(NB_LOG_WARNING));
}

TEST_F(ThreatsStore, StopInterruptsTheRunningTaskAndDropsTheRest)
{
    std::atomic<bool> in_store{false};
    use("db", [&](std::string const& call) {
        if (call == "store /a") {
            in_store = true;
            // A Boost sleep is an interruption point, so stop() can end it at once by interrupting
            // the thread. A standard library sleep would run its full 60 seconds.
            boost::this_thread::sleep_for(boost::chrono::seconds(60));
        }
    });
    store("/a");
    store("/b");
    // Without this wait stop() could come before /a had begun, and there would be no running task
    // to interrupt.
    ASSERT_TRUE(px_run_until(io, [&] { return in_store.load(); }));
    subject.stop();
    // Work handed over after stop() is dropped too, with no answer, as the empty results show.
    store("/c");
    subject.async_get_max_history_id([this](boost::system::error_code const&, std::int64_t) { results.push_back("max"); });
    // An io_context that has stopped returns from run() at once until it is restarted, which would
    // make the next line prove nothing.
    io.restart();
    io.run();  // returns: nothing is outstanding any more
    EXPECT_TRUE(results.empty());
    EXPECT_EQ((std::vector<std::string>{"db begin", "db store /a"}), log->get());
}

// ---------------------------------------------------------------------------
// Real files

class ThreatsStoreFile : public ThreatsStore
{
protected:
    // A real SQLite database takes the place of the recording one, while the fixture's store and
    // its results stay the same.
    std::shared_ptr<px_threats_data_base_t> open(std::string const& file, bool trace = false)
    {
        return std::make_shared<px_threats_data_base_sqlite_t>(file, 4, 1, trace);
    }

    scratch_dir_t dir{"threats-store"};
};

TEST_F(ThreatsStoreFile, ABatchIsOneTransactionWithASavepointPerStore)
{
    scoped_log_capture_t capture;  // first: it also takes the lines held before a sink existed
    auto db = open(dir.path() + "/t.db");
    // Marks how many lines opening the file has logged, so the check below starts with the batch's
    // own statements.
    std::size_t const opening = capture.log().texts(NB_LOG_DEBUG).size();
    subject.set_trace(true);
    // The three stores are queued before the database is given, so they wait together and go into
    // one batch. With the database there first, /a could have been committed alone.
    store("/a");
    store("/b");
    store("/c");
    subject.use_database(db);
    db.reset();
    ASSERT_TRUE(run_until_results(3));
    std::vector<std::string> transaction;
    auto const lines = capture.log().texts(NB_LOG_DEBUG);
    // Keeps the transaction control statements: lines without the prefix and those with INSERT or
    // SELECT are passed over. The prefix "Threats database: " is 18 characters long, hence the 18
    // in the substr.
    for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(opening); line != lines.end(); ++line)
        if (line->find("Threats database: ") == 0 && line->find("INSERT") == std::string::npos &&
            line->find("SELECT") == std::string::npos)
            transaction.push_back(line->substr(18));
    EXPECT_EQ((std::vector<std::string>{"BEGIN IMMEDIATE TRANSACTION;", "SAVEPOINT p;", "RELEASE p;", "SAVEPOINT p;",
                                        "RELEASE p;", "SAVEPOINT p;", "RELEASE p;", "COMMIT;"}),
              transaction);
    EXPECT_EQ((std::vector<std::string>{"/a Success 1", "/b Success 2", "/c Success 3"}), results);
}

// A small tmpfs holds the file; a filler takes the rest of the space.
TEST_F(ThreatsStoreFile, AFullDiskFailsItsBatchAndTheFileGoesOnOnceThereIsSpace)
{
    std::string const mnt = dir.path() + "/mnt";
    ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0700));
    // Mounting needs privileges that a test run may lack, so a refusal skips the test instead of
    // failing it.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs mount here";
    // Unmounts on every way out of the test, a failed ASSERT included. The lazy MNT_DETACH is
    // needed because the fixture's store outlives this object and may still have the file open.
    struct unmount_t
    {
        std::string path;
        ~unmount_t() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    std::string const file = mnt + "/t.db";
    subject.use_database(open(file));
    // Creates the first row while there is space, so the later failure concerns a working database
    // and not its creation.
    store("/before");
    ASSERT_TRUE(run_until_results(1));
    ASSERT_EQ("/before Success 1", results[0]);

    std::string const filler = mnt + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        std::string const block(4096, 'f');
        // Writes 4096-byte blocks until one fails, which is when the tmpfs is full. The end of the
        // scope closes the file.
        while (out.write(block.data(), block.size()))
            ;
    }
    auto big = threat("/big");
    // A 256 KiB value makes the row far larger than any space left over in the file's own pages,
    // so the insert must ask the full disk for more.
    big->sha1 = std::string(256 * 1024, 's');
    subject.async_store(big, [this](boost::system::error_code const& ec, std::int64_t id) {
        results.push_back("/big " + ec.message() + " " + std::to_string(id));
    });
    ASSERT_TRUE(run_until_results(2));
    // The second result is the completion itself and not a "db error" line, so a full disk fails
    // the batch without costing the store its database.
    EXPECT_EQ("/big No space left on device 0", results[1]);

    ASSERT_EQ(0, std::remove(filler.c_str()));
    store("/after");
    ASSERT_TRUE(run_until_results(3));
    // The comparison stops before the id, which this test doesn't fix.
    EXPECT_EQ(0u, results[2].find("/after Success ")) << results[2];
    EXPECT_EQ("/before\n/after\n", px_sqlite_shell(file, "SELECT path FROM threat ORDER BY threat_id;"))
        << "the same file, with every row committed before";
}

}  // namespace

// Runs the shared DbWorker cases with this harness as their type; GoogleTest lists them under the
// prefix ThreatsStore/DbWorker.
INSTANTIATE_TYPED_TEST_SUITE_P(ThreatsStore, DbWorker, threats_store_harness_t);
