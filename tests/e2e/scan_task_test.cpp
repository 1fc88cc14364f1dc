// Scan tasks end to end: the real daemon, configured by the test as its
// configuration daemon (engine socket lookups and token checks answered by
// hand), the stand-in engine, and clients on per-uid sockets.
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "client/px_client_scan.h"
#include "client/px_request_bound.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;
using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// Waits until the clock has left the second of the file's ctime: only then
// can a verdict cached for it be used.
void age(std::string const& path)
{
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    while (std::time(nullptr) <= st.st_ctime)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::map<std::string, qm::ScanReport> reports_by_object(scan_inbox_t const& box, std::uint32_t id)
{
    std::map<std::string, qm::ScanReport> out;
    for (auto const& r : box.reports(id))
        out[r.scanreport().object()] = r.scanreport();
    return out;
}

class ScanTasks : public daemon_fixture_t
{
protected:
    explicit ScanTasks(pellax_options_t options = {})
        : daemon_fixture_t(std::move(options))
    {
    }

    void SetUp() override { configure(4); }

    // The first configuration, or a new one.
    void configure(std::uint32_t queue_size, std::uint32_t cache_size = 0, bool set_queue = true)
    {
        auto config = client_config();
        config.set_debug_scan(true);
        if (set_queue)
            config.set_kp_queue_size(queue_size);
        config.set_max_cache_size(cache_size);
        if (++revision == 1) {
            ASSERT_TRUE(daemon.configure(config, revision)) << daemon.stderr_text();
            return;
        }
        daemon.monitor().send(px_config_response(config, revision));
        ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION)) << daemon.stderr_text();
    }

    px::ScanRequest scan_of(std::vector<std::string> const& included)
    {
        px::ScanRequest request;
        for (auto const& p : included)
            request.add_included_path(p);
        request.set_origin(qm::APP_MORVAD);
        request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
        return request;
    }

    // START_SCAN_REQUEST and its answer.
    S start(client_peer_t& client, std::uint32_t serial, px::ScanRequest const& request,
            std::string const& token = {})
    {
        M m = px_client_message(M::START_SCAN_REQUEST);
        m.set_serial(serial);
        *m.mutable_scan_request() = request;
        if (!token.empty())
            m.set_token(token);
        client.send(m);
        S answer;
        if (token.empty()) {
            EXPECT_TRUE(client.receive(answer)) << daemon.stderr_text();
        }
        return answer;
    }

    S interrupt(client_peer_t& client, std::uint32_t task_id, std::string const& token = {}, bool answer_token = false,
                bool token_valid = false)
    {
        M m = px_client_message(M::INTERRUPT_SCAN_REQUEST);
        m.set_task_id(task_id);
        if (!token.empty())
            m.set_token(token);
        client.send(m);
        if (answer_token)
            answer_check_token(token, token_valid);
        S answer;
        EXPECT_TRUE(client.receive(answer)) << daemon.stderr_text();
        return answer;
    }

    // Answers the check of `token`; an engine lookup of a task that waits
    // meanwhile stays unanswered.
    void answer_check_token(std::string const& token, bool valid)
    {
        Out asked;
        do {
            ASSERT_TRUE(daemon.monitor().receive(asked)) << daemon.stderr_text();
        } while (asked.tag() == Out::GET_KP_REQUEST);
        ASSERT_EQ(Out::CHECK_TOKEN_REQUEST, asked.tag()) << asked.ShortDebugString();
        EXPECT_EQ(token, asked.token());
        In m = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
        m.set_token(token);
        if (valid) {
            m.mutable_token_passport()->set_app(qm::APP_MORVAD);
            m.mutable_token_passport()->set_pid(1);
        } else {
            m.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
        }
        daemon.monitor().send(m);
    }

    std::vector<std::string> tree(std::string const& stem, int count)
    {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(dir.write(stem + std::to_string(i), "file " + stem + std::to_string(i)));
        return out;
    }

    bool wait_line(std::string const& line, int timeout_ms = 20000)
    {
        return daemon.wait_line(line, timeout_ms);
    }

    std::size_t count_lines(std::string const& line) const
    {
        auto const lines = daemon.stderr_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Waits until a line starts with `prefix`.
    bool wait_prefix(std::string const& prefix, int timeout_ms)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto const lines = daemon.stderr_lines();
            if (std::any_of(lines.begin(), lines.end(),
                            [&](std::string const& l) { return l.compare(0, prefix.size(), prefix) == 0; }))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Receives until task `id` has finished; its reports by object.
    std::map<std::string, qm::ScanReport> reports_when_finished(client_peer_t& watcher, scan_inbox_t& box,
                                                                std::uint32_t id)
    {
        EXPECT_TRUE(box.receive_until(watcher, [&] { return box.has_state(id, px::SCAN_STATE_FINISHED); }))
            << daemon.stderr_text();
        return reports_by_object(box, id);
    }

    std::vector<std::string> engine_paths(kelpra_process_t const& engine) const
    {
        std::vector<std::string> paths;
        for (auto const& e : engine.journal())
            paths.push_back(e.request.scan_file_request().path());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::uint32_t revision = 0;
    scratch_dir_t dir{"scan-tasks"};
    std::string const pid = std::to_string(::getpid());
};

void expect_error(S const& answer, qm::ErrorCode code, std::string const& what)
{
    ASSERT_TRUE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(code, answer.error().code());
    EXPECT_EQ(what, answer.error().what());
}

// When the engine received (or answered) the request with that serial on
// that link; the epoch when it has not.
std::chrono::steady_clock::time_point engine_time(kelpra_process_t const& engine, unsigned connection,
                                                  std::uint32_t serial, bool answered)
{
    for (auto const& t : engine.times())
        if (t.connection == connection && t.serial == serial && t.answered == answered)
            return t.at;
    return {};
}

// The task's reports by object (the last of each).
std::vector<kelpra_journal_entry_t> boot_requests(kelpra_process_t const& engine)
{
    std::vector<kelpra_journal_entry_t> out;
    for (auto const& e : engine.journal())
        if (e.request.tag() == kp::ClientMessage::SCAN_BOOT_REQUEST)
            out.push_back(e);
    return out;
}

// The daemon waits for an engine answer at most 200 ms beyond a request's
// scan time-out.
class ScanTaskFaults : public ScanTasks
{
protected:
    ScanTaskFaults()
        : ScanTasks(short_engine_grace(200))
    {
    }
};

TEST_F(ScanTaskFaults, AFileTheEngineNeverAnswersIsReportedWithTheHangUpAndTheScanGoesOn)
{
    kelpra_options_t options;
    // Answered with a serial that was never asked.
    options.rules = "stray */stray-*\n";
    kelpra_process_t engine(options);
    auto const files = tree("f", 3);
    std::string const stray = dir.write("stray-1", "s");
    client_peer_t watcher(client_socket(::getuid()));
    scan_inbox_t box;
    ASSERT_TRUE(box.subscribe(watcher, px_subscribe_message(true, true, 0, true))) << daemon.stderr_text();
    client_peer_t client(client_socket(::getuid()));
    auto request = scan_of({dir.path()});
    request.set_scan_timeout_ms(100);
    std::uint32_t const id = start(client, 1, request).task_id();
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    auto reports = reports_when_finished(watcher, box, id);
    ASSERT_EQ(4u, reports.size()) << daemon.stderr_text();
    EXPECT_EQ(qm::KP_ENGINE_HANGUP, reports[stray].error());
    for (auto const& f : files)
        EXPECT_FALSE(reports[f].has_error()) << f;
    EXPECT_EQ(qm::EC_OK, box.records(id).back().result().final_status());
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 4")) << daemon.stderr_text();
    EXPECT_TRUE(wait_prefix("Warning: Kelpra 0x", 1000)) << daemon.stderr_text();
}

} // namespace

