// Stored threats stay usable end to end: an owner clears a threat whose file
// is gone, another user's refusal leaves the record as it was (across a
// restart too), and one unchanged file reported again and again does not
// grow the database. The real daemon, the stand-in engine, the database
// looked at with the sqlite3 shell.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/kelpra_process.h"
#include "common/read_file.h"
#include "common/sanitizer.h"
#include "common/scan_inbox.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

class ThreatRecords : public threats_fixture_t
{
protected:
    // An infected file of `owner` in `dir`.
    static std::string infected(std::string const& dir, std::string const& name, uid_t owner = 0,
                                std::string const& content = kelpra_process_t::test_string())
    {
        std::string const path = dir + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(content.c_str(), f);
        std::fclose(f);
        EXPECT_EQ(0, ::chown(path.c_str(), owner, owner));
        EXPECT_EQ(0, ::chmod(path.c_str(), 0644));
        return path;
    }

    // Scans `dir` as root and stores every threat found with REPORT; the
    // stored threat id of `path`.
    std::int64_t store(std::string const& dir, std::string const& path)
    {
        client_peer_t client(socket_path);
        scan_inbox_t box;
        auto const ids = scan(client, box, dir);
        EXPECT_EQ(1u, ids.count(path)) << daemon.stderr_text();
        if (ids.count(path) == 0)
            return 0;
        EXPECT_EQ("op=6", op_outcome(client, 1, ids.at(path), qm::THREAT_OP_REPORT));
        std::string const where = "CAST(path AS TEXT)='" + path + "'";
        EXPECT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat WHERE " + where + ";") == 1; }));
        return count("SELECT threat_id FROM threat WHERE " + where + ";");
    }
};

} // namespace

// A file that is gone refuses nothing: the owner's IGNORE and DELETE clear
// the record, as root's would.
TEST_F(ThreatRecords, AnOwnerClearsAThreatWhoseFileIsGone)
{
    std::string const home = tree.path() + "/home";
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, ::chown(home.c_str(), 1000, 1000));
    std::string const ignored = infected(home, "ignored.com", 1000);
    std::string const deleted = infected(home, "deleted.com", 1000);
    std::int64_t const ignored_id = store(home, ignored);
    std::int64_t const deleted_id = store(home, deleted);
    ASSERT_GT(ignored_id, 0);
    ASSERT_GT(deleted_id, 0);
    ASSERT_EQ(0, ::unlink(ignored.c_str()));
    ASSERT_EQ(0, ::unlink(deleted.c_str()));

    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    client_peer_t user(user_socket);
    EXPECT_EQ("op=7", op_outcome(user, 1, ignored_id, qm::THREAT_OP_IGNORE)) << daemon.stderr_text();
    EXPECT_EQ("op=5", op_outcome(user, 2, deleted_id, qm::THREAT_OP_DELETE)) << daemon.stderr_text();
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history WHERE neutralized;") == 2; }));
    EXPECT_EQ("5\n4\n", sql("SELECT event FROM history WHERE neutralized ORDER BY history_id;"));
    EXPECT_EQ("error=80", op_outcome(user, 3, ignored_id, qm::THREAT_OP_IGNORE)) << "cleared for good";
}

// uid 1000 may not cure root's file: refused, logged, and nothing written, so
// that root's quarantine of it runs, before a restart and after one.
TEST_F(ThreatRecords, AnotherUsersRefusedCureLeavesRootsThreatUsable)
{
    tmpfs_mount_t fs;  // the quarantine goes to the directory at its mount point
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    ASSERT_EQ(0, ::chmod(fs.path().c_str(), 0755));
    std::string const now = infected(fs.path(), "now.com");
    std::string const later = infected(fs.path(), "later.com");
    std::int64_t const now_id = store(fs.path(), now);
    std::int64_t const later_id = store(fs.path(), later);
    ASSERT_GT(now_id, 0);
    ASSERT_GT(later_id, 0);
    int const rows = count("SELECT COUNT(*) FROM history;");

    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    client_peer_t user(user_socket);
    EXPECT_EQ("error=24", op_outcome(user, 1, now_id, qm::THREAT_OP_CURE));
    EXPECT_EQ("error=24", op_outcome(user, 2, later_id, qm::THREAT_OP_CURE));
    EXPECT_TRUE(daemon.wait_line("Error: Cure failed: Permission denied: \"" + now + "\"")) << daemon.stderr_text();
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(now));

    client_peer_t root(socket_path);
    EXPECT_EQ("op=2", op_outcome(root, 1, now_id, qm::THREAT_OP_QUARANTINE)) << daemon.stderr_text();
    EXPECT_NE(0, ::access(now.c_str(), F_OK)) << "quarantined";
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == rows + 1; }));
    EXPECT_EQ("3|1\n", sql("SELECT event, neutralized FROM history ORDER BY history_id DESC LIMIT 1;"))
        << "the refusals wrote nothing";

    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    pellax_process_t again;
    ASSERT_TRUE(again.configure(config));
    ASSERT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000));
    std::string const again_socket = px_client_socket(again, 0);
    ASSERT_FALSE(again_socket.empty());
    client_peer_t root_again(again_socket);
    EXPECT_EQ("op=2", op_outcome(root_again, 1, later_id, qm::THREAT_OP_QUARANTINE)) << again.stderr_text();
    EXPECT_NE(0, ::access(later.c_str(), F_OK)) << "quarantined after the restart";
}

