// Threats end to end: the real daemon with a threats database in a scratch
// var_lib_dir, the stand-in engine, a client that scans files carrying the
// test string (built at run time) and asks for operations and syncs on the
// threats its task registered, and a second client subscribed to threats.
// The database is looked at with the sqlite3 shell.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "kelpra/kelpra_cure.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;
using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// Builds the acknowledgement a client sends after a THREAT_SYNC_RESPONSE, naming the history id it
// was given. The tests below wait on its effects: subscribers hear of the record, and a task held
// back by it can finish.
M ack_message(std::int64_t history_id)
{
    M m = px_client_message(M::MY_THREAT_NOTIFICATION);
    m.set_history_id(history_id);
    return m;
}

// Adds two helpers to the shared fixture: one plants files that the scans will find, the other
// opens a second link that listens for threats. Each test scans first, then operates on the threat
// ids the scan handed to its client.
class Threats : public threats_fixture_t
{
protected:
    // An infected file of `owner` with `mode` in `dir` (the tree when empty).
    std::string infected(std::string const& name, std::string const& dir = "", mode_t mode = 0644,
                         uid_t owner = 0) const
    {
        // The mode is set explicitly after writing, because the one fopen gives a new file depends
        // on the umask. The default 0644 lets other users read the file but not write to it.
        std::string const path = (dir.empty() ? tree.path() : dir) + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
        ::chown(path.c_str(), owner, owner);
        ::chmod(path.c_str(), mode);
        return path;
    }

    // A client subscribed to threats.
    std::unique_ptr<client_peer_t> subscriber()
    {
        auto c = std::make_unique<client_peer_t>(socket_path);
        // Waits for the THREATS_SUBSCRIBED answer before returning, so a record made by the test
        // afterwards falls within the subscription. A test that expects an announcement therefore
        // has to call this before it sends its operation.
        S const subscribed = ask(*c, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED);
        EXPECT_EQ(db(), subscribed.dbpath());
        return c;
    }
};

} // namespace

TEST_F(Threats, AReportIsStoredWithOwnerIdentityAndDigestsAndAnnounced)
{
    std::string const path = infected("report.com");
    // Taken after infected() has set owner and mode, since both calls change the ctime that is
    // compared with the session row below.
    struct stat st{};
    ::stat(path.c_str(), &st);
    auto watcher = subscriber();
    client_peer_t client(socket_path);
    scan_inbox_t box;
    std::uint32_t task = 0;
    auto const ids = scan(client, box, tree.path(), &task);
    ASSERT_EQ(1u, ids.count(path));
    // A threat that is registered but not yet stored has a negative id, counted downwards: the
    // first is -1, a second one -2. Stored threats are addressed by the positive threat_id of
    // their row.
    ASSERT_EQ(-1, ids.at(path));

    S const answer = ask(client, px_threat_op_message(1, -1, qm::THREAT_OP_REPORT), S::THREATS_OP_RESPONSE);
    EXPECT_EQ("op=6", px_op_outcome(answer)) << answer.ShortDebugString();
    S const notice = expect(*watcher, S::THREATS_NOTIFICATION);
    // The shell ends each row with a newline, so one is appended to the expected number: history
    // id 1 is compared as "1\n".
    EXPECT_EQ(sql("SELECT MAX(history_id) FROM history;"), std::to_string(notice.history_id()) + "\n");
    // The digests are stored as raw bytes, not hex: 20 bytes for SHA-1 and 32 for SHA-256. The 0
    // is the owner uid that infected() gives by default, and the final 1 says that director is
    // NULL.
    EXPECT_EQ(path + "|0|20|32|1\n",
              sql("SELECT path, owner_uid, length(sha1), length(sha256), director IS NULL FROM threat;"));
    // Device, inode and ctime identify the file itself rather than its name. They must equal what
    // stat returned before the scan.
    EXPECT_EQ(std::to_string(st.st_dev) + "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_ctime) + "\n",
              sql("SELECT dev, ino, ctime FROM session;"));
    // Event 1 is the detection. The row also ties the threat to the client's origin and pid and to
    // the scan task whose number scan() returned through its last argument.
    EXPECT_EQ("1|" + std::to_string(qm::APP_GENERIC) + "|" + std::to_string(px_test_origin_pid) + "|" +
                  std::to_string(task) + "\n",
              sql("SELECT event, origin, origin_pid, task_id FROM history;"));
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(path)) << "the file is unchanged";
    std::string const report_line =
        "Notice: Threats: APP_GENERIC-" + std::to_string(px_test_origin_pid) + ": \"" + path + "\"";
    EXPECT_TRUE(px_eventually([&] {
        // rfind with position 0 can match at the start of the line alone, so this is a prefix
        // test. Whatever the daemon writes after the quoted path is left open.
        for (auto const& line : daemon.stderr_lines())
            if (line.rfind(report_line, 0) == 0)
                return true;
        return false;
    })) << daemon.stderr_text();
}

