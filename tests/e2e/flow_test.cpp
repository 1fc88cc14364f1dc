// File-event flows end to end: the real daemon, configured by the test as its
// configuration daemon (which hands out the stand-in engine's socket), and a
// file monitor on the client socket of CREATE_SOCKET_REQUEST.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/aurven_process.h"
#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

M open_flow(bool with_pid, std::uint32_t pid)
{
    M m = px_client_message(M::OPEN_FLOW);
    m.set_origin(qm::APP_PELLAX);
    if (with_pid)
        m.set_pid(pid);
    return m;
}

M events(std::vector<std::pair<std::string, std::uint32_t>> const& list)
{
    M m = px_client_message(M::FLOW_DATA_NOTIFICATION);
    for (auto const& e : list) {
        px::FlowPath* p = m.add_flow_path();
        p->set_path(e.first);
        p->set_ask_id(e.second);
    }
    return m;
}

class FlowEndToEnd : public daemon_fixture_t
{
protected:
    explicit FlowEndToEnd(pellax_options_t options = {})
        : daemon_fixture_t(std::move(options))
    {
    }

    void SetUp() override
    {
        auto config = client_config();
        config.set_debug_flow_scan(true);
        config.set_max_cache_size(1000000);
        start_serving(config);
    }

    // OPEN_FLOW, the engine lookup answered, FLOW_READY.
    void open(client_peer_t& client)
    {
        client.send(open_flow(true, 77));
        ASSERT_TRUE(answer_kp(engine.socket_path()));
        S ready;
        ASSERT_TRUE(client.receive(ready)) << daemon.stderr_text();
        ASSERT_EQ(S::FLOW_READY, ready.tag()) << ready.ShortDebugString();
    }

    kelpra_process_t engine{kelpra_options(20)};
    scratch_dir_t dir{"flow-e2e"};

    static kelpra_options_t kelpra_options(unsigned delay_ms)
    {
        kelpra_options_t o;
        o.delay_ms = delay_ms;
        o.rules = "close */drop-*\nstray */stray-*\n";
        return o;
    }
};

struct refusal_t
{
    char const* name;
    std::vector<M> messages;
    std::vector<std::string> warnings;
};

void PrintTo(refusal_t const& c, std::ostream* out)
{
    *out << c.name;
}

class FlowRefusal : public FlowEndToEnd, public testing::WithParamInterface<refusal_t>
{
};

TEST_P(FlowRefusal, ClosesTheLinkWithTheWarnings)
{
    client_peer_t client(socket_path);
    for (auto const& m : GetParam().messages)
        client.send(m);
    ASSERT_TRUE(client.wait_eof()) << daemon.stderr_text();
    for (auto const& w : GetParam().warnings)
        EXPECT_TRUE(daemon.wait_line("Warning: Client 0x1: " + w)) << w << "\n" << daemon.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FlowRefusal,
    testing::Values(
        refusal_t{"OpenWithoutPid", {open_flow(false, 0)}, {"OPEN_FLOW: Protocol violation [qm.Error:12]"}},
        refusal_t{"OpenWithPidZero", {open_flow(true, 0)}, {"OPEN_FLOW: Invalid argument [qm.Error:60]"}},
        refusal_t{"DataBeforeOpen", {events({{"/etc/hosts", 1}})}, {"Flow has not opened yet", "Unexpected error"}}),
    [](testing::TestParamInfo<refusal_t> const& info) { return std::string(info.param.name); });

