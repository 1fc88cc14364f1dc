// Open proxies end to end: the real daemon under the test as its
// configuration daemon, the stand-in engine, and clients on per-uid sockets.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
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
#include "common/scratch_dir.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// A test calls start() first, because open() and the journal checks dereference `engine`, which is
// null until then. Next comes a client on a per-uid socket, then open(), and only then request()
// and responses().
class Proxy : public daemon_fixture_t
{
protected:
    explicit Proxy(pellax_options_t options = {})
        : daemon_fixture_t(std::move(options))
    {
    }

    // Turns the proxy's debug log on, since proxy_prefix() and many checks read the daemon's
    // stderr.
    void start(kelpra_options_t options = {})
    {
        engine.reset(new kelpra_process_t(options));
        auto config = client_config();
        config.set_debug_proxy_scan(true);
        config.set_max_cache_size(1000000);
        // A fatal failure in a called function returns from that function alone. The wrapper makes
        // start() stop here as well, and the tests wrap start() and serve() for the same reason.
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
        // Gives other uids search permission on the scratch directory, so that in the permission
        // test uid 65534 is stopped by the "closed" directory alone and not by its parent.
        ASSERT_EQ(0, ::chmod(files.path().c_str(), 0755));
    }

    // OPEN_PROXY, the engine lookup answered, and PROXY_READY.
    testing::AssertionResult open(client_peer_t& client)
    {
        // Returns an AssertionResult rather than asserting, so that the caller can add the
        // daemon's stderr to the message and end its own body.
        M open = px_client_message(M::OPEN_PROXY);
        open.set_origin(qm::APP_PELLAX);
        open.set_pid(0);
        client.send(open);
        // The test plays the configuration daemon, so nobody else would tell the daemon where the
        // engine's socket is. It must be answered for each opening, also for a later client or
        // after an engine was lost, and before waiting for PROXY_READY.
        if (auto r = answer_kp(engine->socket_path()); !r)
            return r;
        S ready;
        if (auto r = client.receive(ready); !r)
            return r;
        if (ready.tag() != S::PROXY_READY)
            return testing::AssertionFailure() << "not PROXY_READY: " << ready.ShortDebugString();
        // A set field takes at least a key byte and a value byte. The tag alone fills the 2 bytes,
        // so a larger size means that some other field was sent too.
        if (ready.ByteSizeLong() != 2)
            return testing::AssertionFailure() << "PROXY_READY carries more than its tag: " << ready.ShortDebugString();
        return testing::AssertionSuccess();
    }

    // Only sends, without waiting for an answer, so a test can have several requests under way and
    // collect them later with responses().
    void request(client_peer_t& client, std::uint32_t serial, std::string const& path)
    {
        M scan = px_client_message(M::PROXY_SCAN_REQUEST);
        scan.set_serial(serial);
        scan.set_path(path);
        client.send(scan);
    }

    // The next `n` messages, each checked to be a PROXY_SCAN_RESPONSE, by serial.
    std::map<std::uint32_t, S> responses(client_peer_t& client, std::size_t n)
    {
        // Keyed by serial because answers need not come in the order of the requests. A message of
        // another kind counts as one of the `n` and fails the tag check, which is how tests see
        // that nothing slipped in between. The checks here do not end the test: a serial that
        // never came makes the caller's at() throw.
        std::map<std::uint32_t, S> out;
        for (std::size_t i = 0; i < n; ++i) {
            S m;
            EXPECT_TRUE(client.receive(m, 20000)) << daemon.stderr_text();
            EXPECT_EQ(S::PROXY_SCAN_RESPONSE, m.tag()) << m.ShortDebugString();
            EXPECT_TRUE(out.emplace(m.serial(), m).second) << "serial " << m.serial() << " answered twice";
        }
        return out;
    }

    // The "ProxyScan 0x...: " prefix of the daemon's first proxy line.
    std::string proxy_prefix() const
    {
        // The hexadecimal part differs from run to run, so it is read from the log. In "Debug:
        // ProxyScan 0x5: Given up", `at` is 7 and the next ": " is at 20, so 20 + 2 - 7 = 15
        // characters are taken: "ProxyScan 0x5: " with its trailing space. The result is empty if
        // no proxy has logged yet, and stays that of the earliest proxy when a test opens several.
        for (auto const& line : daemon.stderr_lines()) {
            auto const at = line.find("ProxyScan 0x");
            if (at != std::string::npos)
                return line.substr(at, line.find(": ", at) + 2 - at);
        }
        return {};
    }