TEST_F(Threats, AnIgnoredThreatIsDroppedAndAnIdServesOneRequest)
{
    infected("a.com");
    infected("b.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    // The two files get ids -1 and -2. Which file has which is not checked, as the outcome below
    // is the same either way.
    ASSERT_EQ(2u, scan(client, box, tree.path()).size());

    EXPECT_EQ("op=7", op_outcome(client, 1, -1, qm::THREAT_OP_IGNORE));
    // The IGNORE above used up id -1, so the same request under a new serial finds no record.
    EXPECT_EQ("error=80", op_outcome(client, 2, -1, qm::THREAT_OP_IGNORE));
    // Two requests on one id back to back: the first takes it.
    client.send(px_threat_op_message(3, -2, qm::THREAT_OP_REPORT));
    // Sent without waiting for the answer to serial 3, so that the id has to be taken when the
    // first request is accepted and not when it is completed.
    client.send(px_threat_op_message(4, -2, qm::THREAT_OP_REPORT));
    // Keyed by serial, so the check does not depend on the order of the answers: the refusal of 4
    // may arrive before the report of 3 is committed.
    std::map<std::uint32_t, std::string> answers;
    for (int i = 0; i < 2; ++i) {
        S const a = expect(client, S::THREATS_OP_RESPONSE);
        answers[a.serial()] = px_op_outcome(a);
    }
    EXPECT_EQ((std::map<std::uint32_t, std::string>{{3, "op=6"}, {4, "error=80"}}), answers);
    // The report is answered once its batch is committed.
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;")) << "the ignored one is not stored";
}

// A sync gives the history id to the client that asked and holds the announcement back until that
// client acknowledges it. The watcher is a separate link, so its silence and its notification can
// be checked apart from the answers.
TEST_F(Threats, ASyncedHistoryIdReachesSubscribersOnlyOnceAcknowledged)
{
    infected("sync.com");
    auto watcher = subscriber();
    client_peer_t client(socket_path);
    scan_inbox_t box;
    ASSERT_EQ(1u, scan(client, box, tree.path()).size());

    struct case_t
    {
        std::int64_t id;
        // Zero is no valid id at all and is refused as an argument. -7 has the form of an unstored
        // threat's id, but with one infected file just -1 was given out, so it is not found.
        int error;
    } const refused[] = {{0, qm::EC_INVALID_ARGUMENT}, {-7, qm::EC_RECORD_NOT_FOUND}};
    for (auto const& c : refused) {
        S const a = ask(client, px_threat_sync_message(1, c.id), S::THREAT_SYNC_RESPONSE);
        EXPECT_EQ(c.error, a.error().code()) << c.id;
        EXPECT_FALSE(a.has_history_id());
    }
    S const synced = ask(client, px_threat_sync_message(2, -1), S::THREAT_SYNC_RESPONSE);
    ASSERT_FALSE(synced.has_error()) << synced.ShortDebugString();
    EXPECT_TRUE(watcher->quiet(500)) << "not announced before the acknowledgement";

    client.send(ack_message(synced.history_id()));
    EXPECT_EQ(synced.history_id(), expect(*watcher, S::THREATS_NOTIFICATION).history_id());
    // The first acknowledgement settled this history id. A repeat is logged as unexpected and must
    // not announce the record a second time.
    client.send(ack_message(synced.history_id()));
    EXPECT_TRUE(daemon.wait_line("Warning: Threats: Unexpected history_id received")) << daemon.stderr_text();
    EXPECT_TRUE(watcher->quiet(300));
}

TEST_F(Threats, AFileReplacedAfterRegistrationIsRefusedAndLeftAlone)
{
    std::string const path = infected("swap.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    ASSERT_EQ(1u, scan(client, box, tree.path()).size());
    // Created after the scan, so it has no threat id of its own. It has the same bytes as swap.com
    // but another inode, and the rename puts it under the registered path: equal content is not
    // enough for the daemon to accept the file.
    std::string const other = infected("other.com");
    ASSERT_EQ(0, ::rename(other.c_str(), path.c_str()));

    S const a = ask(client, px_threat_op_message(1, -1, qm::THREAT_OP_DELETE), S::THREATS_OP_RESPONSE);
    EXPECT_EQ("error=" + std::to_string(qm::EC_FILE_WAS_CHANGED), px_op_outcome(a));
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(path));
    // The refused DELETE must leave no trace in the database either, not even the detection.
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM history;"));
}

TEST_F(Threats, StoredThreatsFollowTheirStateAndNeutralisedOnesAreGoneAfterARestart)
{
    infected("kept.com");
    infected("ignored.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, tree.path());
    ASSERT_EQ(2u, ids.size());
    // Serial 1 can be reused because each operation is answered before the next is sent.
    for (auto const& entry : ids)
        EXPECT_EQ("op=6", op_outcome(client, 1, entry.second, qm::THREAT_OP_REPORT));
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat;") == 2; }));
    // From here on the threats go by their database ids, no longer by the negative ones from the
    // scan. The cast has the pattern matched against text whatever type the column holds.
    std::int64_t const kept = count("SELECT threat_id FROM threat WHERE CAST(path AS TEXT) LIKE '%kept.com';");
    std::int64_t const ignored = count("SELECT threat_id FROM threat WHERE CAST(path AS TEXT) LIKE '%ignored.com';");

    // The threat is already stored, so a second REPORT is refused with a code of its own. It
    // differs from the 80 that ids without an open record get below.
    EXPECT_EQ("error=60", op_outcome(client, 2, kept, qm::THREAT_OP_REPORT));
    EXPECT_EQ("op=7", op_outcome(client, 3, ignored, qm::THREAT_OP_IGNORE));
    EXPECT_EQ("error=80", op_outcome(client, 4, ignored, qm::THREAT_OP_DELETE))
        << "a neutralised threat is no longer served";
    EXPECT_EQ("error=80", op_outcome(client, 5, 999999, qm::THREAT_OP_DELETE));

    // The second daemon gets the same var_lib_dir and so opens the same database file. The first
    // one must have exited before that, which is why its exit is waited for.
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    pellax_process_t again;
    ASSERT_TRUE(again.configure(config));
    ASSERT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000));
    // A single line is expected: the row of kept.com has survived with its id unchanged, and that
    // of ignored.com is gone.
    EXPECT_EQ(std::to_string(kept) + "\n", sql("SELECT threat_id FROM threat;"));
}

