// Scan information end to end: the real daemon with the test as its
// configuration daemon (it answers the engine lookups with the stand-in
// engine's socket), clients on the client sockets subscribing and starting
// scans of small trees.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"

using Out = qm::Pellax2MorvadMessage;
using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// Each test drives one scan or more through the same order of calls: start_engine(), files written
// into the tree, a subscription, a start message, started_task() for the id, then answer_kp(),
// without which a task gets no engine to scan with. Messages received while waiting for one thing
// stay in the scan_inbox_t, so states, records and reports are checked afterwards from that one
// store. The daemon serves before the test body runs, while the engine is left to the body because
// its delays and rules differ by test.
class ScanInfoRoad : public daemon_fixture_t
{
protected:
    void SetUp() override
    {
        qm::PellaxConfig config = client_config(qm::LOG_LEVEL_INFO);
        // Above the 50 files of the gathering test, so all its requests can be out at the engine
        // at once. The progress test lowers it to 8 to get a longer scan.
        config.set_kp_queue_size(64);
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
        ::chmod(tree.path().c_str(), 0755);
    }

    // To be called before anything uses engine->, and before the task's lookup is answered with
    // its socket path.
    void start_engine(kelpra_options_t options = {})
    {
        engine.reset(new kelpra_process_t(options));
    }

    // The mode is set explicitly so that a strict umask cannot keep the file from a scan run for
    // another uid, such as 4242 or 1000 below. Returns the full path, which is what reports and
    // client output name.
    std::string write(std::string const& name, std::string const& content)
    {
        std::string const path = tree.write(name, content);
        ::chmod(path.c_str(), 0644);
        return path;
    }
    // Writes clean0 to clean(n-1), each with its own content, so n is also the number of files,
    // requests and reports a test can expect from an otherwise empty tree.
    void clean_files(int n)
    {
        for (int i = 0; i < n; ++i)
            write("clean" + std::to_string(i), "clean file " + std::to_string(i));
    }

    // Receives until a START_SCAN_RESPONSE arrived; its task id.
    std::uint32_t started_task(client_peer_t& client, scan_inbox_t& box)
    {
        // Only messages that arrive from here on are searched, so a second start through the same
        // inbox does not return the first task's id. The response must therefore not have been
        // received before the call.
        std::size_t const from = box.messages.size();
        std::uint32_t id = 0;
        // An EXPECT, since ASSERT cannot be used in a function that returns a value: on failure
        // the test goes on with id 0.
        EXPECT_TRUE(box.receive_until(client, [&] {
            for (std::size_t i = from; i < box.messages.size(); ++i)
                if (box.messages[i].tag() == S::START_SCAN_RESPONSE) {
                    id = box.messages[i].task_id();
                    return true;
                }
            return false;
        })) << daemon.stderr_text();
        return id;
    }

    // Null until start_engine() runs; the test of refused subscriptions never needs it.
    std::unique_ptr<kelpra_process_t> engine;
    scratch_dir_t tree{"scan-info-tree"};
};

} // namespace