    // Made by start() or serve(), since its options differ by test. As a member of the derived
    // class it is destroyed before the base fixture.
    std::unique_ptr<kelpra_process_t> engine;
    scratch_dir_t files{"proxy-e2e"};
};

// Faults of the engine and the cloud. The daemon waits for an engine answer
// at most 200 ms beyond the request's scan time-out.
class ProxyFaults : public Proxy
{
protected:
    ProxyFaults()
        : Proxy(short_engine_grace(200))
    {
    }

    // Differs from start() in that the test chooses whether the cloud is used, and the cache size
    // stays as client_config() gives it.
    void serve(kelpra_options_t options, bool use_cloud)
    {
        engine.reset(new kelpra_process_t(options));
        auto config = client_config();
        config.set_debug_proxy_scan(true);
        config.set_use_cloud(use_cloud);
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
        ASSERT_EQ(0, ::chmod(files.path().c_str(), 0755));
    }
};

TEST_F(ProxyFaults, AFileTheEngineNeverAnswersIsAnsweredWithTheHangUpAfterItsTimeLimit)
{
    kelpra_options_t options;
    options.rules = "stray */stray\n";
    ASSERT_NO_FATAL_FAILURE(serve(options, false));
    client_peer_t client(socket_path);
    ASSERT_TRUE(open(client)) << daemon.stderr_text();
    M limits = px_client_message(M::PROXY_OPTIONS_NOTIFICATION);
    // The daemon now gives up after at most 100 + 200 = 300 ms. With the default time-out of 30000
    // ms, which the options test checks, the answer would come after the 20 s that responses()
    // waits. The notification has no answer of its own; it goes out before the requests on the
    // same link.
    limits.mutable_proxy_options()->set_scan_timeout_ms(100);
    client.send(limits);
    std::string const stray = files.write("stray", "s");
    request(client, 1, stray);
    request(client, 2, files.write("fine", "f"));
    auto const got = responses(client, 2);
    // The file behind the stray one gets its normal report, so one unanswered scan does not spoil
    // the others.
    EXPECT_FALSE(got.at(2).scan_report().has_error());
    EXPECT_EQ(stray, got.at(1).scan_report().object());
    // The hang-up is the error of the scan report, which still names the file. The response's own
    // error stays unset, unlike when the engine's link is lost.
    EXPECT_EQ(qm::KP_ENGINE_HANGUP, got.at(1).scan_report().error()) << got.at(1).ShortDebugString();
    EXPECT_FALSE(got.at(1).has_error());
    EXPECT_TRUE(daemon.has_line("Debug: " + proxy_prefix() + "Given up \"" + stray + "\"")) << daemon.stderr_text();
    // The given-up answer is not kept: the file is scanned again.
    request(client, 3, stray);
    EXPECT_EQ(qm::KP_ENGINE_HANGUP, responses(client, 1).at(3).scan_report().error());
    // The stray file, the fine one and the stray one again. Had the hang-up been cached, the third
    // request would have left the journal at 2.
    EXPECT_EQ(3u, engine->journal().size());
}

TEST_F(ProxyFaults, CloseAnswersEveryWaitingRequestFirst)
{
    kelpra_options_t options;
    options.rules = "delay */slow* 5000\n";
    ASSERT_NO_FATAL_FAILURE(serve(options, false));
    client_peer_t client(socket_path);
    ASSERT_TRUE(open(client)) << daemon.stderr_text();
    request(client, 1, files.write("slow1", "1"));
    request(client, 2, files.write("slow2", "2"));
    // Both scans must be at the engine before the close is sent. Their delay of 5000 ms then keeps
    // them waiting, so the answers below come from the close and not from finished scans.
    ASSERT_EQ(2u, engine->wait_journal(2).size());
    client.send(px_client_message(M::CLOSE_PROXY_REQUEST));
    // Both answers have to precede CLOSE_PROXY_RESPONSE: if that came earlier, it would be read
    // here and fail the tag check.
    auto const got = responses(client, 2);
    for (std::uint32_t serial : {1u, 2u}) {
        EXPECT_EQ(qm::EC_NOT_READY, got.at(serial).error().code()) << got.at(serial).ShortDebugString();
        EXPECT_FALSE(got.at(serial).has_scan_report());
    }
    S closed;
    ASSERT_TRUE(client.receive(closed));
    EXPECT_EQ(S::CLOSE_PROXY_RESPONSE, closed.tag()) << closed.ShortDebugString();
    EXPECT_TRUE(client.quiet(300));
}

