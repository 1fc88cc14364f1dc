// Scan tasks end to end: start and interrupt requests with tokens checked by
// the configuration daemon, and floods of them held to their bounds.
#include "e2e/scan_task_fixture.h"

#include "client/px_client_scan.h"
#include "core/px_request_bound.h"

using namespace scan_task_test;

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
    // Longer than the test: the tasks stay unfinished (the link's probe is
    // answered).
    options.rules = "delay " + dir.path() + "/* 600000\n";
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