// Two subscribers watch one task: the starter, who asked for reports and so is expected to deal
// with the threat, and a second client who gets states only. The infected file leaves a threat
// nobody handles, which keeps the task in FINISHING until the starter unsubscribes. A second scan
// of the same tree then shows that the threat alone holds nothing.
TEST_F(ScanInfoRoad, SubscribersSeeTheLifeOfATaskAndAnUnhandledThreatHoldsItWhileItsStarterIsSubscribed)
{
    start_engine();
    std::string const clean = write("clean.txt", "nothing to see");
    std::string const infected = write("infected.com", kelpra_process_t::test_string());
    client_peer_t a(socket_path), b(socket_path);
    scan_inbox_t in_a, in_b;
    a.send(px_subscribe_message(true, true));
    // This subscription is awaited because it travels on another link than the start: unless it is
    // in place first, PENDING could be missed. The starter's own two messages share a link and
    // need no wait.
    ASSERT_TRUE(in_b.subscribe(b, px_subscribe_message(false, false))) << daemon.stderr_text();
    a.send(px_start_message(1, tree.path()));
    std::uint32_t const id = started_task(a, in_a);
    // The first task of a fresh daemon is number 1, which the log line "Scan #1" below relies on.
    ASSERT_EQ(1u, id);
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(in_a.receive_until(a, [&] { return in_a.has_state(id, px::SCAN_STATE_FINISHING); }))
        << daemon.stderr_text();
    ASSERT_TRUE(in_b.receive_until(b, [&] { return in_b.has_state(id, px::SCAN_STATE_FINISHING); }));

    // START_SCAN_RESPONSE came before every record of the task.
    EXPECT_EQ(S::START_SCAN_RESPONSE, in_a.messages.front().tag());
    std::vector<int> const to_finishing = {px::SCAN_STATE_PENDING, px::SCAN_STATE_RUNNING,
                                           px::SCAN_STATE_FINISHING};
    EXPECT_EQ(to_finishing, in_a.states(id));
    EXPECT_EQ(to_finishing, in_b.states(id));
    // One record for each state and none besides: the two reports cause no extra traffic to a
    // client that did not ask for them.
    EXPECT_EQ(3u, in_b.records(id).size());
    EXPECT_TRUE(in_b.records(id).front().has_details());
    EXPECT_EQ(::getuid(), in_b.records(id).front().details().origin_uid());

    auto const reports = in_a.reports(id);
    ASSERT_EQ(2u, reports.size());
    std::map<std::string, px::ScanInfoReport> by_path;
    // Reports may come in either order, so they are looked up by path.
    for (auto const& r : reports)
        by_path[r.scanreport().object()] = r;
    // The counts are checked before by_path is indexed, since operator[] would create an empty
    // report for a missing path and hide its absence.
    ASSERT_EQ(1u, by_path.count(clean));
    ASSERT_EQ(1u, by_path.count(infected));
    EXPECT_FALSE(by_path[clean].has_threat_id());
    EXPECT_TRUE(by_path[infected].has_threat_id());
    ASSERT_EQ(1, by_path[infected].scanreport().virus_size());
    EXPECT_FALSE(by_path[infected].scanreport().virus(0).name().empty());
    EXPECT_TRUE(in_b.reports(id).empty());

    // A handles nothing: the task waits in FINISHING until A unsubscribes.
    EXPECT_TRUE(b.quiet(1000));
    // Nothing but this message changes between the quiet second above and FINISHED, so it is what
    // releases the task.
    a.send(px_client_message(M::UNSUBSCRIBE_FROM_SCAN_INFO));
    ASSERT_TRUE(in_b.receive_until(b, [&] { return in_b.has_state(id, px::SCAN_STATE_FINISHED); }));
    std::vector<int> const all = {px::SCAN_STATE_PENDING, px::SCAN_STATE_RUNNING, px::SCAN_STATE_FINISHING,
                                  px::SCAN_STATE_FINISHED};
    EXPECT_EQ(all, in_b.states(id));
    // A threat found and left unhandled is still a successful scan: the status tells whether the
    // task ran to its end, not what it found.
    EXPECT_EQ(qm::EC_OK, in_b.records(id).back().result().final_status());
    EXPECT_TRUE(daemon.wait_line("Info: Scan #1: Finished, files scanned 2")) << daemon.stderr_text();
    EXPECT_TRUE(a.quiet(200)) << "nothing more after unsubscribing";

    // Without the starter subscribed nothing holds the task.
    a.send(px_start_message(2, tree.path()));
    // The id is taken from the response rather than assumed, and the task's own engine lookup has
    // to be answered again.
    std::uint32_t const next = started_task(a, in_a);
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(in_b.receive_until(b, [&] { return in_b.has_state(next, px::SCAN_STATE_FINISHED); }));
    EXPECT_EQ(all, in_b.states(next));
}