TEST_F(ScanTasks, ATreeIsWalkedScannedAndFinished)
{
    kelpra_options_t options;
    options.delay_ms = 30;
    kelpra_process_t engine(options);
    auto files = tree("f", 20);
    std::sort(files.begin(), files.end());
    client_peer_t client(client_socket(::getuid()));

    S const first = start(client, 1, scan_of({dir.path()}));
    EXPECT_EQ(S::START_SCAN_RESPONSE, first.tag());
    EXPECT_EQ(1u, first.serial());
    EXPECT_EQ(1u, first.task_id());
    EXPECT_FALSE(first.has_error());
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 20")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.monitor().quiet(200)) << "one engine lookup per task";

    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Scan started by Morvad:" + pid + ", uid=" + std::to_string(::getuid())));
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Included: \"" + dir.path() + "\""));
    auto const journal = engine.wait_journal(20);
    ASSERT_EQ(20u, journal.size());
    for (auto const& e : journal) {
        EXPECT_EQ(kp::MEDIUM, e.request.priority());
        EXPECT_TRUE(e.request.scan_file_request().heuristic_analysis());
        EXPECT_EQ(8u, e.request.scan_file_request().archive_max_level());
    }
    EXPECT_EQ(files, engine_paths(engine));
    std::string const most = "kelpra: #1: at most 4 requests outstanding";
    ASSERT_TRUE(daemon.wait_line("Debug: Scan #1: Destroyed"));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.log().find(most) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(std::string::npos, engine.log().find(most)) << engine.log();

    S const second = start(client, 7, scan_of({dir.path()}));
    EXPECT_EQ(7u, second.serial());
    EXPECT_EQ(2u, second.task_id());
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    EXPECT_TRUE(wait_line("Info: Scan #2: Finished, files scanned 20")) << daemon.stderr_text();
}

TEST_F(ScanTasks, SizeLimitsAndRelativePathsLeaveFilesOut)
{
    kelpra_process_t engine;
    dir.write("small", std::string(9, 's'));
    std::string const low = dir.write("low", std::string(10, 'l'));
    std::string const high = dir.write("high", std::string(20, 'h'));
    dir.write("large", std::string(21, 'L'));
    client_peer_t client(client_socket(::getuid()));
    auto request = scan_of({dir.path(), "relative/path"});
    request.set_min_size_to_scan(10);
    request.set_max_size_to_scan(20);
    start(client, 1, request);
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 2")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Warning: Scan #1: Ignore not absolute path: \"relative/path\""));
    EXPECT_EQ((std::vector<std::string>{high, low}), engine_paths(engine));
}