TEST_F(Threats, UnsubscribingIsAnsweredAtOnceWithAnAlarmWithoutError)
{
    auto watcher = subscriber();
    // The answer has the same tag as the alarm sent when the database fails. A client tells the
    // two apart by the error, which is absent here.
    S const alarm = ask(*watcher, px_client_message(M::UNSUBSCRIBE_FROM_THREATS), S::THREATS_ALARM);
    EXPECT_FALSE(alarm.has_error());
    infected("quiet.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    ASSERT_EQ(1u, scan(client, box, tree.path()).size());
    // The answer comes after the record is committed, so by the time the silence is measured there
    // is something that could have been announced.
    EXPECT_EQ("op=6", op_outcome(client, 1, -1, qm::THREAT_OP_REPORT));
    EXPECT_TRUE(watcher->quiet(500)) << "no notification after unsubscribing";
}

// One threat is settled by an operation, the other by a sync with its acknowledgement. The task
// may report FINISHED after both, so the state is checked before and after the last step.
TEST_F(Threats, ATaskFinishesOnlyOnceItsThreatsAreAnsweredAndAcknowledged)
{
    infected("one.com");
    infected("two.com");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    std::uint32_t task = 0;
    auto const ids = scan(client, box, tree.path(), &task);
    ASSERT_EQ(2u, ids.size());

    client.send(px_threat_op_message(1, -1, qm::THREAT_OP_REPORT));
    // The same inbox goes on receiving after the scan, so a FINISHED state that arrives among the
    // answers is recorded in it and found by has_state below.
    ASSERT_TRUE(box.receive_until(client, [&] { return box.messages.back().tag() == S::THREATS_OP_RESPONSE; }));
    client.send(px_threat_sync_message(2, -2));
    std::int64_t history_id = 0;
    // Zero stands for "no answer yet". The loop ends on the first THREAT_SYNC_RESPONSE that
    // carries a real history id.
    ASSERT_TRUE(box.receive_until(client, [&] {
        if (box.messages.back().tag() == S::THREAT_SYNC_RESPONSE)
            history_id = box.messages.back().history_id();
        return history_id != 0;
    }));
    EXPECT_FALSE(box.has_state(task, px::SCAN_STATE_FINISHED));
    EXPECT_TRUE(client.quiet(500)) << "FINISHING until the history id is acknowledged";

    client.send(ack_message(history_id));
    EXPECT_TRUE(box.receive_until(client, [&] { return box.has_state(task, px::SCAN_STATE_FINISHED); }))
        << daemon.stderr_text();
}

// A report is answered once its record is committed: another process's
// lock on the file delays the answer and the notification alike.
TEST_F(Threats, ABusyDatabaseDelaysAReportsAnswerUntilItsRecordIsCommitted)
{
    infected("busy.com");
    auto watcher = subscriber();
    client_peer_t client(socket_path);
    scan_inbox_t box;
    ASSERT_EQ(1u, scan(client, box, tree.path()).size());

    // The shell takes the exclusive lock, sleeps three seconds inside the transaction and then
    // commits. It runs in a thread because run_program returns when the program has ended.
    std::thread locker([&] {
        run_program("/usr/bin/sqlite3", {"sqlite3", "-batch", db(), "BEGIN EXCLUSIVE;", ".shell sleep 3", "COMMIT;"},
                    {"PATH=/usr/bin:/bin"});
    });
    // Gives the shell time to start and take the lock. About 2.5 of its 3 seconds are then left
    // when the report is asked for, so the bound of 2 seconds below holds with some margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto const asked = std::chrono::steady_clock::now();
    S const answer = ask(client, px_threat_op_message(1, -1, qm::THREAT_OP_REPORT), S::THREATS_OP_RESPONSE);
    auto const answered = std::chrono::steady_clock::now();
    EXPECT_EQ("op=6", px_op_outcome(answer));
    EXPECT_GT(answered - asked, std::chrono::seconds(2)) << "after the lock was given up";
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM threat;"));
    S const notice = expect(*watcher, S::THREATS_NOTIFICATION);
    EXPECT_GT(notice.history_id(), 0);
    // Reached even when a check above fails, since those are EXPECTs. An ASSERT would return from
    // the test and destroy a thread that is still joinable, which ends the process.
    locker.join();
}

// Deleting or moving a file needs write access to its directory, and in a sticky directory also
// ownership of the file or the directory. Curing rewrites the file and needs write access to the
// file itself. The cases vary directory mode, file mode and owner to tell these rules apart; a
// valid token lifts the restriction.
TEST_F(Threats, AChangeForAnotherUidFollowsTheKernelsRuleForThatUid)
{
    int const refused = qm::EC_PERMISSION_DENIED;
    struct case_t
    {
        char const* name;
        mode_t dir_mode;
        uid_t file_owner;
        mode_t file_mode;
        std::uint32_t uid;
        // The first letter selects the monitor's part in the loop below: 'g' has the token
        // confirmed, 'b' has it rejected, and an empty string matches neither.
        char const* token;
        qm::ThreatOp op;
        bool allowed;
    } const cases[] = {
        {"uid 1000 deletes root's file in root's 0755 directory", 0755, 0, 0644, 1000, "", qm::THREAT_OP_DELETE, false},
        {"root deletes it", 0755, 0, 0644, 0, "", qm::THREAT_OP_DELETE, true},
        {"uid 1000 with a valid token deletes it", 0755, 0, 0644, 1000, "good", qm::THREAT_OP_DELETE, true},
        {"uid 1000 with a wrong token", 0755, 0, 0644, 1000, "bad", qm::THREAT_OP_DELETE, false},
        {"uid 1000 deletes another user's file in a sticky 1777 directory", 01777, 1001, 0644, 1000, "",
         qm::THREAT_OP_DELETE, false},
        {"uid 1000 deletes root's file in a plain 0777 directory", 0777, 0, 0644, 1000, "", qm::THREAT_OP_DELETE, true},
        {"uid 1000 quarantines root's file in root's 0755 directory", 0755, 0, 0644, 1000, "",
         qm::THREAT_OP_QUARANTINE, false},
        {"uid 1000 quarantines root's file in a plain 0777 directory", 0777, 0, 0644, 1000, "",
         qm::THREAT_OP_QUARANTINE, true},
        {"uid 1000 cures root's 0644 file", 0777, 0, 0644, 1000, "", qm::THREAT_OP_CURE, false},
        {"uid 1000 cures root's 0666 file", 0755, 0, 0666, 1000, "", qm::THREAT_OP_CURE, true},
    };
    // Quarantines go to the quarantine directory at the mount point.
    tmpfs_mount_t fs;
    if (!fs.valid())
        GTEST_SKIP() << fs.reason();
    ::chmod(fs.path().c_str(), 0755);
    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory, d0, d1 and so on, so its scan finds one file and
        // leftovers of refused cases do not get in the way.
        std::string const dir = fs.path() + "/d" + std::to_string(n++);
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        std::string const path = infected("f.com", dir, c.file_mode, c.file_owner);
        // The test string cannot be cured: a cure is tried on a file whose
        // mark has the engine cure it.
        bool const curing = c.op == qm::THREAT_OP_CURE;
        std::string const content = curing ? "kelpra: cure\n" : kelpra_process_t::test_string();
        // Opening with "w" truncates the existing file and keeps its inode, owner and mode, so
        // what infected() set for the case still holds. It must happen before the scan, because a
        // file changed later could be refused for that reason.
        if (curing) {
            std::FILE* f = std::fopen(path.c_str(), "w");
            std::fputs(content.c_str(), f);
            std::fclose(f);
        }
        ::chmod(dir.c_str(), c.dir_mode);
        client_peer_t client(c.uid == 0 ? socket_path : user_socket);
        scan_inbox_t box;
        auto const ids = scan(client, box, dir);
        ASSERT_EQ(1u, ids.count(path)) << daemon.stderr_text();
        // Counted per case, as the database is shared by all of them. The checks below look at the
        // rows added since this point.
        std::int64_t const before = count("SELECT COUNT(*) FROM history;");

        client.send(px_threat_op_message(1, ids.at(path), c.op, c.token));
        if (*c.token == 'g') {
            ASSERT_TRUE(answer_token(c.token));
        }
        // The daemon asks its monitor about the token and the test answers in the monitor's place.
        // The request is awaited before the rejection goes out.
        if (*c.token == 'b') {
            In m = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
            m.set_token(c.token);
            m.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
            ASSERT_TRUE(daemon.monitor().expect(Out::CHECK_TOKEN_REQUEST)) << daemon.stderr_text();
            daemon.monitor().send(m);
        }
        // A refused cure is not answered for here: it has to fail on permissions without the test
        // playing any part at the engine.
        if (c.allowed && c.op == qm::THREAT_OP_CURE) {
            ASSERT_TRUE(answer_kp(engine->socket_path())) << "the cure goes to the engine";
        }
        S const answer = expect(client, S::THREATS_OP_RESPONSE);
        // An allowed delete or quarantine takes the file away from its path. An allowed cure
        // leaves it there with the engine's cured text, and a refused operation leaves it with its
        // old content.
        bool const gone = c.allowed && c.op != qm::THREAT_OP_CURE;
        EXPECT_EQ(gone, ::access(path.c_str(), F_OK) != 0) << "moved or deleted only when allowed";
        if (!gone) {
            EXPECT_EQ(c.allowed ? kelpra_cured_text : content, read_file_or_empty(path));
        }
        if (*c.token == 'b') {
            EXPECT_EQ("error=" + std::to_string(refused), px_op_outcome(answer)) << "refused before anything";
            continue;
        }
        if (!c.allowed) {
            // Another user's refusal names no operation and writes nothing:
            // the threat still waits for its report.
            EXPECT_EQ("error=" + std::to_string(refused), px_op_outcome(answer));
            // The log line names the step that failed. For the first case it is: Error: Delete
            // failed: Permission denied: "<path>".
            char const* step = c.op == qm::THREAT_OP_CURE         ? "Cure failed: "
                               : c.op == qm::THREAT_OP_QUARANTINE ? "Quarantine failed: "
                                                                  : "Delete failed: ";
            EXPECT_TRUE(daemon.wait_line(std::string("Error: ") + step + "Permission denied: \"" + path + "\""))
                << daemon.stderr_text();
            // The same negative id is used again. It works because a refusal, unlike an operation
            // that was carried out, does not use the id up.
            EXPECT_EQ("op=6", op_outcome(client, 2, ids.at(path), qm::THREAT_OP_REPORT));
            // One row more, not two: the detection written by this REPORT. The refused attempt has
            // added none.
            ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == before + 1; }));
            EXPECT_EQ("1\n", sql("SELECT event FROM history ORDER BY history_id DESC LIMIT 1;"));
            continue;
        }
        ASSERT_TRUE(answer.has_op()) << answer.ShortDebugString();
        EXPECT_EQ(c.op, answer.op());
        EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
        // The threat was not stored before the operation, so two rows are added: the detection and
        // then the neutralisation.
        ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == before + 2; }));
        // Both columns may be NULL, and a comparison with NULL gives NULL, which the shell would
        // print as an empty field. IFNULL turns it into 0, so success reads "0|1": not the refusal
        // code, and neutralised.
        EXPECT_EQ("0|1\n", sql("SELECT IFNULL(error_code, 0)=" + std::to_string(refused) +
                               ", IFNULL(neutralized, 0) FROM history ORDER BY history_id DESC LIMIT 1;"))
            << "the neutralisation is recorded";
    }
}