// With room for 64 requests and 50 files, all can wait at the engine during the same 300 ms and be
// answered close together, which gives the daemon something to gather. The files are clean, so
// although the starter stays subscribed no threat holds the task short of FINISHED.
TEST_F(ScanInfoRoad, ReportsAnsweredTogetherArriveInAFewNotificationsEachPathOnce)
{
    kelpra_options_t options;
    options.delay_ms = 300;
    start_engine(options);
    clean_files(50);
    client_peer_t a(socket_path);
    scan_inbox_t in;
    a.send(px_subscribe_message(true, true));
    a.send(px_start_message(1, tree.path()));
    std::uint32_t const id = started_task(a, in);
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(in.receive_until(a, [&] { return in.has_state(id, px::SCAN_STATE_FINISHED); }))
        << daemon.stderr_text();
    std::size_t carrying = 0;
    // A multiset keeps repeats: 50 entries here and 50 distinct ones in the set built below
    // together mean that no path was reported twice and none is missing.
    std::multiset<std::string> paths;
    for (auto const& r : in.records(id)) {
        // Records that carry only a state or progress are not counted.
        carrying += r.report_size() > 0 ? 1 : 0;
        for (auto const& report : r.report())
            paths.insert(report.scanreport().object());
    }
    // One notification a report would be 50. The engine answers them
    // together, but a busy machine (the sanitizers, other tests) reads those
    // answers over more windows: 17 were seen on two busy cores. Fewer than
    // one notification for every two reports still shows them gathered.
    EXPECT_LT(carrying, 25u);
    EXPECT_EQ(50u, paths.size());
    EXPECT_EQ(50u, std::set<std::string>(paths.begin(), paths.end()).size());
}

TEST_F(ScanInfoRoad, ProgressComesAtTheAskedIntervalAndTheEngineIsAskedForItOnlyWhileWanted)
{
    kelpra_options_t options;
    options.delay_ms = 20;
    start_engine(options);
    clean_files(200);
    // Eight requests at a time: the scan lasts about half a second.
    qm::PellaxConfig config = px_stderr_config(qm::LOG_LEVEL_INFO);
    // This configuration is built anew instead of from client_config(), so the run directory has
    // to be named again.
    config.set_run_dir(daemon.dir());
    // 200 files, 8 at a time, make 25 rounds of 20 ms, about 500 ms, which leaves room for a 200
    // ms interval to pass. With the 64 set at the start it would be 4 rounds, about 80 ms, and the
    // scan could end before any progress was due.
    config.set_kp_queue_size(8);
    daemon.monitor().send(px_config_response(config, 2));
    // Waited for so that the scan is not started before the daemon has dealt with the new
    // configuration.
    ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION));

    client_peer_t a(socket_path);
    scan_inbox_t in;
    // The 200 is the progress interval in milliseconds; the same number is looked for in the
    // engine's requests below.
    a.send(px_subscribe_message(false, false, 200));
    a.send(px_start_message(1, tree.path()));
    std::uint32_t const id = started_task(a, in);
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(in.receive_until(a, [&] { return in.has_state(id, px::SCAN_STATE_FINISHED); }))
        << daemon.stderr_text();
    std::uint64_t last = 0;
    std::size_t with_progress = 0;
    for (auto const& r : in.records(id)) {
        if (r.state() == px::SCAN_STATE_RUNNING && r.has_progress()) {
            ++with_progress;
            // Progress may repeat a count but must not go back.
            EXPECT_GE(r.progress().files_scanned(), last);
            last = r.progress().files_scanned();
        }
        if (r.state() == px::SCAN_STATE_FINISHING || r.state() == px::SCAN_STATE_FINISHED) {
            // The closing records carry the full totals whatever the interval, so a client need
            // not have caught the last periodic one.
            ASSERT_TRUE(r.has_progress());
            EXPECT_TRUE(r.progress().traverse_done());
            EXPECT_EQ(200u, r.progress().files_to_scan());
            EXPECT_EQ(200u, r.progress().files_scanned());
        }
    }
    // Only one is demanded, since how many intervals fit into the scan depends on the machine.
    EXPECT_GE(with_progress, 1u);
    auto const journal = engine->journal();
    // One request a file, so the journal's size is also where the next task's entries begin.
    ASSERT_EQ(200u, journal.size());
    for (auto const& e : journal)
        EXPECT_EQ(200u, e.request.scan_file_request().info_interval_ms());

    // Nobody wants progress any more: the engine is not asked for it.
    a.send(px_client_message(M::UNSUBSCRIBE_FROM_SCAN_INFO));
    a.send(px_start_message(2, tree.path()));
    // The id is not needed. With the subscription gone no state will arrive, so the end of this
    // task is read from the daemon's log instead.
    started_task(a, in);
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    // The journal is read once the engine has answered every request.
    ASSERT_TRUE(daemon.wait_line("Info: Scan #2: Finished, files scanned 200", 20000)) << daemon.stderr_text();
    auto const second = engine->journal();
    // The journal goes on from the first scan: entries 0 to 199 are the first task's, 200 to 399
    // the second's, and only the latter must have interval 0.
    ASSERT_EQ(400u, second.size());
    for (std::size_t i = 200; i < second.size(); ++i)
        EXPECT_EQ(0u, second[i].request.scan_file_request().info_interval_ms()) << i;
}