TEST_F(ProxyFaults, AThreatHeldForTheCloudIsAnsweredWithItsReportWhenTheEngineIsLost)
{
    kelpra_options_t options;
    options.rules = "close */drop\n";
    ASSERT_NO_FATAL_FAILURE(serve(options, true));
    aurven_process_t cloud("* silent\n");
    client_peer_t client(socket_path);
    ASSERT_TRUE(open(client)) << daemon.stderr_text();
    std::string const bad = files.write("bad", kelpra_process_t::test_string());
    request(client, 1, bad);
    // PROXY_READY does not wait for the cloud's lookup. The test answers it here, once the first
    // request is on its way.
    ASSERT_TRUE(answer_aurven(cloud.socket_path()));
    // The engine's verdict on the first file must be in before the connection is dropped.
    // Otherwise that file would still be scanning and would fail with the link, like the second
    // one.
    ASSERT_TRUE(daemon.wait_line("Debug: " + proxy_prefix() + "Threat detected: wait cloud answer for \"" + bad + "\""))
        << daemon.stderr_text();
    request(client, 2, files.write("drop", "d"));
    auto const got = responses(client, 2);
    // The engine had already found the threat, so the held report is sent without the cloud's
    // word, while the file being scanned when the link broke gets only an error. The alarm follows
    // both answers.
    ASSERT_EQ(1, got.at(1).scan_report().virus_size()) << got.at(1).ShortDebugString();
    EXPECT_EQ("EICAR-Test-File", got.at(1).scan_report().virus(0).name());
    EXPECT_TRUE(got.at(1).has_threat_id());
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, got.at(2).error().code());
    S alarm;
    ASSERT_TRUE(client.receive(alarm));
    EXPECT_EQ(S::PROXY_ALARM, alarm.tag()) << alarm.ShortDebugString();
}

TEST_F(ProxyFaults, ASerialAnsweredByTheCloudIsFreeWhileTheEngineStillScans)
{
    kelpra_options_t options;
    // Every engine answer takes 3 s while the cloud answers at once, so there is a span in which a
    // request is answered but its engine scan is still running.
    options.delay_ms = 3000;
    ASSERT_NO_FATAL_FAILURE(serve(options, true));
    aurven_process_t cloud("* clean\n");
    client_peer_t client(socket_path);
    ASSERT_TRUE(open(client)) << daemon.stderr_text();
    std::string const first = files.write("first", "1");
    request(client, 7, first);
    ASSERT_TRUE(answer_aurven(cloud.socket_path()));
    EXPECT_EQ(first, responses(client, 1).at(7).scan_report().object());
    ASSERT_EQ(1u, engine->wait_journal(1).size());
    // The engine has not answered yet; the serial is taken again.
    std::string const second = files.write("second", "2");
    request(client, 7, second);
    auto const again = responses(client, 1);
    EXPECT_EQ(second, again.at(7).scan_report().object());
    EXPECT_FALSE(daemon.has_line("Warning: " + proxy_prefix() + "Cannot enqueue: \"" + second + "\""));
    // The engine's late answers for both answer nothing more.
    ASSERT_EQ(2u, engine->wait_journal(2).size());
    // The wait of 3500 ms outlasts the engine's delay of 3000 ms, so a late answer passed on to
    // the client by mistake would show up here.
    EXPECT_TRUE(client.quiet(3500));
}

} // namespace