TEST_F(Threats, AFlowsInfectedFileIsHandedOverAndNeutralisedByItsActionAndStillDenied)
{
    std::string const path = infected("flow.com");
    auto watcher = subscriber();
    client_peer_t client(socket_path);
    M open = px_client_message(M::OPEN_FLOW);
    open.set_origin(qm::APP_PELLAX);
    open.set_pid(77);
    client.send(open);
    // Opening a flow makes the daemon connect to the engine. That link has to be answered here,
    // before FLOW_READY can be expected.
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_EQ(S::FLOW_READY, expect(client, S::FLOW_READY).tag());
    M options = px_client_message(M::FLOW_OPTIONS_NOTIFICATION);
    px::ActionSet* actions = options.add_flow_options()->mutable_actions();
    // The delete is set for a known virus and for an incurable one alike, and no operation is
    // requested by the client: the option set alone decides what happens to the file.
    actions->set_on_known_virus(qm::FILE_ACTION_DELETE);
    actions->set_on_incurable(qm::FILE_ACTION_DELETE);
    client.send(options);
    M event = px_client_message(M::FLOW_DATA_NOTIFICATION);
    px::FlowPath* p = event.add_flow_path();
    p->set_path(path);
    p->set_ask_id(1);
    client.send(event);

    S const answer = expect(client, S::FLOW_ANSWER);
    ASSERT_EQ(1, answer.deny_size()) << answer.ShortDebugString();
    // The answer names the ask_id of the event. Access is denied even though the file is removed,
    // so whoever waits on that request does not get the infected content.
    EXPECT_EQ(1u, answer.deny(0));
    EXPECT_GT(expect(*watcher, S::THREATS_NOTIFICATION).history_id(), 0);
    // Both rows carry the origin and pid given in OPEN_FLOW, so the automatic delete is attributed
    // to the flow's client just as the detection is.
    EXPECT_EQ("1|" + std::to_string(qm::APP_PELLAX) + "|77\n4|" + std::to_string(qm::APP_PELLAX) + "|77\n",
              sql("SELECT event, origin, origin_pid FROM history ORDER BY history_id;"))
        << "detected, then the delete the option set names";
    EXPECT_EQ("1\n", sql("SELECT IFNULL(neutralized, 0) FROM history WHERE event=4;"));
    EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "deleted";
}