TEST_F(FlowEndToEnd, AnswersEveryEventAndFailsOpenWhenTheEngineGoes)
{
    client_peer_t client(socket_path);
    open(client);
    std::string const clean = dir.write("clean", "plain text");
    std::string const bad = dir.write("bad", kelpra_process_t::test_string());
    client.send(events({{clean, 1}, {bad, 2}, {"/var/log/", 3}, {"tmp/a", 4}, {dir.path() + "/missing", 5}}));
    std::map<std::uint32_t, std::string> answers;
    while (answers.size() < 5) {
        S answer;
        ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
        ASSERT_EQ(S::FLOW_ANSWER, answer.tag()) << answer.ShortDebugString();
        for (auto id : answer.allow())
            answers[id] += "allow";
        for (auto id : answer.deny())
            answers[id] += "deny";
    }
    std::map<std::uint32_t, std::string> const expected = {
        {1, "allow"}, {2, "deny"}, {3, "allow"}, {4, "allow"}, {5, "allow"}};
    EXPECT_EQ(expected, answers);
    EXPECT_EQ(2u, engine.journal().size());

    // The dump on SIGUSR1.
    daemon.signal(SIGUSR1);
    EXPECT_TRUE(daemon.wait_line("Notice: FlowScan 0x1: scanning size           = 0")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Notice: FlowScan 0x1: file database size      = 0"));

    // The engine drops the flow's connection with an event pending: the
    // event is allowed, then the alarm; a close then gets no answer.
    std::string const drop = dir.write("drop-me", "x");
    client.send(events({{drop, 6}}));
    S answer;
    ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
    ASSERT_EQ(S::FLOW_ANSWER, answer.tag()) << answer.ShortDebugString();
    ASSERT_EQ(1, answer.allow_size());
    EXPECT_EQ(6u, answer.allow(0));
    ASSERT_TRUE(client.receive(answer));
    ASSERT_EQ(S::FLOW_ALARM, answer.tag()) << answer.ShortDebugString();
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, answer.error().code());
    EXPECT_EQ("Link disconnected", answer.error().what());
    client.send(px_client_message(M::CLOSE_FLOW_REQUEST));
    EXPECT_TRUE(client.quiet(300));

    // A new OPEN_FLOW gives a new flow; a close while a file is pending is
    // answered after the file.
    open(client);
    EXPECT_TRUE(daemon.wait_line("Debug: FlowScan 0x2: Use scan engine\"" + engine.socket_path() + "\""))
        << daemon.stderr_text();
    client.send(events({{dir.write("late", "y"), 7}}));
    client.send(px_client_message(M::CLOSE_FLOW_REQUEST));
    ASSERT_TRUE(client.receive(answer));
    EXPECT_EQ(S::FLOW_ANSWER, answer.tag()) << answer.ShortDebugString();
    ASSERT_TRUE(client.receive(answer));
    EXPECT_EQ(S::CLOSE_FLOW_RESPONSE, answer.tag()) << answer.ShortDebugString();
    EXPECT_TRUE(daemon.running());
}

// Faults of the engine and the cloud. The daemon waits for an engine answer
// at most 200 ms beyond the request's scan time-out.
class FlowFaults : public FlowEndToEnd
{
protected:
    FlowFaults()
        : FlowEndToEnd(short_engine_grace(200))
    {
    }

    void SetUp() override {}

    void serve(bool use_cloud)
    {
        auto config = client_config();
        config.set_debug_flow_scan(true);
        config.set_use_cloud(use_cloud);
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
    }

    // The next message as "allow 1 2", "deny 3" or "alarm <code>"; anything
    // else as its text.
    std::string next(client_peer_t& client)
    {
        S m;
        if (!client.receive(m, 20000))
            return "nothing";
        if (m.tag() == S::FLOW_ALARM)
            return "alarm " + std::to_string(m.error().code());
        if (m.tag() != S::FLOW_ANSWER)
            return m.ShortDebugString();
        std::string text = m.allow_size() != 0 ? "allow" : "deny";
        for (auto id : m.allow_size() != 0 ? m.allow() : m.deny())
            text += " " + std::to_string(id);
        return text;
    }

    bool logged(std::string const& start, std::string const& end) const
    {
        for (auto const& line : daemon.stderr_lines())
            if (line.rfind(start, 0) == 0 && line.size() >= end.size()
                && line.compare(line.size() - end.size(), end.size(), end) == 0)
                return true;
        return false;
    }
};