TEST_F(Proxy, RequestsAreAnsweredWithReportsOrErrorsAndOptionsReachTheEngine)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string const bad = files.write("bad", kelpra_process_t::test_string());
    std::string const good = files.write("good", "good");
    client_peer_t client(socket_path);
    ASSERT_TRUE(open(client)) << daemon.stderr_text();
    // Serials 1 and 2 fail on their paths, 3 holds a threat and 4 is clean. All four are sent
    // before any answer is read.
    request(client, 1, "rel/x");
    request(client, 2, files.path() + "/missing");
    request(client, 3, bad);
    request(client, 4, good);
    auto const got = responses(client, 4);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(qm::EC_NOT_ABSOLUTE_PATH, got.at(1).error().code());
    EXPECT_EQ("Path must be absolute", got.at(1).error().what());
    EXPECT_EQ(qm::EC_NO_SUCH_ENTRY, got.at(2).error().code());
    EXPECT_EQ(bad, got.at(3).scan_report().object());
    ASSERT_EQ(1, got.at(3).scan_report().virus_size());
    EXPECT_TRUE(got.at(3).has_threat_id());
    EXPECT_EQ(good, got.at(4).scan_report().object());
    EXPECT_EQ(0, got.at(4).scan_report().virus_size());
    EXPECT_FALSE(got.at(4).has_threat_id());
    EXPECT_FALSE(got.at(4).has_error());
    std::string const prefix = proxy_prefix();
    EXPECT_TRUE(daemon.has_line("Warning: " + prefix + "Path must be absolute: \"rel/x\"")) << daemon.stderr_text();
    EXPECT_EQ(0u, prefix.find("ProxyScan 0x"));

    // The two bad paths are refused by the daemon itself, so the engine sees only the other two
    // files. Both carry the defaults, as no options have been sent yet.
    auto const journal = engine->wait_journal(2);
    ASSERT_EQ(2u, journal.size());
    for (auto const& e : journal) {
        EXPECT_FALSE(e.request.has_priority());
        kp::ScanFileRequest const& r = e.request.scan_file_request();
        EXPECT_EQ(30000u, r.scan_timeout_ms());
        EXPECT_EQ(0u, r.archive_max_level());
        EXPECT_TRUE(r.heuristic_analysis());
        EXPECT_FALSE(r.cure());
    }

    M options = px_client_message(M::PROXY_OPTIONS_NOTIFICATION);
    options.mutable_proxy_options()->set_archive_max_level(3);
    options.mutable_proxy_options()->set_scan_timeout_ms(5000);
    client.send(options);
    request(client, 5, files.write("later", "later"));
    ASSERT_EQ(1u, responses(client, 1).count(5));
    // Index 2 is the third scan, after the bad and the good file. Its answer has already been
    // received, so the request went out with the new options.
    auto const last = engine->wait_journal(3).at(2).request;
    EXPECT_FALSE(last.has_priority());
    EXPECT_EQ(3u, last.scan_file_request().archive_max_level());
    EXPECT_EQ(5000u, last.scan_file_request().scan_timeout_ms());
}

