// The threats subscriber of the stand-in client against the real daemon
// while root records twelve thousand threats: it prints every history row,
// in order, soon after the last answer, also when its output was not read
// meanwhile, and once each through a read of the database that fails in the
// middle (said once, tried again until it succeeds); and SIGTERM ends it at
// once however far behind its printing is, blocked on a full pipe included.
// A daemon that ends (SIGTERM, kill -9) while the subscriber waits to read
// again: every row announced is printed, once and in order, before the
// subscriber ends, or said with its id where it still cannot be read.
// Subscribers (root's and a user's of the threats, root's of the quarantine)
// that had not read what the daemon announced when it ended (a clean stop,
// kill -9, a garbage log left, a user's reader keeping the files open):
// every record and entry is printed, and nothing is made beside the
// databases. Across a restart, the ids the new daemon removed are said so
// in their place, and the entries it numbered anew are found.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/fault_shim.h"
#include "common/infected_file.h"
#include "common/read_file.h"
#include "common/sqlite_shell.h"
#include "common/tmpfs_mount.h"
#include "common/user_sqlite_reader.h"
#include "core/px_config.h"
#include "e2e/pellax_client_db_fixture.h"

using namespace pellax_client_db_test;

namespace {

using clock_type = std::chrono::steady_clock;

// How many reads the fault shim made fail, by the lines it wrote in `err`.
std::size_t failed_reads(std::string const& err)
{
    std::size_t n = 0;
    for (auto const& line : px_split_lines(err))
        n += line.rfind("px_fault_shim: pread64 #", 0) == 0;
    return n;
}

TEST_F(PellaxClientDb, TheThreatsSubscriberPrintsEveryOneOfManyThreatsOnceAndEndsAtOnceWhenTold)
{
    unsigned const n = 12000;
    tmpfs_mount_t many("size=128m,mode=0755");
    ASSERT_TRUE(many.valid()) << many.reason();
    std::string const dir = many.path() + "/many";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    for (unsigned i = 0; i < n; ++i) {
        std::FILE* f = std::fopen((dir + "/f" + std::to_string(i) + ".com").c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs("kelpra: cure\n", f);
        std::fclose(f);
    }

    // Three subscribers, none read while the threats are recorded: one is
    // read to its end afterwards; one too, but its reads of the database
    // fail for a while once the threats are recorded, from the middle of
    // its backlog; the last one never, its pipe full.
    piped_client_t reader(args({"threats"}));
    px_fault_arm_t const arm;
    std::string const failing_err = arm.path() + ".err";
    piped_client_t failing(args({"threats"}),
                           {"LD_PRELOAD=" + px_fault_shim_path(), "PX_FAULTS=pread64:1+:EIO:" + db() + "*",
                            "PX_FAULTS_ARMED=" + arm.path()},
                           failing_err);
    piped_client_t unread(args({"threats"}));
    std::string const subscribed = reader.line();
    std::string const head = "subscribed: " + db() + ", history id ";
    ASSERT_EQ(0u, subscribed.rfind(head, 0)) << subscribed;
    std::string const since = subscribed.substr(head.size());
    ASSERT_EQ(subscribed, failing.line());
    ASSERT_EQ(subscribed, unread.line());

    auto const r = run_serving_engine(socket_path, {"scan", "--act", "report", dir});
    auto const answered = clock_type::now();
    // The failing one is far behind, blocked on its pipe: its next read
    // fails.
    arm.set(true);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("scanned: 12000 files, 12000 threats, 0 errors, ")) << r.err;
    std::vector<std::string> const rows =
        px_split_lines(sql("SELECT history_id FROM history WHERE history_id > " + since + " ORDER BY history_id;"));
    ASSERT_LE(n, rows.size());

    // Every row, in order, each once.
    std::vector<std::string> printed;
    while (printed.size() < rows.size()) {
        std::string const line = reader.line();
        if (line.empty())
            break;  // nothing for 20 s
        if (!notified_id(line).empty())
            printed.push_back(notified_id(line));
    }
    auto const caught_up = clock_type::now() - answered;
    EXPECT_EQ(rows, printed);
    EXPECT_GT(std::chrono::seconds(30), caught_up)
        << std::chrono::duration_cast<std::chrono::milliseconds>(caught_up).count() << " ms";

    // The one whose reads fail says so once, where it is, and goes on from
    // there once they succeed again (after one more failed try at least):
    // every row, in order, each once.
    printed.clear();
    std::vector<std::string> said;
    auto const read_failing = [&](auto const& until) {
        while (!until()) {
            std::string const line = failing.line();
            if (line.empty())
                return false;  // nothing for 20 s
            if (!notified_id(line).empty())
                printed.push_back(notified_id(line));
            else
                said.push_back(line);
        }
        return true;
    };
    ASSERT_TRUE(read_failing([&] { return !said.empty(); })) << read_file_or_empty(failing_err);
    ASSERT_GT(rows.size(), printed.size());
    // (SQLite names a read that fails in more than one way.)
    EXPECT_EQ(0u, said.front().rfind("notification: history id " + rows[printed.size()] + " (cannot read " + db() + ": ", 0))
        << said.front();
    ASSERT_TRUE(px_eventually([&] { return failed_reads(read_file_or_empty(failing_err)) >= 2; }))
        << read_file_or_empty(failing_err);
    arm.set(false);
    EXPECT_TRUE(read_failing([&] { return printed.size() >= rows.size(); }));
    EXPECT_EQ(rows, printed);
    EXPECT_EQ(1u, said.size()) << said.back();

    // The other one is still far behind, blocked on its pipe: SIGTERM ends
    // it at once, with the subscriber's planned end.
    ASSERT_TRUE(unread.running());
    auto const signalled = clock_type::now();
    ASSERT_EQ(0, ::kill(unread.pid(), SIGTERM));
    int const status = unread.wait_exit(60000);
    auto const took = clock_type::now() - signalled;
    EXPECT_EQ(0, status);
    EXPECT_GE(std::chrono::seconds(1), took)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The environment that makes a client's reads of the database fail (EIO)
// while `arm` is set.
std::vector<std::string> failing_reads(px_fault_arm_t const& arm, std::string const& db)
{
    return {"LD_PRELOAD=" + px_fault_shim_path(), "PX_FAULTS=pread64:1+:EIO:" + db + "*",
            "PX_FAULTS_ARMED=" + arm.path()};
}

// The daemon ended by the case's signal, and the exit status that follows.
class PellaxClientDbEnd : public PellaxClientDb, public testing::WithParamInterface<std::pair<int, int>>
{
};

TEST_P(PellaxClientDbEnd, TheThreatsSubscriberPrintsEveryAnnouncedRowWhenTheDaemonEndsDuringAHold)
{
    auto const [signo, status] = GetParam();
    // Three subscribers: one that reads throughout; one whose reads fail
    // until the daemon has ended, its database readable then; one whose
    // reads fail throughout.
    piped_client_t plain(args({"threats"}));
    px_fault_arm_t const held_arm;
    px_fault_arm_t const kept_arm;
    std::string const held_err = held_arm.path() + ".err";
    piped_client_t held(args({"threats"}), failing_reads(held_arm, db()), held_err);
    piped_client_t kept(args({"threats"}), failing_reads(kept_arm, db()), kept_arm.path() + ".err");
    std::string const subscribed = plain.line();
    std::string const head = "subscribed: " + db() + ", history id ";
    ASSERT_EQ(0u, subscribed.rfind(head, 0)) << subscribed;
    ASSERT_EQ(subscribed, held.line());
    ASSERT_EQ(subscribed, kept.line());
    held_arm.set(true);
    kept_arm.set(true);

    curable_dir("cures", 3, 0);
    auto const r = run_serving_engine(socket_path, {"scan", "--act", "cure", fs.path() + "/cures"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    std::vector<std::string> const rows = px_split_lines(sql("SELECT history_id FROM history WHERE history_id > "
                                                             + subscribed.substr(head.size()) + " ORDER BY history_id;"));
    // A detection and a cure each, every cure done.
    ASSERT_EQ(6u, rows.size());
    EXPECT_EQ(3, count("SELECT count(*) FROM history WHERE event=2 AND neutralized AND error_code IS NULL;"));

    // The plain one prints every row: each has been announced to all.
    std::vector<std::string> printed;
    while (printed.size() < rows.size()) {
        std::string const line = plain.line();
        ASSERT_FALSE(line.empty()) << "printed " << printed.size() << " of " << rows.size();
        if (!notified_id(line).empty())
            printed.push_back(line);
    }
    EXPECT_EQ(rows.back(), notified_id(printed.back()));
    // The others hold at the first row.
    std::string const hold = "notification: history id " + rows.front() + " (cannot read " + db() + ": ";
    for (auto* c : {&held, &kept}) {
        std::string const line = c->line();
        EXPECT_EQ(0u, line.rfind(hold, 0)) << line;
    }

    // The held one waits to read again, stopped so that no read of its own
    // comes before it has seen the daemon end; its database is readable by
    // then.
    ASSERT_EQ(0, ::kill(held.pid(), SIGSTOP));
    int stopped = 0;
    ASSERT_EQ(held.pid(), ::waitpid(held.pid(), &stopped, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(stopped));
    held_arm.set(false);
    daemon.signal(signo);
    ASSERT_EQ(status, daemon.wait_exit());
    // (What the daemon left; the clients add nothing.)
    std::string const left = files_in(lib.path());
    ASSERT_EQ(0, ::kill(held.pid(), SIGCONT));

    // Every row, once, in order, as the plain one printed it; then the lost
    // connection, an error.
    EXPECT_EQ(printed, lines_to_end(held));
    EXPECT_EQ(2, held.wait_exit(20000));
    EXPECT_TRUE(has_line(read_file_or_empty(held_err), "pellax-client: the daemon closed the connection"))
        << read_file_or_empty(held_err);

    // The one that still cannot read says which rows.
    auto const said = lines_to_end(kept);
    ASSERT_EQ(1u, said.size());
    EXPECT_EQ(0u, said.front().rfind(
                      "notification: history ids " + rows.front() + " to " + rows.back() + " (cannot read " + db() + ": ", 0))
        << said.front();
    EXPECT_EQ(2, kept.wait_exit(20000));
    EXPECT_EQ(left, files_in(lib.path()));
}

INSTANTIATE_TEST_SUITE_P(Stops, PellaxClientDbEnd,
                         testing::Values(std::make_pair(SIGTERM, 107), std::make_pair(SIGKILL, 128 + SIGKILL)),
                         [](auto const& info) { return std::string(::sigabbrev_np(info.param.first)); });

std::uint32_t const subscribing_user = 1000;

// The history ids a threats subscriber printed rows of, or said with
// `reason` ("notification: history ids N to M (no longer in DB: REASON)"),
// from its lines, in order; another line ends up as itself.
std::vector<std::string> said_ids(std::vector<std::string> const& lines, std::string const& db, std::string const& reason)
{
    std::vector<std::string> ids;
    for (auto const& line : lines) {
        if (!notified_id(line).empty()) {
            ids.push_back(notified_id(line));
            continue;
        }
        std::string const tail = " (no longer in " + db + ": " + reason + ")";
        long long first = 0;
        long long last = 0;
        char rest = 0;
        if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0
            && (std::sscanf(line.c_str(), "notification: history ids %lld to %lld (%c", &first, &last, &rest) == 3
                || std::sscanf(line.c_str(), "notification: history id %lld (%c", &first, &rest) == 2)) {
            for (long long id = first; id <= std::max(first, last); ++id)
                ids.push_back(std::to_string(id) + " removed");
            continue;
        }
        ids.push_back(line);
    }
    return ids;
}

// How the daemon ends while its subscribers had not yet read what it
// announced, and what it leaves: its status; a garbage log written over
// where its log was; a user's reader keeping the databases open across
// the stop (the daemon then leaves its logs and wal-indexes).
struct last_read_case_t
{
    char const* name;
    int signo;
    int status;
    bool garbage_log;
    bool readers_lock;
};

void PrintTo(last_read_case_t const& c, std::ostream* out) { *out << c.name; }

class PellaxClientLastRead : public PellaxClientDb, public testing::WithParamInterface<last_read_case_t>
{
protected:
    std::string quarantine_db() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }
};

TEST_P(PellaxClientLastRead, SubscribersThatHadNotReadPrintEveryAnnouncedRecordAndMakeNothing)
{
    last_read_case_t const& c = GetParam();
    ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
    std::string const users_socket = client_socket(subscribing_user);
    ASSERT_FALSE(users_socket.empty());
    // Three subscribers, each stopped right after it subscribed: root's and
    // a user's to the threats, root's to the quarantine.
    piped_client_t roots(args({"threats"}));
    piped_client_t users({"pellax-client", "--socket", users_socket, "threats"}, {}, "", subscribing_user);
    piped_client_t quarantine(args({"quarantine"}));
    std::string const subscribed = roots.line();
    std::string const head = "subscribed: " + db() + ", history id ";
    ASSERT_EQ(0u, subscribed.rfind(head, 0)) << subscribed;
    ASSERT_EQ(subscribed, users.line());
    ASSERT_EQ("subscribed: " + quarantine_db(), quarantine.line());
    for (auto* s : {&roots, &users, &quarantine})
        ASSERT_TRUE(suspend(*s));

    auto const r = run_serving_engine(socket_path, {"scan", "--act", "quarantine", infected_dir(fs.path(), "q", 3)});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    std::vector<std::string> const rows = px_split_lines(
        sql("SELECT history_id FROM history WHERE history_id > " + subscribed.substr(head.size()) + " ORDER BY history_id;"));
    // A detection and a quarantine each.
    ASSERT_EQ(6u, rows.size());
    std::vector<std::string> const entries =
        px_split_lines(px_sqlite_shell(quarantine_db(), "SELECT file_id FROM file ORDER BY file_id;"));
    ASSERT_EQ(3u, entries.size());

    std::unique_ptr<user_sqlite_reader_t> threats_reader;
    std::unique_ptr<user_sqlite_reader_t> quarantine_reader;
    if (c.readers_lock) {
        threats_reader = std::make_unique<user_sqlite_reader_t>(db(), "SELECT count(*) FROM threat;", subscribing_user);
        quarantine_reader = std::make_unique<user_sqlite_reader_t>(quarantine_db(), "SELECT count(*) FROM file;", subscribing_user);
        ASSERT_TRUE(threats_reader->ready() && quarantine_reader->ready());
    }
    daemon.signal(c.signo);
    ASSERT_EQ(c.status, daemon.wait_exit());
    if (c.garbage_log)
        for (auto const& file : {db(), quarantine_db()})
            std::ofstream(file + "-wal") << std::string(8192, 'g');
    std::string const left = files_in(lib.path());
    EXPECT_EQ(c.signo == SIGKILL || c.readers_lock || c.garbage_log, left.find("-wal ") != std::string::npos) << left;
    for (auto* s : {&roots, &users, &quarantine})
        ASSERT_EQ(0, ::kill(s->pid(), SIGCONT));

    // Each threats subscriber prints every record once, in order, then says
    // the connection was lost.
    for (auto* s : {&roots, &users}) {
        SCOPED_TRACE(s == &roots ? "root's" : "the user's");
        EXPECT_EQ(rows, said_ids(lines_to_end(*s), db(), "removed at the daemon's start"));
        EXPECT_EQ(2, s->wait_exit(20000));
    }
    // The quarantine's tells where each entry is.
    std::vector<std::string> changed;
    for (auto const& line : lines_to_end(quarantine)) {
        std::string const tail = ": EICAR-Test-File: in quarantine";
        EXPECT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
        std::size_t const id = std::string("changed: ").size();
        changed.push_back(line.substr(id, line.find(' ', id) - id));
    }
    EXPECT_EQ(entries, changed);
    EXPECT_EQ(2, quarantine.wait_exit(20000));
    EXPECT_EQ(left, files_in(lib.path())) << "made by the subscribers";
}

last_read_case_t const last_read_cases[] = {
    {"a_clean_stop", SIGTERM, 107, false, false},
    {"a_kill", SIGKILL, 128 + SIGKILL, false, false},
    {"a_garbage_log", SIGTERM, 107, true, false},
    {"a_readers_lock", SIGTERM, 107, false, true},
};

INSTANTIATE_TEST_SUITE_P(Ends, PellaxClientLastRead, testing::ValuesIn(last_read_cases),
                         [](testing::TestParamInfo<last_read_case_t> const& info) { return std::string(info.param.name); });

// A daemon stopped and started again before its subscribers read what it
// announced (they were stopped): the new one removed the records of the
// threats that were neutralised when it opened the database, and numbered
// the quarantine's entries anew. Every history id announced is printed or
// said removed, in order, and every entry is in the quarantine under its
// new number.
TEST_F(PellaxClientDb, AcrossARestartEveryIdIsPrintedOrSaidRemovedAndEntriesAreFoundUnderTheirNewNumbers)
{
    std::string const quarantine_db = lib.path() + "/" + px_config_t::quarantine_db_name + ".db";
    piped_client_t threats(args({"threats"}));
    piped_client_t quarantine(args({"quarantine"}));
    std::string const subscribed = threats.line();
    std::string const head = "subscribed: " + db() + ", history id ";
    ASSERT_EQ(0u, subscribed.rfind(head, 0)) << subscribed;
    ASSERT_EQ("subscribed: " + quarantine_db, quarantine.line());
    ASSERT_TRUE(suspend(threats));
    ASSERT_TRUE(suspend(quarantine));

    // Quarantined, reported, quarantined: the records removed at the next
    // start lie before, between and after those kept.
    for (auto const& [act, dir, n] : {std::make_tuple("quarantine", "a", 2u), std::make_tuple("report", "b", 1u),
                                      std::make_tuple("quarantine", "c", 1u)}) {
        auto const r = run_serving_engine(socket_path, {"scan", "--act", act, infected_dir(fs.path(), dir, n)});
        EXPECT_EQ(1, r.status) << r.out << r.err;
    }
    std::vector<std::string> expected;
    for (auto const& row : px_split_lines(sql("SELECT h.history_id, CAST(t.path AS TEXT) LIKE '%/b/%' FROM history h "
                                              "JOIN threat t "
                                              "ON t.threat_id=h.threat_id WHERE h.history_id > "
                                              + subscribed.substr(head.size()) + " ORDER BY h.history_id;")))
        expected.push_back(row.substr(0, row.find('|')) + (row.substr(row.find('|') + 1) == "1" ? "" : " removed"));
    ASSERT_EQ(7u, expected.size());
    std::map<std::string, std::string> const old_ids = [&] {
        std::map<std::string, std::string> ids;
        for (auto const& row : px_split_lines(px_sqlite_shell(quarantine_db, "SELECT CAST(uuid AS TEXT), file_id FROM file;")))
            ids[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
        return ids;
    }();
    ASSERT_EQ(3u, old_ids.size());

    daemon.signal(SIGTERM);
    ASSERT_EQ(107, daemon.wait_exit());
    pellax_process_t again;
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    ASSERT_TRUE(again.configure(config));
    ASSERT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000))
        << again.stderr_text();
    // The quarantine indexed again (a client's first look has it done),
    // every entry under a new number.
    auto const listed = run_program(
        client, {"pellax-client", "--socket", px_client_socket(again, ::getuid()), "--timeout", "60", "quarantine", "--list"}, {});
    ASSERT_EQ(0, listed.status) << listed.out << listed.err;
    std::map<std::string, std::string> new_ids;
    for (auto const& line : px_split_lines(listed.out)) {
        std::size_t const colon = line.find(": ");
        if (line.rfind("entry ", 0) == 0 && colon != std::string::npos)
            new_ids[line.substr(colon + 2, line.find(' ', colon + 2) - colon - 2)] = line.substr(6, colon - 6);
    }
    ASSERT_EQ(old_ids.size(), new_ids.size()) << listed.out;
    for (auto const& [uuid, id] : old_ids)
        ASSERT_NE(id, new_ids[uuid]) << listed.out;
    ASSERT_EQ(0, ::kill(threats.pid(), SIGCONT));
    ASSERT_EQ(0, ::kill(quarantine.pid(), SIGCONT));

    EXPECT_EQ(expected, said_ids(lines_to_end(threats), db(), "removed at the daemon's start"));
    EXPECT_EQ(2, threats.wait_exit(20000));
    std::vector<std::string> const lines = lines_to_end(quarantine);
    ASSERT_EQ(old_ids.size(), lines.size());
    for (auto const& line : lines) {
        std::string const uuid = line.substr(line.find(' ', 9) + 1, line.find(' ', line.find(' ', 9) + 1) - line.find(' ', 9) - 1);
        ASSERT_EQ(1u, old_ids.count(uuid)) << line;
        EXPECT_EQ(0u, line.rfind("changed: " + old_ids.at(uuid) + " " + uuid + " ", 0)) << line;
        std::string const tail = ": EICAR-Test-File: in quarantine as entry " + new_ids[uuid]
                                 + " (numbered anew at the daemon's start)";
        EXPECT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
    }
    EXPECT_EQ(2, quarantine.wait_exit(20000));
    EXPECT_TRUE(again.running()) << again.end_text();
}

}  // namespace