TEST_F(FlowFaults, AThreatHeldForTheCloudIsDeniedWhenTheEngineIsLostAndLaterEventsAllowed)
{
    ASSERT_NO_FATAL_FAILURE(serve(true));
    aurven_process_t cloud("* silent\n");
    client_peer_t client(socket_path);
    open(client);
    std::string const bad = dir.write("bad", kelpra_process_t::test_string());
    client.send(events({{bad, 1}}));
    ASSERT_TRUE(answer_aurven(cloud.socket_path()));
    // The engine's verdict waits for the cloud, which stays silent; meanwhile
    // the engine drops the flow's link.
    ASSERT_TRUE(daemon.wait_line("Debug: FlowScan 0x1: threat detected: wait cloud answer for \"" + bad + "\" (0)"))
        << daemon.stderr_text();
    client.send(events({{dir.write("drop-1", "x"), 2}}));
    EXPECT_EQ("deny 1", next(client)) << daemon.stderr_text();
    EXPECT_EQ("allow 2", next(client));
    EXPECT_EQ("alarm " + std::to_string(qm::EC_LINK_DISCONNECTED), next(client));

    // Events after the alarm are allowed without a scan, so the monitor never
    // waits on one; one without an ask id gets nothing.
    M later = events({{dir.write("later", "y"), 3}, {bad, 4}});
    later.add_flow_path()->set_path(bad);
    client.send(later);
    EXPECT_EQ("allow 3 4", next(client));
    EXPECT_TRUE(client.quiet(300));
    EXPECT_TRUE(daemon.running());
}

TEST_F(FlowFaults, AFileTheEngineNeverAnswersIsAllowedAfterItsTimeLimit)
{
    ASSERT_NO_FATAL_FAILURE(serve(false));
    client_peer_t client(socket_path);
    open(client);
    M options = px_client_message(M::FLOW_OPTIONS_NOTIFICATION);
    options.add_flow_options()->set_scan_timeout_ms(100);
    client.send(options);
    // The engine answers the stray files with serials it was never asked.
    std::string const stray1 = dir.write("stray-1", "1");
    std::string const stray2 = dir.write("stray-2", "2");
    std::string const bad = dir.write("bad", kelpra_process_t::test_string());
    client.send(events({{stray1, 1}, {bad, 2}, {stray2, 3}}));
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i)
        answers.push_back(next(client));
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ((std::vector<std::string>{"allow 1", "allow 3", "deny 2"}), answers) << daemon.stderr_text();
    EXPECT_TRUE(logged("Warning: Kelpra 0x", " answers no request in flight: dropped (later ones without a line)"))
        << daemon.stderr_text();
    EXPECT_TRUE(logged("Warning: Kelpra 0x", " within 300 ms: given up"));
    EXPECT_TRUE(daemon.has_line("Debug: FlowScan 0x1: given up, allowed: \"" + stray1 + "\" (0)"));
    // The flow goes on.
    client.send(events({{dir.write("clean", "plain"), 4}}));
    EXPECT_EQ("allow 4", next(client));
}


// The stand-in client names itself as a generic application; the option set
// its events name was never sent (it sends none), so the built-in set
// governs: the threat is denied and only reported, the file left as it is.
TEST_F(FlowEndToEnd, TheStandInClientPrintsEachAnswer)
{
    std::string const clean = dir.write("clean", "plain text");
    std::string const bad = dir.write("bad", kelpra_process_t::test_string());
    child_result_t result;
    std::thread tool([&] {
        result = run_program(PX_BINARY_DIR "/tools/pellax-client",
                             {"pellax-client", "--socket", socket_path, "flow", "--pid", "9", "--set", "7", clean,
                              bad},
                             {});
    });
    auto const answered = answer_kp(engine.socket_path());
    tool.join();
    ASSERT_TRUE(answered);
    // A deny: status 1. One line per path, in the order given.
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_EQ(clean + ": allow\n" + bad + ": deny\n", result.out);
    EXPECT_TRUE(daemon.has_line("Debug: Client 0x1 <-- OPEN_FLOW APP_GENERIC-9")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Debug: FlowScan 0x1: submit scan: \"" + bad + "\" (7)")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line("Notice: Threats: APP_GENERIC-9: \"" + bad + "\" - infected with EICAR-Test-File"))
        << daemon.stderr_text();
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(bad));
}

} // namespace