TEST_F(Proxy, CloseAnswersAndLaterRequestsCloseTheLink)
{
    ASSERT_NO_FATAL_FAILURE(start());
    {
        client_peer_t client(socket_path);
        ASSERT_TRUE(open(client)) << daemon.stderr_text();
        client.send(px_client_message(M::CLOSE_PROXY_REQUEST));
        S closed;
        ASSERT_TRUE(client.receive(closed));
        EXPECT_EQ(S::CLOSE_PROXY_RESPONSE, closed.tag());
        EXPECT_EQ(2u, closed.ByteSizeLong()) << closed.ShortDebugString();
        // The proxy's engine connection is gone.
        EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 --> CLOSE_PROXY_RESPONSE"));
        // Looks for "Debug: Kelpra 0x...: Destroyed", whose middle is not known beforehand. The
        // ending ": Destroyed" is 11 characters, and the length check keeps size() - 11 from
        // wrapping below zero.
        auto const engine_gone = [&] {
            for (auto const& line : daemon.stderr_lines())
                if (line.rfind("Debug: Kelpra 0x", 0) == 0 && line.size() > 11
                    && line.compare(line.size() - 11, 11, ": Destroyed") == 0)
                    return true;
            return false;
        };
        // Polls for up to 100 * 50 ms = 5 s, since the connection may go a little after the close
        // is answered.
        for (int i = 0; i < 100 && !engine_gone(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(engine_gone()) << daemon.stderr_text();

        // After a regular close a scan request ends the link without an answer. This differs from
        // a proxy interrupted by a lost engine, where the request is answered with EC_NOT_READY
        // and the link stays.
        request(client, 1, files.write("f", "f"));
        EXPECT_TRUE(client.wait_eof());
        EXPECT_TRUE(daemon.wait_line("Warning: Client 0x1: Not ready [qm.Error:9]")) << daemon.stderr_text();
        EXPECT_TRUE(daemon.wait_line("Warning: Client 0x1: Not ready"));
    }
    client_peer_t second(socket_path);
    ASSERT_TRUE(open(second)) << daemon.stderr_text();
    // Sent by hand because open() would wait for an engine lookup and PROXY_READY, while a second
    // opening on a link whose proxy is open must only close that link.
    M again = px_client_message(M::OPEN_PROXY);
    again.set_origin(qm::APP_PELLAX);
    again.set_pid(0);
    second.send(again);
    EXPECT_TRUE(second.wait_eof());
    EXPECT_TRUE(daemon.wait_line("Warning: Client 0x2: Operation is already in progress [qm.Error:2]"))
        << daemon.stderr_text();
}

TEST_F(Proxy, HardLinksShareOneEngineScanAndManyRequestsKeepWithinTheCap)
{
    kelpra_options_t options;
    // The delay keeps the first scan running when the request for its hard link arrives, and lets
    // the later 40 requests pile up against the cap.
    options.delay_ms = 800;
    ASSERT_NO_FATAL_FAILURE(start(options));
    std::string const first = files.write("first", "content");
    std::string const second = files.path() + "/second";
    // Both names lead to one inode, so a single scan can serve them, yet each answer must name the
    // path that was asked for.
    ASSERT_EQ(0, ::link(first.c_str(), second.c_str()));
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(files.write("f" + std::to_string(i), std::to_string(i)));
    // A file changed within the second of its scan is never taken from the cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    client_peer_t client(socket_path);
    ASSERT_TRUE(open(client)) << daemon.stderr_text();

    request(client, 1, first);
    request(client, 2, second);
    auto const linked = responses(client, 2);
    EXPECT_EQ(first, linked.at(1).scan_report().object());
    EXPECT_EQ(second, linked.at(2).scan_report().object());
    EXPECT_EQ(1u, engine->journal().size());
    EXPECT_TRUE(daemon.has_line("Debug: " + proxy_prefix() + "Cached result found \"" + second + "\""))
        << daemon.stderr_text();

    // Serials 100 to 139 stay clear of the 1 and 2 used above.
    for (std::uint32_t i = 0; i < many.size(); ++i)
        request(client, 100 + i, many[i]);
    auto const got = responses(client, many.size());
    // Engine requests outstanding, in the order the daemon logged them.
    std::string const prefix = "Debug: " + proxy_prefix();
    // Replays the log: each "Submit scan" adds one and each "Scanned" takes one away. With 40
    // files the count climbs to 32, and the other 8 are submitted only as earlier ones finish, so
    // the peak must be exactly 32. A lower peak would mean that the cap was never reached and the
    // test showed nothing.
    long outstanding = 0;
    long most = 0;
    for (auto const& line : daemon.stderr_lines()) {
        if (line.rfind(prefix + "Submit scan ", 0) == 0)
            most = std::max(most, ++outstanding);
        else if (line.rfind(prefix + "Scanned ", 0) == 0)
            --outstanding;
    }
    EXPECT_EQ(32, most);
    for (std::uint32_t i = 0; i < many.size(); ++i)
        EXPECT_EQ(many[i], got.at(100 + i).scan_report().object());
    // One scan for the two hard links and one for each of the 40 files.
    EXPECT_EQ(41u, engine->journal().size());
}

TEST_F(Proxy, ALostEngineAnswersWaitingRequestsThenAlarms)
{
    kelpra_options_t options;
    options.rules = "delay */slow* 5000\nclose */drop\n";
    ASSERT_NO_FATAL_FAILURE(start(options));
    client_peer_t client(socket_path);
    ASSERT_TRUE(open(client)) << daemon.stderr_text();
    request(client, 1, files.write("slow1", "1"));
    request(client, 2, files.write("slow2", "2"));
    // Both slow files must be at the engine before the third request makes it close the
    // connection, so that the loss meets requests already waiting.
    ASSERT_EQ(2u, engine->wait_journal(2).size());
    request(client, 3, files.write("drop", "3"));
    // The request that triggered the loss fails like the two that waited. All three answers must
    // come before the alarm, as responses() accepts no other message.
    auto const failed = responses(client, 3);
    for (auto const& entry : failed)
        EXPECT_EQ(qm::EC_LINK_DISCONNECTED, entry.second.error().code()) << entry.first;
    S alarm;
    ASSERT_TRUE(client.receive(alarm));
    EXPECT_EQ(S::PROXY_ALARM, alarm.tag());
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, alarm.error().code());
    EXPECT_EQ("Link disconnected", alarm.error().what());

    // Ignored by the interrupted proxy, yet answered; the link stays.
    request(client, 4, files.path() + "/slow1");
    auto const ignored = responses(client, 1);
    EXPECT_EQ(qm::EC_NOT_READY, ignored.at(4).error().code());
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 PROXY_SCAN_REQUEST: IGNORED"));

    // The same link may open a proxy again after the loss. The engine process is still running, as
    // its rule closed only the connection, so the lookup gets the same socket.
    ASSERT_TRUE(open(client)) << daemon.stderr_text();
    request(client, 5, files.write("after", "after"));
    auto const after = responses(client, 1);
    EXPECT_FALSE(after.at(5).has_error());
    EXPECT_EQ(files.path() + "/after", after.at(5).scan_report().object());

    // The daemon ends as usual with a proxy open and a request outstanding.
    request(client, 6, files.path() + "/slow2");
    // The journal holds slow1, slow2, drop, after and slow2 again; the ignored request 4 never got
    // there. Waiting for the fifth entry makes sure that the signal finds a scan outstanding.
    ASSERT_EQ(5u, engine->wait_journal(5).size());
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit()) << daemon.stderr_text();
}