// A file monitor's flow that reports one unchanged infected file again and
// again: one threat, one small repeat row per report, no report copies. Each
// report is stored (and announced) before the next event is sent, so that
// none is folded into another.
TEST_F(ThreatRecords, RepeatedReportsOfOneUnchangedFileDoNotGrowTheDatabase)
{
    std::string const path = infected(tree.path(), "again.com");
    client_peer_t watcher(socket_path);
    ASSERT_EQ(S::THREATS_SUBSCRIBED,
              ask(watcher, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED).tag());
    client_peer_t client(socket_path);
    M open = px_client_message(M::OPEN_FLOW);
    open.set_origin(qm::APP_PELLAX);
    open.set_pid(77);
    client.send(open);
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_EQ(S::FLOW_READY, expect(client, S::FLOW_READY).tag());
    M options = px_client_message(M::FLOW_OPTIONS_NOTIFICATION);
    options.add_flow_options()->mutable_actions()->set_on_known_virus(qm::FILE_ACTION_REPORT);
    client.send(options);
    auto report = [&](std::uint32_t ask) {
        M event = px_client_message(M::FLOW_DATA_NOTIFICATION);
        px::FlowPath* p = event.add_flow_path();
        p->set_path(path);
        p->set_ask_id(ask);
        client.send(event);
        S const answer = expect(client, S::FLOW_ANSWER);
        return answer.deny_size() == 1 && answer.deny(0) == ask &&
               expect(watcher, S::THREATS_NOTIFICATION).history_id() > 0;
    };
    ASSERT_TRUE(report(1)) << daemon.stderr_text();
    auto const bytes = [&] {
        return count("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size();");
    };
    int const before = bytes();

    // A repeat row takes some 30 bytes, a copy of the report in it would
    // take more than the 64 a row is allowed below.
#ifdef PX_UNDER_ASAN
    int const reports = 500;  // the same rows, in the time the sanitizer leaves
#else
    int const reports = 2000;
#endif
    for (int i = 2; i <= reports; ++i)
        ASSERT_TRUE(report(static_cast<std::uint32_t>(i))) << i;
    EXPECT_EQ(reports, count("SELECT COUNT(*) FROM history;"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM history WHERE scanreport IS NOT NULL;")) << "one report, the first";
    EXPECT_EQ(reports - 1, count("SELECT COUNT(*) FROM history WHERE event=6;"));
    EXPECT_LT(bytes() - before, reports * 64) << "bytes for " << reports << " reports";
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(path));
}

// One user's threat in a huge file does not hold up another user's
// operation: uid 1000's REPORT of a 6 GiB sparse file (no disk used) gets no
// digests, and root's QUARANTINE of a fresh threat meanwhile is answered in
// far less time than those digests would take.
TEST_F(ThreatRecords, AUsersHugeFileDoesNotHoldUpAnotherUsersOperation)
{
    tmpfs_mount_t fs;
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    ASSERT_EQ(0, ::chmod(fs.path().c_str(), 0755));
    std::string const home = tree.path() + "/home";
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, ::chown(home.c_str(), 1000, 1000));
    std::string const huge = infected(home, "huge.com", 1000);
    ASSERT_EQ(0, ::truncate(huge.c_str(), off_t(6) << 30));
    std::string const fresh = infected(fs.path(), "fresh.com");

    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    client_peer_t user(user_socket);
    scan_inbox_t user_box;
    auto const user_ids = scan(user, user_box, home);
    ASSERT_EQ(1u, user_ids.count(huge)) << daemon.stderr_text();
    client_peer_t root(socket_path);
    scan_inbox_t root_box;
    auto const root_ids = scan(root, root_box, fs.path());
    ASSERT_EQ(1u, root_ids.count(fresh)) << daemon.stderr_text();

    user.send(px_threat_op_message(1, user_ids.at(huge), qm::THREAT_OP_REPORT));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ("op=2", op_outcome(root, 1, root_ids.at(fresh), qm::THREAT_OP_QUARANTINE)) << daemon.stderr_text();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 4.0) << "the digests of 6 GiB take longer";
    EXPECT_EQ("op=6", px_op_outcome(expect(user, S::THREATS_OP_RESPONSE, 30000)));
    EXPECT_TRUE(daemon.wait_line("Debug: HashWorker: No digests of \"" + huge + "\": larger than 4294967296 bytes"))
        << daemon.stderr_text();
    std::string const where = "CAST(path AS TEXT)='" + huge + "'";
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat WHERE " + where + ";") == 1; }));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat WHERE " + where + " AND sha1 IS NULL AND sha256 IS NULL;"))
        << "recorded without digests";
}