// The stand-in client: "threats" prints every announcement until SIGINT;
// "scan --act report" reports every threat it finds on its own link.
TEST_F(Threats, TheStandInClientReportsWhatItFindsAndASubscriberSeesIt)
{
    std::string const tool = PX_BINARY_DIR "/tools/pellax-client";
    std::string const bad = infected("bad.com");
    tree.write("good.txt", "plain");
    ::chmod((tree.path() + "/good.txt").c_str(), 0644);
    program_run_t watcher(tool, {"pellax-client", "--socket", socket_path, "threats"}, {});
    // Once the subscription is in, its query of the latest history id goes to
    // the store before the scan's report does.
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- SUBSCRIBE_TO_THREATS")) << daemon.stderr_text();

    child_result_t scanned;
    // run_program blocks until the tool exits, and the tool cannot finish until the engine link
    // has been answered. The scan therefore runs in a thread while this one plays the engine.
    std::thread scan([&] {
        scanned = run_program(tool, {"pellax-client", "--socket", socket_path, "scan", "--act", "report", tree.path()},
                              {});
    });
    // Kept in a variable and asserted after the join, because an ASSERT here would leave the test
    // with the thread still running.
    bool const answered = answer_kp(engine->socket_path());
    scan.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(1, scanned.status) << scanned.out << scanned.err;
    auto const lines = px_split_lines(scanned.out);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), bad + ": EICAR-Test-File FOUND")) << scanned.out;
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), bad + ": Report done")) << scanned.out;
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat;") == 1; }));

    // Leaves the watcher time to receive and print the notification, as SIGINT ends it and its
    // whole output is compared below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0, ::kill(watcher.pid(), SIGINT));
    auto const watched = watcher.wait();
    EXPECT_EQ(0, watched.status) << watched.out << watched.err;
    std::string const latest = sql("SELECT MAX(history_id) FROM history;");
    // History id 0 shows that the subscription was made on an empty database. The shell's trailing
    // newline is cut from the latest id so that it can stand in the middle of the line.
    EXPECT_EQ("subscribed: " + db() + ", history id 0\nnotification: history id " +
                  latest.substr(0, latest.size() - 1) + ": " + bad + ": EICAR-Test-File: detected\n",
              watched.out);

    // An unknown action is rejected as a usage error with status 2, distinct from the 1 of a scan
    // that found something.
    auto const usage = run_program(tool, {"pellax-client", "--socket", socket_path, "scan", "--act", "burn", "/"}, {});
    EXPECT_EQ(2, usage.status);
    EXPECT_NE(std::string::npos, usage.err.find("--act wants one of report, ignore, cure")) << usage.err;
}