TEST_F(Proxy, AUserHasScannedOnlyWhatTheyMayRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to serve a socket made for another uid";
    ASSERT_NO_FATAL_FAILURE(start());
    std::string const closed = files.path() + "/closed";
    ASSERT_EQ(0, ::mkdir(closed.c_str(), 0700));
    std::string const inner = files.write("closed/inner", "inner");
    // The file's own mode lets everyone read it, so a refusal can come only from the 0700
    // directory above it. A check of the file's mode alone would let the request through.
    ASSERT_EQ(0, ::chmod(inner.c_str(), 0644));

    std::string const user_socket = client_socket(65534);
    client_peer_t user(user_socket);
    ASSERT_TRUE(open(user)) << daemon.stderr_text();
    request(user, 1, inner);
    auto const denied = responses(user, 1);
    EXPECT_EQ(qm::EC_PERMISSION_DENIED, denied.at(1).error().code());
    EXPECT_EQ("Permission denied", denied.at(1).error().what());
    // The request was refused before the engine was asked, so the engine never opened the file for
    // this user.
    EXPECT_TRUE(engine->journal().empty());

    // Root asks for the same path and gets a scan: the refusal given to the other uid is not
    // remembered for the file.
    client_peer_t root(socket_path);
    ASSERT_TRUE(open(root)) << daemon.stderr_text();
    request(root, 1, inner);
    auto const scanned = responses(root, 1);
    EXPECT_FALSE(scanned.at(1).has_error());
    auto const journal = engine->wait_journal(1);
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(inner, journal[0].request.scan_file_request().path());
}

TEST_F(Proxy, StandInClientPrintsEachFilesVerdict)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string const bad = files.write("bad", kelpra_process_t::test_string());
    std::string const good = files.write("good", "good");
    child_result_t result;
    // run_program() returns only when the client has ended, and the client cannot end before the
    // engine lookup is answered. The test has to answer that lookup itself, so the client runs on
    // another thread.
    std::thread tool([&] {
        result = run_program(PX_BINARY_DIR "/tools/pellax-client",
                             {"pellax-client", "--socket", socket_path, "proxy", good, bad, "missing"}, {},
                             files.path());
    });
    // Kept and checked only after the join: a failed ASSERT returns at once, and destroying a
    // thread that is still joinable would terminate the whole test program. The join also makes
    // `result` ready to read.
    auto const answered = answer_kp(engine->socket_path());
    tool.join();
    ASSERT_TRUE(answered);
    // A threat found: status 1, whatever the errors.
    EXPECT_EQ(1, result.status) << result.err;
    // One line per path, in the order given, relative ones made absolute.
    std::vector<std::string> const expected = {good + ": clean", bad + ": EICAR-Test-File FOUND",
                                               files.path() + "/missing: No such file or directory"};
    EXPECT_EQ(expected, px_split_lines(result.out)) << result.out;
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 --> CLOSE_PROXY_RESPONSE")) << daemon.stderr_text();
}