TEST_F(ScanTasks, AnEngineLookupErrorInterruptsTheTask)
{
    tree("f", 2);
    client_peer_t client(client_socket(::getuid()));
    start(client, 1, scan_of({dir.path()}));
    ASSERT_TRUE(answer_kp("", qm::EC_NO_KELPRA));
    ASSERT_TRUE(wait_line("Info: Scan #1: Interrupted, reason=Kelpra is not available")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Warning: Scan #1: Cannot get scan engine: Kelpra is not available"));
    expect_error(interrupt(client, 1), qm::EC_RECORD_NOT_FOUND, "Record not found [qm.Error:80]");
}

TEST_F(ScanTasks, ATooLongEngineSocketPathEndsTheTaskNotTheDaemon)
{
    tree("f", 2);
    client_peer_t client(client_socket(::getuid()));
    start(client, 1, scan_of({dir.path()}));
    ASSERT_TRUE(answer_kp("/tmp/" + std::string(110, 'k')));
    ASSERT_TRUE(wait_line("Info: Scan #1: Interrupted, reason=File name too long")) << daemon.stderr_text();
    EXPECT_EQ(S::START_SCAN_RESPONSE, start(client, 2, scan_of({"relative"})).tag()) << "the daemon serves on";
    EXPECT_TRUE(daemon.running());
}

TEST_F(ScanTasks, AnEngineLinkLostMidScanInterruptsItsTaskOnly)
{
    kelpra_options_t options;
    // One request at a time on the link the engine closes: its end is an end
    // of file, not a reset.
    options.rules = "close */lost/*\nmalformed */broken/f2\n";
    options.delay_ms = 20;
    kelpra_process_t engine(options);
    scratch_dir_t lost{"scan-tasks"};
    scratch_dir_t broken{"scan-tasks"};
    scratch_dir_t fine{"scan-tasks"};
    boost::filesystem::create_directory(lost.path() + "/lost");
    boost::filesystem::create_directory(broken.path() + "/broken");
    lost.write("lost/f0", "l");
    for (int i = 0; i < 6; ++i) {
        broken.write("broken/f" + std::to_string(i), "b");
        fine.write("f" + std::to_string(i), "f");
    }
    client_peer_t client(client_socket(::getuid()));
    start(client, 1, scan_of({lost.path()}));
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    start(client, 2, scan_of({broken.path()}));
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    start(client, 3, scan_of({fine.path()}));
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(wait_line("Info: Scan #1: Interrupted, reason=Link disconnected")) << daemon.stderr_text();
    ASSERT_TRUE(wait_line("Info: Scan #2: Interrupted, reason=Invalid IPC message format")) << daemon.stderr_text();
    ASSERT_TRUE(wait_line("Info: Scan #3: Finished, files scanned 6")) << daemon.stderr_text();
    expect_error(interrupt(client, 1), qm::EC_RECORD_NOT_FOUND, "Record not found [qm.Error:80]");
}

TEST_F(ScanTasks, InterruptsOfOtherUsersTasksNeedAnAcceptedToken)
{
    // Tasks whose engine lookup stays unanswered keep running.
    client_peer_t owner(client_socket(1000));
    client_peer_t other(client_socket(1001));
    client_peer_t root(client_socket(0));
    ASSERT_EQ(1u, start(owner, 1, scan_of({"relative"})).task_id());
    ASSERT_EQ(2u, start(owner, 2, scan_of({"relative"})).task_id());
    ASSERT_EQ(3u, start(owner, 3, scan_of({"relative"})).task_id());

    S refused = interrupt(other, 1);
    EXPECT_EQ(S::INTERRUPT_SCAN_RESPONSE, refused.tag());
    EXPECT_EQ(1u, refused.task_id());
    EXPECT_FALSE(refused.has_serial());
    expect_error(refused, qm::EC_PERMISSION_DENIED, "Permission denied [qm.Error:24]");
    expect_error(interrupt(other, 1, "bad", true, false), qm::EC_NOT_AUTHORIZED, "Authorization failed [qm.Error:48]");

    // Two requests with one token wait on one check.
    M m = px_client_message(M::INTERRUPT_SCAN_REQUEST);
    m.set_token("good");
    m.set_task_id(1);
    other.send(m);
    m.set_task_id(2);
    other.send(m);
    answer_check_token("good", true);
    EXPECT_TRUE(daemon.monitor().quiet(200)) << "a second CHECK_TOKEN_REQUEST";
    for (std::uint32_t id : {1u, 2u}) {
        S answer;
        ASSERT_TRUE(other.receive(answer));
        EXPECT_EQ(id, answer.task_id());
        EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    }
    EXPECT_TRUE(wait_line("Info: Scan #2: Interrupted, reason=Interrupted by user"));

    // The owner and root need no token; a second interrupt finds nothing.
    EXPECT_FALSE(interrupt(root, 3).has_error());
    expect_error(interrupt(owner, 3), qm::EC_RECORD_NOT_FOUND, "Record not found [qm.Error:80]");
}

TEST_F(ScanTasks, StartWithATokenRunsAsRootOrIsRefused)
{
    client_peer_t client(client_socket(1000));
    start(client, 1, scan_of({"relative"}), "good");
    answer_check_token("good", true);
    S answer;
    ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
    EXPECT_EQ(1u, answer.serial());
    EXPECT_EQ(1u, answer.task_id());
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Scan started by Morvad:" + pid + ", uid=0"));

    start(client, 2, scan_of({"relative"}), "bad");
    answer_check_token("bad", false);
    ASSERT_TRUE(client.receive(answer));
    EXPECT_EQ(2u, answer.serial());
    EXPECT_FALSE(answer.has_task_id());
    EXPECT_EQ(qm::EC_NOT_AUTHORIZED, answer.error().code());

    // The answer comes after the client left: no task.
    {
        client_peer_t leaving(client_socket(1000));
        start(leaving, 3, scan_of({"relative"}), "late");
        Out asked;
        do {
            ASSERT_TRUE(daemon.monitor().receive(asked));
        } while (asked.tag() == Out::GET_KP_REQUEST);
        ASSERT_EQ(Out::CHECK_TOKEN_REQUEST, asked.tag());
    }
    ASSERT_TRUE(wait_line("Debug: Client 0x2 Destroyed")) << daemon.stderr_text();
    In late = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    late.set_token("late");
    late.mutable_token_passport()->set_app(qm::APP_MORVAD);
    late.mutable_token_passport()->set_pid(1);
    daemon.monitor().send(late);
    EXPECT_EQ(2u, start(client, 4, scan_of({"relative"})).task_id());
    EXPECT_FALSE(daemon.has_line("Info: Scan #2: Scan started by Morvad:" + pid + ", uid=0"));
}

// A stream of start and interrupt requests with one token, written before the
// configuration daemon has answered its check: the ones beyond the waiting
// ones are refused at once, in request order, each with its serial or task
// id; the check goes out once; the waiting ones are answered when it is, and
// the link stays up.
TEST_F(ScanTasks, AFloodOfScanCommandsWithATokenIsAnsweredOnceEach)
{
    std::uint32_t const sent = 2000;
    std::uint32_t const waiting = px_request_bound_t::default_count;
    auto const task_of = [](std::uint32_t i) { return 100000 + i; };
    std::string flood;
    for (std::uint32_t i = 1; i <= sent; ++i) {
        M m;
        if (i % 2) {
            m = px_client_message(M::START_SCAN_REQUEST);
            m.set_serial(i);
            *m.mutable_scan_request() = scan_of({dir.path()});
        } else {
            m = px_client_message(M::INTERRUPT_SCAN_REQUEST);
            m.set_task_id(task_of(i));
        }
        m.set_token("slow");
        flood += px_frame_of(m);
    }
    client_peer_t client(client_socket(1000));
    client.send_raw(flood);

    auto const expect_answer = [&](std::uint32_t i, qm::ErrorCode code) {
        S answer;
        ASSERT_TRUE(client.receive(answer)) << i << "\n" << daemon.stderr_text();
        if (i % 2) {
            EXPECT_EQ(S::START_SCAN_RESPONSE, answer.tag());
            EXPECT_EQ(i, answer.serial());
            EXPECT_FALSE(answer.has_task_id());
        } else {
            EXPECT_EQ(S::INTERRUPT_SCAN_RESPONSE, answer.tag());
            EXPECT_EQ(task_of(i), answer.task_id());
        }
        EXPECT_EQ(code, answer.error().code()) << answer.ShortDebugString();
    };
    for (std::uint32_t i = waiting + 1; i <= sent; ++i)
        ASSERT_NO_FATAL_FAILURE(expect_answer(i, qm::EC_LIMIT_REACHED));
    answer_check_token("slow", false);
    for (std::uint32_t i = 1; i <= waiting; ++i)
        ASSERT_NO_FATAL_FAILURE(expect_answer(i, qm::EC_NOT_AUTHORIZED));
    EXPECT_TRUE(daemon.monitor().quiet(200)) << "a second CHECK_TOKEN_REQUEST";
    EXPECT_TRUE(client.quiet(200)) << "an answer too many";
    EXPECT_FALSE(daemon.has_line("Info: Scan #1: Scan started by Morvad:" + pid + ", uid=0"));

    // The places are free again.
    start(client, 1, scan_of({dir.path()}), "slow");
    answer_check_token("slow", false);
    S answer;
    ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
    EXPECT_EQ(qm::EC_NOT_AUTHORIZED, answer.error().code()) << answer.ShortDebugString();
}

// A stream of starts from one client while its tasks wait on a paused
// engine: the first ones become tasks, every one beyond is refused at once
// with its serial and makes none; each start is answered once, in request
// order; the link stays up, an interrupted task frees one place, and another
// client is served meanwhile.
TEST_F(ScanTasks, AFloodOfStartsMakesNoMoreTasksThanALinkMayHaveUnfinished)
{
    kelpra_options_t options;
    options.delay_ms = 600000;  // longer than the test: the tasks stay unfinished
    kelpra_process_t engine(options);
    tree("f", 2);
    std::uint32_t const sent = 1000;
    std::uint32_t const most = px_client_scan_t::max_tasks;
    std::string flood;
    for (std::uint32_t serial = 1; serial <= sent; ++serial) {
        M m = px_client_message(M::START_SCAN_REQUEST);
        m.set_serial(serial);
        *m.mutable_scan_request() = scan_of({dir.path()});
        flood += px_frame_of(m);
    }
    client_peer_t client(client_socket(::getuid()));
    client.send_raw(flood);

    std::vector<std::uint32_t> ids;
    for (std::uint32_t serial = 1; serial <= sent; ++serial) {
        S answer;
        ASSERT_TRUE(client.receive(answer)) << serial << "\n" << daemon.stderr_text();
        ASSERT_EQ(S::START_SCAN_RESPONSE, answer.tag());
        ASSERT_EQ(serial, answer.serial());
        if (serial <= most) {
            EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
            ids.push_back(answer.task_id());
        } else {
            EXPECT_FALSE(answer.has_task_id()) << answer.ShortDebugString();
            ASSERT_EQ(qm::EC_LIMIT_REACHED, answer.error().code()) << answer.ShortDebugString();
        }
    }
    EXPECT_TRUE(client.quiet(200)) << "an answer too many";
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(wait_line("Debug: Scan #" + std::to_string(most) + ": Use scan engine \"" + engine.socket_path() + "\""))
        << daemon.stderr_text();
    ASSERT_FALSE(engine.wait_journal(1).empty()) << "the engine holds the tasks' requests";

    // Another client is served; no task was made for a refused start.
    client_peer_t other(client_socket(::getuid()));
    EXPECT_EQ(most + 1, start(other, 1, scan_of({dir.path()})).task_id());

    S answer = interrupt(client, ids.front());
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    EXPECT_EQ(most + 2, start(client, sent + 1, scan_of({dir.path()})).task_id());
    answer = start(client, sent + 2, scan_of({dir.path()}));
    EXPECT_EQ(sent + 2, answer.serial());
    EXPECT_EQ(qm::EC_LIMIT_REACHED, answer.error().code()) << answer.ShortDebugString();
    EXPECT_TRUE(daemon.has_line("Debug: Client 0x1 --> START_SCAN_RESPONSE (Resource limit reached)"));
}

TEST_F(ScanTasks, ClosingTheClientInterruptsItsTasksAndClosesTheirEngineLinks)
{
    kelpra_options_t options;
    options.delay_ms = 3000;
    kelpra_process_t engine(options);
    tree("f", 3);
    {
        client_peer_t client(client_socket(::getuid()));
        start(client, 1, scan_of({dir.path()}));
        ASSERT_TRUE(answer_kp(engine.socket_path()));
        engine.wait_journal(3);
    }
    ASSERT_TRUE(wait_line("Info: Scan #1: Interrupted, reason=Link disconnected")) << daemon.stderr_text();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (engine.log().find("kelpra: #1: at most") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(std::string::npos, engine.log().find("kelpra: #1: at most 3 requests outstanding"))
        << "the engine link closes before its answers come: " << engine.log();
}

TEST_F(ScanTasks, TwoTasksOfOneFileTakeTurnsAtTheEngine)
{
    struct case_t
    {
        char const* name;
        std::uint32_t cache_size;
        std::size_t requests;
    };
    for (case_t const& c : {case_t{"no cache", 0, 2}, case_t{"cache", 10000000, 1}}) {
        SCOPED_TRACE(c.name);
        configure(4, c.cache_size);
        kelpra_options_t options;
        // Long enough for the second task to start and reach the file while
        // the first answer is still out, even on a loaded machine under the
        // sanitizers (each file is opened on a worker before it is locked).
        options.delay_ms = 6000;
        kelpra_process_t engine(options);
        scratch_dir_t shared{"scan-tasks"};
        std::string const file = shared.write("shared", "shared content");
        age(file);
        client_peer_t client(client_socket(::getuid()));
        std::uint32_t const first = start(client, 1, scan_of({shared.path()})).task_id();
        ASSERT_TRUE(answer_kp(engine.socket_path()));
        engine.wait_journal(1);
        std::uint32_t const second = start(client, 2, scan_of({shared.path()})).task_id();
        ASSERT_TRUE(answer_kp(engine.socket_path()));
        ASSERT_TRUE(wait_line("Debug: Scan #" + std::to_string(second) + ": Locked \"" + file + "\""))
            << daemon.stderr_text();
        EXPECT_EQ(1u, engine.journal().size()) << "the second request waits for the first answer";
        ASSERT_TRUE(wait_line("Info: Scan #" + std::to_string(second) + ": Finished, files scanned 1"))
            << daemon.stderr_text();
        // Each task's end is a job of its own: the first may end just after.
        EXPECT_TRUE(wait_line("Info: Scan #" + std::to_string(first) + ": Finished, files scanned 1"));
        EXPECT_EQ(c.requests, engine.journal().size());
    }
}

TEST_F(ScanTasks, AQueueSizeOfZeroIsWarnedAboutAndScansGoOn)
{
    configure(0, 0, false);
    EXPECT_EQ(1u, count_lines("Warning: Scan: kp_queue_size 0 is out of range (1 to 1024), 8 is used"));
    kelpra_process_t engine;
    tree("f", 3);
    client_peer_t client(client_socket(::getuid()));
    start(client, 1, scan_of({dir.path()}));
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 3")) << daemon.stderr_text();
    EXPECT_EQ(1u, count_lines("Warning: Scan: kp_queue_size 0 is out of range (1 to 1024), 8 is used"));
}

TEST_F(ScanTasks, RunningProcessesExecutablesReachTheEngine)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string const sleeper = dir.path() + "/px-sleeper";
    boost::filesystem::copy_file("/bin/sleep", sleeper);
    ::chmod(sleeper.c_str(), 0755);
    pid_t const child = ::fork();
    if (child == 0) {
        ::execl(sleeper.c_str(), sleeper.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    kelpra_process_t engine;
    client_peer_t client(client_socket(0));
    auto request = scan_of({});
    request.set_scan_processes(true);
    // Until the child runs its own image, /proc shows this test's.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (boost::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").string() != sleeper
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    start(client, 1, request);
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    bool const finished = wait_prefix("Info: Scan #1: Finished, files scanned ", 60000);
    auto const paths = engine_paths(engine);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(finished) << daemon.stderr_text();
    EXPECT_TRUE(std::binary_search(paths.begin(), paths.end(), sleeper)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Scan started by Morvad:" + pid + ", uid=0, +processes"));
}

TEST_F(ScanTasks, TheStandInClientStartsAScan)
{
    kelpra_process_t engine;
    tree("f", 2);
    scratch_dir_t devices{"scan-tasks"};
    std::string const device = devices.write("boot-record", "x");
    std::string const socket = client_socket(::getuid());
    // The client stays while the task runs: its leaving would end the task.
    child_result_t result;
    std::thread client([&] {
        result = run_program(PX_BINARY_DIR "/tools/pellax-client",
                             {"pellax-client", "--socket", socket, "scan", "--comment", "by hand",
                              "--boot", device, dir.path()},
                             {});
    });
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 3")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Bootable: \"" + device + "\""));
    EXPECT_EQ(device, boot_requests(engine).at(0).request.scan_boot_request().path());
    client.join();
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_NE(std::string::npos, result.out.find(device + ": clean\n")) << result.out;
    EXPECT_EQ(3u, px_split_lines(result.out).size()) << result.out;
    EXPECT_NE(std::string::npos, daemon.stderr_text().find(", comment=\"by hand\""));

    auto const usage = run_program(PX_BINARY_DIR "/tools/pellax-client", {"pellax-client", "--socket", socket, "scan"}, {});
    EXPECT_EQ(2, usage.status);
    EXPECT_NE(std::string::npos, usage.err.find("scan wants a path, --processes or --boot")) << usage.err;
}

// --- Boot records ---------------------------------------------------------------

TEST_F(ScanTasks, BootDevicesAreScannedAfterEachOthersWaitAndAMissingOneIsReported)
{
    kelpra_options_t options;
    options.times = true;
    kelpra_process_t engine(options);
    scratch_dir_t devices{"scan-tasks"};
    std::string const device = devices.write("boot-record", "no disk here");
    client_peer_t watcher(client_socket(::getuid()));
    scan_inbox_t box;
    ASSERT_TRUE(box.subscribe(watcher, px_subscribe_message(true, true, 100, true))) << daemon.stderr_text();
    client_peer_t client(client_socket(::getuid()));
    auto request = scan_of({});
    request.add_boot_dev_path(device);
    request.add_boot_dev_path("/nonexistent");
    std::uint32_t const id = start(client, 1, request).task_id();
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(box.receive_until(watcher, [&] { return box.has_state(id, px::SCAN_STATE_FINISHED); }))
        << daemon.stderr_text();

    auto const journal = engine.journal();
    ASSERT_EQ(1u, journal.size());
    kp::ClientMessage const& asked = journal[0].request;
    EXPECT_EQ(kp::ClientMessage::SCAN_BOOT_REQUEST, asked.tag());
    EXPECT_EQ(device, asked.scan_boot_request().path());
    for (auto const& disk : asked.scan_boot_request().disks())
        EXPECT_TRUE(disk.IsInitialized()) << disk.ShortDebugString();

    ASSERT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 2")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Bootable: \"" + device + "\", \"/nonexistent\""));
    EXPECT_TRUE(daemon.has_line("Warning: Scan #1: Boot scan: No such file or directory [system:2]: /nonexistent"));
    EXPECT_TRUE(daemon.has_line("Warning: Preparing to scan disk: Not a disk or MBR partition: \"" + device + "\""));

    std::map<std::string, qm::ScanReport> reports = reports_by_object(box, id);
    ASSERT_EQ(2u, reports.size()) << daemon.stderr_text();
    qm::ScanReport missing;
    missing.set_object("/nonexistent");
    missing.set_boot(true);
    missing.set_error(qm::KP_FILE_NOT_FOUND);
    EXPECT_EQ(missing.ShortDebugString(), reports["/nonexistent"].ShortDebugString());
    EXPECT_TRUE(reports[device].boot());
    EXPECT_FALSE(reports[device].has_error());
    auto const answered = engine_time(engine, journal[0].connection, 1, true);
    ASSERT_NE(std::chrono::steady_clock::time_point(), answered) << engine.log();
    EXPECT_GE(box.report_time(device) - answered, std::chrono::milliseconds(500));

    auto const records = box.records(id);
    ASSERT_TRUE(records.back().has_progress());
    EXPECT_EQ(2u, records.back().progress().files_to_scan());
    EXPECT_EQ(2u, records.back().progress().files_scanned());
    EXPECT_TRUE(records.back().progress().traverse_done());
    EXPECT_EQ(qm::EC_OK, records.back().result().final_status());
}