TEST_F(ScanInfoRoad, ASecondSubscriptionClosesTheLinkAndAnUnsubscribeWithoutOneDoesNothing)
{
    {
        // The first connection to this daemon, hence 0x1 in the log lines; the client made after
        // this block is 0x2.
        client_peer_t a(socket_path);
        a.send(px_client_message(M::UNSUBSCRIBE_FROM_SCAN_INFO));
        EXPECT_TRUE(a.quiet(200)) << "no answer, the link stays";
        a.send(px_subscribe_message(false, false));
        // The first subscription is still in force, so this one is an error that costs the client
        // its link.
        a.send(px_subscribe_message(false, false));
        EXPECT_TRUE(a.wait_eof()) << daemon.stderr_text();
        EXPECT_TRUE(daemon.wait_line(
            "Warning: Client 0x1: SUBSCRIBE_TO_SCAN_INFO: Operation is already in progress [qm.Error:2]"))
            << daemon.stderr_text();
        EXPECT_TRUE(daemon.wait_line("Warning: Client 0x1: Operation is already in progress"));
    }
    client_peer_t b(socket_path);
    // Sent bare, without the parameters px_subscribe_message() would fill in, so it is refused as
    // an invalid argument and the link closed.
    b.send(px_client_message(M::SUBSCRIBE_TO_SCAN_INFO));
    EXPECT_TRUE(b.wait_eof());
    EXPECT_TRUE(daemon.wait_line("Warning: Client 0x2: SUBSRIBE_TO_SCAN_INFO: Invalid argument [qm.Error:60]"))
        << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line("Warning: Client 0x2: Invalid argument"));
}

TEST_F(ScanInfoRoad, AStartersLinkClosingEndsItsTaskForTheOtherSubscribers)
{
    kelpra_options_t options;
    // Puts off the answer for every file of the tree far beyond the test's length, so the task
    // cannot finish on its own before its starter leaves.
    options.rules = "delay " + tree.path() + "/* 600000\n";
    start_engine(options);
    clean_files(1);
    client_peer_t b(socket_path);
    scan_inbox_t in_a, in_b;
    ASSERT_TRUE(in_b.subscribe(b, px_subscribe_message(false, false))) << daemon.stderr_text();
    // Declared outside the block because it is needed after the block's end, where the starter's
    // client is destroyed and its link closes.
    std::uint32_t id = 0;
    {
        client_peer_t a(socket_path);
        a.send(px_start_message(1, tree.path()));
        id = started_task(a, in_a);
        ASSERT_TRUE(answer_kp(engine->socket_path()));
        // Once the engine has the request, the scan is under way, so the link closes on a task in
        // the middle of its work and not on one still waiting to start.
        ASSERT_FALSE(engine->wait_journal(1).empty());
    }
    ASSERT_TRUE(in_b.receive_until(b, [&] { return in_b.has_state(id, px::SCAN_STATE_FINISHED); }))
        << daemon.stderr_text();
    // The other subscriber learns from the status that the task was cut short, although its last
    // state is FINISHED as for a complete scan.
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, in_b.records(id).back().result().final_status());
}