// Operations pipelined on one stored threat run one after the other: the
// first neutralises it, every later one finds no open record (80), and the
// file keeps its one threat and session row with one event for the operation.
TEST_F(ThreatRecords, OperationsPipelinedOnOneThreatRunOneAtATime)
{
    struct case_t
    {
        qm::ThreatOp op;
        char const* answer;
        int event;
        // What the file holds: the test string, or the stand-in engine's
        // mark of a file whose cure rewrites it clean.
        std::string content = kelpra_process_t::test_string();
    };
    case_t const cases[] = {
        {qm::THREAT_OP_IGNORE, "op=7", 5},
        {qm::THREAT_OP_DELETE, "op=5", 4},
        {qm::THREAT_OP_QUARANTINE, "op=2", 3},
        {qm::THREAT_OP_CURE, "op=1", 2, "kelpra: cure\n"},
    };
#ifdef PX_UNDER_ASAN
    int const requests = 200;
#else
    int const requests = 500;
#endif
    tmpfs_mount_t fs;  // the quarantine goes to the directory at its mount point
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    ASSERT_EQ(0, ::chmod(fs.path().c_str(), 0755));
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.op));
        std::string const dir = fs.path() + "/" + std::to_string(c.op);
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        std::string const path = infected(dir, "one.com", 0, c.content);
        std::int64_t const id = store(dir, path);
        ASSERT_GT(id, 0);

        client_peer_t client(socket_path);
        for (int i = 1; i <= requests; ++i)
            client.send(px_threat_op_message(static_cast<std::uint32_t>(i), id, c.op));
        // The cure's own engine link.
        if (c.op == qm::THREAT_OP_CURE) {
            ASSERT_TRUE(answer_kp(engine->socket_path()));
        }
        std::map<std::string, int> outcomes;
        for (int i = 1; i <= requests; ++i) {
            S const answer = expect(client, S::THREATS_OP_RESPONSE, 30000);
            ASSERT_EQ(S::THREATS_OP_RESPONSE, answer.tag()) << i << daemon.stderr_text();
            ++outcomes[px_op_outcome(answer)];
        }
        EXPECT_EQ((std::map<std::string, int>{{c.answer, 1}, {"error=80", requests - 1}}), outcomes);

        std::string const where = "threat_id IN (SELECT threat_id FROM threat WHERE CAST(path AS TEXT)='" + path + "')";
        ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history WHERE " + where + ";") == 2; }))
            << sql("SELECT * FROM history WHERE " + where + ";");
        EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat WHERE CAST(path AS TEXT)='" + path + "';"));
        EXPECT_EQ(1, count("SELECT COUNT(*) FROM session WHERE " + where + ";"));
        EXPECT_EQ(std::to_string(c.event) + "|1\n",
                  sql("SELECT event, neutralized FROM history WHERE " + where + " ORDER BY history_id DESC LIMIT 1;"));
    }
}