// A task of another uid has the engine check only the boot paths its user
// may open for reading; every other one, and "*" (every disk), is refused
// without an engine request or a disk flush. Root's task is unchanged.
TEST_F(ScanTasks, BootPathsOfAnotherUidAreOpenedAsThatUser)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to serve a socket made for uid 1000";
    kelpra_process_t engine;
    scratch_dir_t devices{"scan-tasks"};
    ::chmod(devices.path().c_str(), 0755);
    boost::filesystem::create_directory(devices.path() + "/closed");
    std::string const closed_file = devices.write("closed/boot-record", "no disk here");
    std::string const closed_missing = devices.path() + "/closed/missing";
    ::chmod((devices.path() + "/closed").c_str(), 0700);
    std::string const node = devices.path() + "/disk-node";
    ASSERT_EQ(0, ::mknod(node.c_str(), S_IFBLK | 0660, makedev(7, 250)));
    struct group const* disk = ::getgrnam("disk");
    ASSERT_EQ(0, ::chown(node.c_str(), 0, disk ? disk->gr_gid : 6));
    ::chmod(node.c_str(), 0660);

    struct case_t
    {
        std::uint32_t uid;
        std::string path;
        int error; // 0: the engine checks it
    };
    case_t const cases[] = {
        { 1000, closed_file, qm::KP_NO_ACCESS },
        { 1000, closed_missing, qm::KP_NO_ACCESS },
        { 1000, node, qm::KP_NO_ACCESS },
        { 1000, "*", qm::KP_NO_ACCESS },
        { 0, closed_file, 0 },
        { 0, closed_missing, qm::KP_FILE_NOT_FOUND },
    };
    client_peer_t watcher(client_socket(0));
    scan_inbox_t box;
    ASSERT_TRUE(box.subscribe(watcher, px_subscribe_message(true, true, 0, true))) << daemon.stderr_text();
    for (std::uint32_t const uid : { 1000u, 0u }) {
        client_peer_t client(client_socket(uid));
        auto request = scan_of({});
        for (auto const& c : cases)
            if (c.uid == uid)
                request.add_boot_dev_path(c.path);
        std::uint32_t const id = start(client, 1, request).task_id();
        ASSERT_TRUE(answer_kp(engine.socket_path()));
        ASSERT_TRUE(box.receive_until(watcher, [&] { return box.has_state(id, px::SCAN_STATE_FINISHED); }))
            << daemon.stderr_text();
        std::map<std::string, qm::ScanReport> const reports = reports_by_object(box, id);
        for (auto const& c : cases) {
            if (c.uid != uid)
                continue;
            auto const found = reports.find(c.path);
            ASSERT_NE(found, reports.end()) << "uid " << uid << " " << c.path << "\n" << daemon.stderr_text();
            EXPECT_TRUE(found->second.boot()) << c.path;
            EXPECT_EQ(c.error, found->second.has_error() ? int(found->second.error()) : 0)
                << "uid " << uid << " " << c.path;
        }
        EXPECT_EQ(reports.size(), request.boot_dev_path_size()) << daemon.stderr_text();
        if (uid == 1000) {
            EXPECT_TRUE(boot_requests(engine).empty());
            EXPECT_EQ(std::string::npos, daemon.stderr_text().find("Preparing to scan disk"))
                << "no disk is flushed\n" << daemon.stderr_text();
        }
    }
    auto const boots = boot_requests(engine);
    ASSERT_EQ(1u, boots.size());
    EXPECT_EQ(closed_file, boots[0].request.scan_boot_request().path());
}