// One user never sees another user's scans; root sees them all.
TEST_F(ScanInfoRoad, AUsersSubscriptionSeesOnlyItsOwnTasksAndRootsSeesAll)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to act for another uid";
    start_engine();
    clean_files(2);
    std::string const user_socket = client_socket(4242);
    client_peer_t root(socket_path), user(user_socket);
    scan_inbox_t in_root, in_user;
    ASSERT_TRUE(in_root.subscribe(root, px_subscribe_message(true, true))) << daemon.stderr_text();
    ASSERT_TRUE(in_user.subscribe(user, px_subscribe_message(true, true))) << daemon.stderr_text();
    user.send(px_start_message(1, tree.path()));
    std::uint32_t const users = started_task(user, in_user);
    // Answered before root starts its own scan, so that the two lookups cannot be mixed up.
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    // The same serial as the user's start: serials only pair a response with its request on one
    // link, while task ids are shared by all clients.
    root.send(px_start_message(1, tree.path()));
    std::uint32_t const roots = started_task(root, in_root);
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    // Root's inbox waits for both tasks, so by the time the user's link is checked for silence
    // root's scan is over and a record leaked from it would have had its chance to arrive.
    ASSERT_TRUE(in_root.receive_until(root, [&] {
        return in_root.has_state(users, px::SCAN_STATE_FINISHED) && in_root.has_state(roots, px::SCAN_STATE_FINISHED);
    })) << daemon.stderr_text();
    ASSERT_TRUE(in_user.receive_until(user, [&] { return in_user.has_state(users, px::SCAN_STATE_FINISHED); }));
    EXPECT_TRUE(user.quiet(300));
    EXPECT_EQ((std::set<std::uint32_t>{users}), in_user.tasks());
    EXPECT_EQ((std::set<std::uint32_t>{users, roots}), in_root.tasks());
    // Two clean files give two reports, and root receives those of the user's task as well.
    EXPECT_EQ(2u, in_user.reports(users).size());
    EXPECT_EQ(2u, in_root.reports(users).size());
}

// A client of another uid watches the task it starts, whether it runs for
// that uid or, started with a token, for root.
TEST_F(ScanInfoRoad, TheStandInClientOfAnotherUidWatchesItsTaskWithOrWithoutAToken)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to serve a socket made for uid 1000";
    start_engine();
    std::string const clean = write("clean.txt", "nothing to see");
    std::string const user_socket = client_socket(1000);
    struct case_t
    {
        char const* name;
        std::vector<std::string> token_args;
    };
    case_t const cases[] = {
        { "own uid", {} },
        { "token", { "--token", "good" } },
    };
    for (auto const& c : cases) {
        // A task the client cannot see would leave it waiting: its time-out ends it.
        std::vector<std::string> args{ "pellax-client", "--socket", user_socket, "--timeout", "20", "scan" };
        args.insert(args.end(), c.token_args.begin(), c.token_args.end());
        args.push_back(tree.path());
        // run_program() returns only when the client has ended, and the client ends only once the
        // daemon's questions are answered, so a second thread answers them. The token's question
        // comes before the engine lookup and only in the case that passes one.
        std::thread morvad([&] {
            if (!c.token_args.empty()) {
                EXPECT_TRUE(answer_token("good"));
            }
            EXPECT_TRUE(answer_kp(engine->socket_path()));
        });
        auto const result = run_program(PX_BINARY_DIR "/tools/pellax-client", args, {});
        morvad.join();
        EXPECT_EQ(0, result.status) << c.name << ": " << result.err;
        // The whole output is compared, so any further line, such as an error beside the result,
        // fails the case.
        EXPECT_EQ(std::vector<std::string>{ clean + ": clean" }, px_split_lines(result.out))
            << c.name << ": " << result.out;
    }
}

