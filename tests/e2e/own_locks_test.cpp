// A scan of var_lib_dir, by root and by another uid, opens and closes the
// daemon's own database files like any others: every lock the daemon holds
// on them is still held after it, and a reader that opens the database
// afterwards, while the daemon records, finds it guarded: the daemon lives
// and the database stays whole.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/infected_file.h"
#include "common/proc_locks.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

struct scanner_t
{
    char const* name;
    std::uint32_t uid;
};

void PrintTo(scanner_t const& s, std::ostream* out) { *out << s.name; }

std::string print_locks(std::set<px_file_lock_t> const& locks)
{
    std::string text;
    for (auto const& [kind, type, file, start, end] : locks)
        text += "  " + kind + " " + type + " " + file + " " + start + ".." + end + "\n";
    return text.empty() ? "  (none)\n" : text;
}

class OwnLocks : public threats_fixture_t, public testing::WithParamInterface<scanner_t>
{
protected:
    void SetUp() override
    {
        // Readable by every user, as the README has it.
        ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        threats_fixture_t::SetUp();
        ASSERT_TRUE(daemon.wait_line("Debug: Quarantine database: Database opened successfully: \"" + qdb() + "\"",
                                     15000))
            << daemon.stderr_text();
    }

    std::string qdb() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }

    // Every file of both databases.
    std::vector<std::string> files() const
    {
        std::vector<std::string> all;
        for (auto const& file : {db(), qdb()})
            for (char const* suffix : {"", "-wal", "-shm"})
                all.push_back(file + suffix);
        return all;
    }

    // The locks on the files once the daemon is idle: the same twice,
    // 300 ms apart.
    std::set<px_file_lock_t> settled_locks() const
    {
        std::set<px_file_lock_t> last = px_locks_on(files());
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            auto now = px_locks_on(files());
            if (now == last)
                break;
            last = std::move(now);
        }
        return last;
    }

    std::string infected(std::string const& name) const { return write_infected_file(tree.path() + "/" + name); }
};

TEST_P(OwnLocks, AScanOfVarLibDirLeavesThemAndAReaderFindsTheDatabaseGuarded)
{
    std::vector<std::string> const paths = {infected("a.com"), infected("b.com"), infected("c.com")};
    client_peer_t client(socket_path);
    scan_inbox_t threats;
    auto const ids = scan(client, threats, tree.path());
    ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();

    auto const before = settled_locks();
    // The daemon guards each database file and each wal-index with a lock.
    for (auto const& file : {db(), db() + "-shm", qdb(), qdb() + "-shm"}) {
        bool held = false;
        for (auto const& lock : before)
            held = held || std::get<2>(lock) == file;
        EXPECT_TRUE(held) << file << "\n" << print_locks(before);
    }

    // The scan opens and closes every file of var_lib_dir, the databases'
    // among them, which are scanned like any others.
    std::uint32_t const uid = GetParam().uid;
    std::string const scanner_socket = uid == ::getuid() ? socket_path : client_socket(uid);
    ASSERT_FALSE(scanner_socket.empty());
    client_peer_t scanner(scanner_socket);
    scan_inbox_t box;
    ASSERT_TRUE(box.subscribe(scanner, px_subscribe_message(true, true))) << daemon.stderr_text();
    scanner.send(px_start_message(++serial_, lib.path()));
    std::uint32_t task = 0;
    ASSERT_TRUE(box.receive_until(scanner, [&] {
        for (auto const& m : box.messages)
            if (m.tag() == S::START_SCAN_RESPONSE && m.serial() == serial_)
                task = m.task_id();
        return task != 0;
    })) << daemon.stderr_text();
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(box.receive_until(scanner, [&] { return box.has_state(task, px::SCAN_STATE_FINISHING); }))
        << daemon.stderr_text();
    std::set<std::string> scanned;
    for (auto const& r : box.reports(task))
        scanned.insert(r.scanreport().object());
    for (auto const& file : files())
        EXPECT_EQ(1u, scanned.count(file)) << file << " scanned";

    auto const after = px_locks_on(files());
    for (auto const& lock : before)
        EXPECT_EQ(1u, after.count(lock)) << "still held after the scan:\n"
                                         << print_locks({lock}) << "before:\n"
                                         << print_locks(before) << "after:\n"
                                         << print_locks(after);

    // A root reader opens the database (a subscriber reading what it was
    // told of) and keeps it open, and another opens it anew while each of
    // three REPORTs is recorded.
    auto const open_reader = [&] {
        sqlite3* reader = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(db().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr));
        sqlite3_busy_timeout(reader, 20000);
        return reader;
    };
    auto const count_threats = [](sqlite3* reader) {
        sqlite3_stmt* st = nullptr;
        int n = -1;
        if (sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM threat;", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    sqlite3* const kept = open_reader();
    EXPECT_EQ(0, count_threats(kept)) << sqlite3_errmsg(kept);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        client.send(px_threat_op_message(++serial_, ids.at(paths[i]), qm::THREAT_OP_REPORT));
        sqlite3* const anew = open_reader();
        count_threats(anew);
        S const answer = expect(client, S::THREATS_OP_RESPONSE, 20000);
        ASSERT_EQ(S::THREATS_OP_RESPONSE, answer.tag()) << "the daemon " << daemon.end_text();
        EXPECT_EQ("op=6", px_op_outcome(answer)) << answer.ShortDebugString();
        EXPECT_EQ(static_cast<int>(i + 1), count_threats(anew)) << sqlite3_errmsg(anew);
        EXPECT_EQ(static_cast<int>(i + 1), count_threats(kept)) << sqlite3_errmsg(kept);
        sqlite3_close(anew);
    }
    sqlite3_close(kept);

    client_peer_t later(socket_path);
    EXPECT_TRUE(px_served(later));
    EXPECT_TRUE(daemon.running()) << daemon.end_text();
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    EXPECT_EQ(paths[0] + "\n" + paths[1] + "\n" + paths[2] + "\n",
              sql("SELECT CAST(path AS TEXT) FROM threat ORDER BY 1;"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
}

INSTANTIATE_TEST_SUITE_P(Scanners, OwnLocks,
                         testing::Values(scanner_t{"Root", 0}, scanner_t{"AnotherUid", 65534}),
                         [](testing::TestParamInfo<scanner_t> const& info) { return std::string(info.param.name); });

}  // namespace