TEST_F(ScanTasks, BootDevicesGoOutInByteOrderOnALinkOfTheirOwnBesideTheFiles)
{
    kelpra_options_t options;
    options.times = true;
    kelpra_process_t engine(options);
    tree("f", 3);
    scratch_dir_t devices{"scan-tasks"};
    std::string const a = devices.write("a-first", "a");
    std::string const b = devices.write("b-second", "b");
    client_peer_t client(client_socket(::getuid()));
    auto request = scan_of({dir.path()});
    for (auto const& d : {b, a, b})
        request.add_boot_dev_path(d);
    start(client, 1, request);
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 5")) << daemon.stderr_text();

    auto const boots = boot_requests(engine);
    ASSERT_EQ(2u, boots.size()) << "a device named twice is scanned once";
    EXPECT_EQ(a, boots[0].request.scan_boot_request().path());
    EXPECT_EQ(b, boots[1].request.scan_boot_request().path());
    EXPECT_EQ(boots[0].connection, boots[1].connection);
    std::set<unsigned> file_links;
    for (auto const& e : engine.journal())
        if (e.request.tag() == kp::ClientMessage::SCAN_FILE_REQUEST)
            file_links.insert(e.connection);
    EXPECT_EQ(1u, file_links.size());
    EXPECT_EQ(0u, file_links.count(boots[0].connection)) << "boot requests have a link of their own";

    std::uint32_t const first = boots[0].request.serial(), second = boots[1].request.serial();
    auto const first_answered = engine_time(engine, boots[0].connection, first, true);
    auto const second_asked = engine_time(engine, boots[1].connection, second, false);
    ASSERT_NE(std::chrono::steady_clock::time_point(), first_answered) << engine.log();
    EXPECT_GE(second_asked - first_answered, std::chrono::milliseconds(500));
}

