// Threats stored per second through the threats store (a burst of new
// threats: find by file, threat, session and history rows, batched in one
// transaction with a savepoint each, completions on the event loop) against a
// plain loop of the same statements inside one transaction on a connection
// with the same pragmas, on the same data, in the same run; once without and
// once with the savepoint around each threat that the store's stores keep.
// Prints store/plain for both.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "common/scratch_dir.h"
#include "framework/nb_log.h"
#include "rate_reporter.h"
#include "threats/px_sqlite.h"
#include "threats/px_threats_data_base_sqlite.h"
#include "threats/px_threats_store.h"

namespace {

// Both benchmarks use this one size, so an iteration stores the same number of threats in each.
std::size_t const burst = 1000;

// The threats of one burst: new files, each with its detection event.
std::vector<std::shared_ptr<px_threat_t>> make_threats(std::uint64_t& next)
{
    std::vector<std::shared_ptr<px_threat_t>> threats;
    threats.reserve(burst);
    // next belongs to the caller and runs on across bursts: the first burst makes file-1 to
    // file-1000, the second starts at file-1001. No path repeats within a run, so each threat is
    // an insert of a new file.
    for (std::size_t i = 0; i < burst; ++i, ++next) {
        qm::ScanReport report;
        report.set_object("/home/user/downloads/file-" + std::to_string(next) + ".bin");
        report.add_virus()->set_name("Test.Virus.Name");
        auto t = std::make_shared<px_threat_t>(0, 1700000000, 2049, next, std::move(report));
        t->stat.set_ctime(1700000000);
        t->stat.set_uid(1000);
        t->owner_user = "user";
        // Filler of the real digest lengths, 20 bytes for SHA-1 and 32 for SHA-256, so that the
        // rows have a realistic size.
        t->sha1 = std::string(20, '\x11');
        t->sha256 = std::string(32, '\x22');
        // bm_plain() reads this entry through history.front(), so a threat without an event would
        // break it.
        t->add_event(1).origin_pid = 1234;
        threats.push_back(std::move(t));
    }
    return threats;
}

// Turns a reported database error into an exception, so that a run with missing rows does not end
// in a rate.
class no_errors_t : public px_threats_store_t::delegate_t
{
    void on_database_error(boost::system::error_code const&) override { throw std::runtime_error("database error"); }
};

void bm_store(benchmark::State& state)
{
    scratch_dir_t dir("bench-threats-store");
    boost::asio::io_context io;
    no_errors_t delegate;
    px_threats_store_t store(io, &delegate);
    // The arguments after the path match those bm_plain() makes its schema with; change them
    // together or the two sides no longer compare.
    store.use_database(std::make_shared<px_threats_data_base_sqlite_t>(dir.path() + "/t.db", 4, 1, false));
    std::uint64_t next = 1;
    std::size_t done = 0;
    // Refers to the counter by reference, so done must outlive the pending stores. An exception
    // thrown here by a handler on the event loop comes out of run_one() and ends the benchmark.
    auto const completion = [&done](boost::system::error_code const& ec, std::int64_t) {
        if (ec)
            throw std::runtime_error("store failed: " + ec.message());
        ++done;
    };
    for (auto _ : state) {
        // Building the threats is inside the timed loop here and in bm_plain() alike, so its cost
        // weighs on both rates.
        auto const threats = make_threats(next);
        done = 0;
        for (auto const& t : threats)
            store.async_store(t, completion);
        while (done < burst) {
            // An io_context that runs out of work is marked stopped, and run_one() then returns at
            // once without running later handlers. Without the restart this loop could spin for
            // ever while completions wait.
            io.restart();
            io.run_one();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
    store.stop();
}

// The same statements on a plain connection: the schema made by the database
// class, then the pragmas it sets, one transaction a burst.
void bm_plain(benchmark::State& state)
{
    scratch_dir_t dir("bench-threats-plain");
    std::string const file = dir.path() + "/t.db";
    { px_threats_data_base_sqlite_t make_schema(file, 4, 1, false); }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // foreign_keys and synchronous belong to a connection, not to the file, so making the schema
    // through another connection does not set them here.
    for (char const* pragma : {"PRAGMA foreign_keys=ON;", "PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;"})
        px_sqlite_exec(db, pragma);
    {
        // The prepared statements live in this inner block so that they are gone before
        // sqlite3_close(), which refuses to close a connection that still has statements.
        // IMMEDIATE takes the write lock at the start instead of at the first insert.
        px_sqlite_stmt_t begin(db, "BEGIN IMMEDIATE TRANSACTION;");
        px_sqlite_stmt_t commit(db, "COMMIT;");
        px_sqlite_stmt_t find(db,
                              "SELECT t.threat_id, EXISTS (SELECT 1 FROM history h WHERE h.threat_id=t.threat_id AND "
                              "h.neutralized) AS neutralized FROM threat t, session s WHERE t.path = ? AND s.dev  = ? "
                              "AND s.ino  = ? AND t.threat_id = s.threat_id ORDER BY t.threat_id desc;");
        px_sqlite_stmt_t threat(db, "INSERT INTO threat (path, moment, director, sha1, owner_uid, owner_user, sha256) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?);");
        px_sqlite_stmt_t session(db, "INSERT INTO session (threat_id, dev, ino, ctime) VALUES (?, ?, ?, ?);");
        px_sqlite_stmt_t history(db, "INSERT INTO history (threat_id, moment, origin, origin_pid, task_id, event, "
                                     "scanreport, neutralized, error_code, error_what) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                                     "?, ?);");
        // Runs a statement once and readies it for the next threat. Parameters left unbound are
        // NULL in SQLite, which is how director (3) in threat and task_id, neutralized, error_code
        // and error_what (5, 8, 9, 10) in history are stored; clearing the bindings keeps old
        // values from leaking into a later row.
        auto const done = [](px_sqlite_stmt_t& s) {
            s.step();
            s.clear_bindings();
            // Needed before the next bind: SQLite refuses to bind to a statement that was stepped
            // and not reset.
            s.reset();
        };
        // One name is enough, because each savepoint is released before the next one opens and
        // they never nest.
        px_sqlite_stmt_t savepoint(db, "SAVEPOINT p;");
        px_sqlite_stmt_t release(db, "RELEASE p;");
        // The registered argument picks the variant: 0 is the bare loop, 1 the loop with a
        // savepoint around each threat.
        bool const savepoints = state.range(0) != 0;
        std::uint64_t next = 1;
        for (auto _ : state) {
            auto const threats = make_threats(next);
            done(begin);
            for (auto const& t : threats) {
                if (savepoints)
                    done(savepoint);
                // SQLite integers are signed 64-bit, so the device and inode numbers are cast the
                // same way for the lookup and for the insert.
                auto const dev = static_cast<std::int64_t>(t->stat.dev());
                auto const ino = static_cast<std::int64_t>(t->stat.ino());
                find.bind_blob(1, t->report.object()).bind_int64(2, dev).bind_int64(3, ino);
                done(find);
                threat.bind_blob(1, t->report.object()).bind_int64(2, t->moment).bind_blob(4, t->sha1);
                threat.bind_int64(5, t->stat.uid()).bind_text(6, t->owner_user).bind_blob(7, t->sha256);
                done(threat);
                // Must be read before the session and history inserts, which would replace the
                // connection's last row id with their own.
                std::int64_t const id = sqlite3_last_insert_rowid(db);
                session.bind_int64(1, id).bind_int64(2, dev).bind_int64(3, ino);
                session.bind_int64(4, static_cast<std::int64_t>(t->stat.ctime()));
                done(session);
                auto const& event = t->history.front();
                history.bind_int64(1, id).bind_int64(2, event.moment).bind_int64(3, event.origin);
                history.bind_int64(4, event.origin_pid).bind_int64(6, event.event);
                history.bind_blob(7, t->report.SerializePartialAsString());
                done(history);
                if (savepoints)
                    done(release);
            }
            done(commit);
        }
    }
    sqlite3_close(db);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
}

// At least a second of measuring for each of the three, in real time, so that waits on the disk
// count as well.
BENCHMARK(bm_store)->Name("store")->UseRealTime()->MinTime(1.0);
BENCHMARK(bm_plain)->Name("plain")->Arg(0)->UseRealTime()->MinTime(1.0);
BENCHMARK(bm_plain)->Name("plain_savepoints")->Arg(1)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv)
{
    // Drops messages below notice level, whose formatting and output would otherwise be timed
    // along with the store.
    nb_log_threshold = NB_LOG_NOTICE;
    benchmark::Initialize(&argc, argv);
    rate_reporter_t reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const store = reporter.rates.find("store");
    // The one store rate is set against each baseline in turn: 20000/s against a plain loop of
    // 40000/s prints 0.50. A benchmark filtered out on the command line just loses its line.
    for (char const* baseline : {"plain", "plain_savepoints"}) {
        auto const plain = reporter.rates.find(baseline);
        if (store != reporter.rates.end() && plain != reporter.rates.end() && plain->second > 0)
            std::printf("threats stored: store %.0f/s, %s loop %.0f/s, ratio store/%s %.2f\n", store->second,
                        baseline, plain->second, baseline, store->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