// Another process makes the file malformed: the store gives it up, every
// subscriber is alarmed, the next numbered file is opened and serves a new
// subscription.
TEST_F(Threats, ADatabaseFailureAlarmsEverySubscriberAndTheDatabaseReopens)
{
    std::string const infected_path = infected("broken.com");
    auto first = subscriber();
    auto second = subscriber();
    client_peer_t client(socket_path);
    scan_inbox_t box;
    ASSERT_EQ(1u, scan(client, box, tree.path()).size());
    // Replaces the table's definition with one that cannot be parsed. Changing schema_version then
    // makes a connection that is already open drop its cached schema and read the broken one.
    // Without it the daemon could go on working with what it had loaded.
    ASSERT_EQ("", sql("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='CREATE TABLE history(' "
                      "WHERE name='history'; PRAGMA schema_version=999;"));

    // This report is what brings the damage to light: the store meets the broken schema when it
    // writes the record, and the error reaches the client as the answer.
    EXPECT_EQ("error=" + std::to_string(qm::EC_DATA_CORRUPTED), op_outcome(client, 1, -1, qm::THREAT_OP_REPORT))
        << "a report whose record was lost is no report";
    for (auto* watcher : {first.get(), second.get()}) {
        S const alarm = expect(*watcher, S::THREATS_ALARM);
        EXPECT_EQ(qm::EC_DATA_CORRUPTED, alarm.error().code()) << alarm.ShortDebugString();
    }
    std::string const next = lib.path() + "/" + px_config_t::threats_db_name + "_1.db";
    ASSERT_TRUE(daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + next + "\"", 15000))
        << daemon.stderr_text();
    // The alarm ended the old subscription, so the client has to subscribe again. The answer names
    // the new file, which shows which database now serves it.
    S const again = ask(*first, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED);
    EXPECT_EQ(next, again.dbpath());
    EXPECT_TRUE(second->quiet(300)) << "an alarmed client is no longer subscribed";
    // The failed report did not use up id -1, so the same threat can be reported again and lands
    // in the new database.
    EXPECT_EQ("op=6", op_outcome(client, 2, -1, qm::THREAT_OP_REPORT)) << "the threat was there to ask for again";
    // The new file is queried by its own path, as the record must be in that one and not in the
    // file that was given up.
    EXPECT_EQ(infected_path + "\n", px_sqlite_shell(next, "SELECT CAST(path AS TEXT) FROM threat;"));
}