TEST_F(ScanTasks, AnEngineLeavingMidBootScanFailsTheDevicesLeftAndTheTaskFinishes)
{
    kelpra_options_t options;
    options.rules = "close */b-second\n";
    kelpra_process_t engine(options);
    scratch_dir_t devices{"scan-tasks"};
    std::vector<std::string> const paths = {devices.write("a-first", "a"), devices.write("b-second", "b"),
                                            devices.write("c-third", "c")};
    client_peer_t watcher(client_socket(::getuid()));
    scan_inbox_t box;
    ASSERT_TRUE(box.subscribe(watcher, px_subscribe_message(true, true, 0, true))) << daemon.stderr_text();
    client_peer_t client(client_socket(::getuid()));
    auto request = scan_of({});
    for (auto const& p : paths)
        request.add_boot_dev_path(p);
    std::uint32_t const id = start(client, 1, request).task_id();
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    auto reports = reports_when_finished(watcher, box, id);
    ASSERT_EQ(3u, reports.size()) << daemon.stderr_text();
    EXPECT_FALSE(reports[paths[0]].has_error()) << "the first keeps the engine's report";
    for (auto const& p : {paths[1], paths[2]}) {
        EXPECT_TRUE(reports[p].boot()) << p;
        EXPECT_EQ(qm::KP_UNEXPECTED_ERROR, reports[p].error()) << p;
    }
    EXPECT_EQ(qm::EC_OK, box.records(id).back().result().final_status());
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 3")) << daemon.stderr_text();
    EXPECT_EQ(2u, boot_requests(engine).size());
}