TEST_F(ScanInfoRoad, TheStandInClientScansAndPrintsALinePerFileUntilItsTaskHasFinished)
{
    start_engine();
    std::string const clean = write("clean.txt", "nothing to see");
    std::string const infected = write("infected.com", kelpra_process_t::test_string());
    // Answers the engine lookup while run_program() blocks this thread.
    std::thread lookup([this] { EXPECT_TRUE(answer_kp(engine->socket_path())); });
    auto const result = run_program(PX_BINARY_DIR "/tools/pellax-client",
                                    {"pellax-client", "--socket", socket_path, "scan", tree.path()}, {});
    lookup.join();
    // Status 1 stands for a threat found; the scan of a clean file in the test above ends with 0.
    EXPECT_EQ(1, result.status) << result.err;
    auto const lines = px_split_lines(result.out);
    auto const has = [&](std::string const& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(clean + ": clean")) << result.out;
    EXPECT_TRUE(has(infected + ": EICAR-Test-File FOUND")) << result.out;
    // The order of the lines is left open, and the count rules out any beyond the two looked for.
    EXPECT_EQ(2u, lines.size()) << result.out;
}

namespace {

// The daemon at Debug with the client links' lines; no engine needed: tasks
// are only enqueued.
class ScanInfoLines : public daemon_fixture_t
{
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_serving(client_config())); }

    // Compares whole lines, so one that goes on after the given text, as a response with its error
    // in brackets does, is not counted.
    std::size_t count(std::string const& line) const
    {
        auto const lines = daemon.stderr_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

} // namespace

// The engine lookup is never answered, so the task stops at RUNNING and sends nothing more. That
// makes the number of notifications final once the link has been quiet, and it can be compared
// with the number of log lines.
TEST_F(ScanInfoLines, EveryNotificationAfterTheSnapshotIsLogged)
{
    client_peer_t a(socket_path);
    scan_inbox_t in;
    ASSERT_TRUE(in.subscribe(a, px_subscribe_message(false, false))) << daemon.stderr_text();
    a.send(px_start_message(1, "/"));
    // Enqueued, then started; the task waits for its engine from then on.
    ASSERT_TRUE(in.receive_until(a, [&] { return in.has_state(1, px::SCAN_STATE_RUNNING); }))
        << daemon.stderr_text();
    EXPECT_TRUE(a.quiet(300));
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 --> SCAN_INFO_NOTIFICATION")) << daemon.stderr_text();
    std::size_t notifications = 0;
    // Counted by tag, because the response to the start is among the messages too.
    for (auto const& m : in.messages)
        notifications += m.tag() == S::SCAN_INFO_NOTIFICATION ? 1 : 0;
    EXPECT_EQ(notifications, count("Debug: Client 0x1 --> SCAN_INFO_NOTIFICATION"));
}

// Every record of a task repeats its comment, and the start's log line
// shows it: a comment is bounded, and a longer one is refused with its
// serial while the link stays up.
TEST_F(ScanInfoLines, ACommentLongerThanItsBoundIsRefused)
{
    struct case_t
    {
        std::size_t length;
        int code;
    };
    // 4096 is the longest comment accepted and 4097 the shortest refused. The last, 40 << 20 or
    // 41943040 characters, shows that even a huge frame gets an answer and not a closed link. Code
    // 0 stands for no error.
    case_t const cases[] = {{4096, 0}, {4097, qm::EC_INVALID_ARGUMENT}, {40u << 20, qm::EC_INVALID_ARGUMENT}};
    // One client for all cases: a link dropped by a refusal would fail the next case. It does not
    // subscribe, so the next message after each start can only be its response.
    client_peer_t a(socket_path);
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.length);
        M m = px_start_message(++serial, "/");
        m.mutable_scan_request()->set_comment(std::string(c.length, 'c'));
        a.send(m);
        S answer;
        // The daemon reads a large frame as background work, which on a
        // busy machine takes a while: only a bound for one that never answers.
        ASSERT_TRUE(a.receive(answer, 120000)) << daemon.stderr_text();
        ASSERT_EQ(S::START_SCAN_RESPONSE, answer.tag());
        EXPECT_EQ(serial, answer.serial());
        EXPECT_EQ(c.code, answer.has_error() ? int(answer.error().code()) : 0);
        // A task id is given exactly when the start was accepted, so a refused one leaves no id to
        // wait for.
        EXPECT_EQ(c.code == 0, answer.has_task_id());
    }
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 --> START_SCAN_RESPONSE (Invalid argument)"));
}