// The waits after a boot result are timers: other links are served
// meanwhile, well before the wait is over.
TEST_F(ScanTasks, OtherLinksAreServedWhileABootResultWaits)
{
    kelpra_options_t options;
    options.times = true;
    kelpra_process_t engine(options);
    tree("f", 3);
    scratch_dir_t devices{"scan-tasks"};
    client_peer_t client(client_socket(::getuid()));
    client_peer_t other(client_socket(::getuid()));
    auto request = scan_of({});
    request.add_boot_dev_path(devices.write("boot-record", "x"));
    start(client, 1, request);
    ASSERT_TRUE(answer_kp(engine.socket_path()));

    std::chrono::steady_clock::time_point answered;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((answered = engine_time(engine, 1, 1, true)) == std::chrono::steady_clock::time_point()
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(std::chrono::steady_clock::time_point(), answered) << engine.log();

    auto const asked_list = std::chrono::steady_clock::now();
    M list = px_client_message(M::LIST_DIR_REQUEST);
    list.set_serial(5);
    list.set_path(dir.path());
    other.send(list);
    S listed;
    ASSERT_TRUE(other.receive(listed));
    EXPECT_EQ(S::LIST_DIR_RESPONSE, listed.tag());
    auto const asked_start = std::chrono::steady_clock::now();
    S const started = start(other, 6, scan_of({"relative"}));
    auto const done = std::chrono::steady_clock::now();
    EXPECT_EQ(S::START_SCAN_RESPONSE, started.tag());
    EXPECT_EQ(2u, started.task_id());

    // Both answers came inside the wait, and each well inside it.
    EXPECT_LT(done, answered + std::chrono::milliseconds(500));
    EXPECT_LT(asked_start - asked_list, std::chrono::milliseconds(250));
    EXPECT_LT(done - asked_start, std::chrono::milliseconds(250));
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 1")) << daemon.stderr_text();
}
