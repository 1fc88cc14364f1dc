// Open proxies inside a real registry, against the stand-in engine (and the
// stand-in cloud daemon), with a small fake client link that records what it
// is asked to send.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/aurven_process.h"
#include "common/capture_log.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "common/sha1sum_hex.h"
#include "core/px_morvad_tie.h"
#include "flow/px_proxy_cmds.h"
#include "framework/nb_error.h"
#include "quarantine/px_quarantine_path.h"
#include "scan/px_cache.h"
#include "threats/px_threats_connection.h"

namespace {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;
using Msg = px::ServerMessage;

// A threats connection that records the threats registered with it and
// hands out -1, -2, ...
class recording_threats_t : public px_threats_connection_t
{
public:
    void subscribe_to_threats() override {}
    void unsubscribe_from_threats() override {}
    void my_threat_notification(std::int64_t) override {}
    std::int64_t register_threat(qm::ScanReport const& report, std::uint64_t st_dev, std::uint64_t st_ino,
                                 boost::optional<std::uint32_t> task_id) override
    {
        EXPECT_FALSE(task_id);
        objects.push_back(report.object());
        keys.emplace_back(st_dev, st_ino);
        return -static_cast<std::int64_t>(objects.size());
    }
    void op_request(std::uint32_t, std::int64_t, qm::ThreatOp, qm::Application, std::int32_t, std::string const&,
                    bool, std::uint32_t) override
    {
    }
    void sync_request(std::uint32_t, std::int64_t, qm::Application, std::int32_t) override {}
    void neutralize(qm::ThreatOp, qm::ScanReport const&, std::uint64_t, std::uint64_t, qm::Application,
                    std::int32_t, std::uint32_t, px_hash_set_t) override
    {
    }

    std::vector<std::string> objects;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
};

// The client link as the proxy sees it: messages are kept.
class fake_link_t : public px_proxy_link_t
{
public:
    fake_link_t(px_inventory_t& registry, std::uint32_t uid)
        : registry_(registry)
        , uid_(uid)
    {
    }

    px_inventory_t& registry() override { return registry_; }
    void send(px::ServerMessage const& message) override { sent.push_back(message); }
    std::uint32_t uid() const override { return uid_; }
    std::string const& prefix() const override { return prefix_; }
    px_threats_connection_t& threats() override { return recorded; }

    // The scan responses by serial; a serial answered twice fails the test.
    std::map<std::uint32_t, Msg> responses() const
    {
        std::map<std::uint32_t, Msg> out;
        for (auto const& m : sent) {
            if (m.tag() != Msg::PROXY_SCAN_RESPONSE)
                continue;
            EXPECT_TRUE(out.emplace(m.serial(), m).second) << "serial " << m.serial() << " answered twice";
        }
        return out;
    }
    std::size_t count(Msg::ServerMessageTag tag) const
    {
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](Msg const& m) { return m.tag() == tag; }));
    }

    std::vector<Msg> sent;
    recording_threats_t recorded;

private:
    px_inventory_t& registry_;
    std::uint32_t uid_;
    std::string const prefix_ = "Client 0x1";
};

// The error code a call throws as boost::system::system_error; -1 when none.
template <class F>
int thrown_code(F call)
{
    try {
        call();
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(std::string("qm.Error"), e.code().category().name());
        return e.code().value();
    }
    return -1;
}

class ProxyCmds : public testing::Test
{
protected:
    void configure(bool use_cloud = false)
    {
        qm::PellaxConfig config = px_captured_config();
        config.set_debug_proxy_scan(true);
        config.set_debug_client_ipc(true);
        config.set_use_cloud(use_cloud);
        config.set_max_cache_size(1000000);
        f.configure(config);
    }

    // Opens a proxy and answers its engine lookup with `socket` (or the error).
    void open(px_proxy_cmds_t& proxy, std::string const& socket, qm::ErrorCode error = qm::EC_OK)
    {
        proxy.open(qm::APP_PELLAX, 0);
        f.run();
        ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
        In answer = px_morvad_message(In::GET_KP_RESPONSE);
        if (error != qm::EC_OK)
            answer.mutable_error()->set_code(error);
        else
            answer.set_socket_path(socket);
        f.deliver(answer);
        f.run();
    }

    void open_ready(px_proxy_cmds_t& proxy, fake_link_t& link, kelpra_process_t& engine)
    {
        std::size_t const before = link.count(Msg::PROXY_READY);
        open(proxy, engine.socket_path());
        ASSERT_EQ(before + 1, link.count(Msg::PROXY_READY));
    }

    bool answered(fake_link_t const& link, std::size_t n, int timeout_ms = 20000)
    {
        return f.run_until([&] { return link.responses().size() >= n; }, timeout_ms);
    }

    // The "ProxyScan 0x...: " prefix of the first proxy line at that level.
    std::string proxy_prefix(int level = NB_LOG_WARNING)
    {
        for (auto const& t : capture.log().texts(level))
            if (t.compare(0, 10, "ProxyScan ") == 0)
                return t.substr(0, t.find(": ") + 2);
        return {};
    }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    scratch_dir_t dir{"proxy"};
};

} // namespace

// --- Requests and their answers -----------------------------------------------

TEST_F(ProxyCmds, EachRequestIsAnsweredOnceWithItsReportOrError)
{
    kelpra_process_t engine;
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    EXPECT_EQ(px::ServerMessage::PROXY_READY, link.sent.at(0).tag());
    EXPECT_EQ(2u, link.sent.at(0).ByteSizeLong()) << "PROXY_READY carries more than its tag";

    std::string const bad = dir.write("bad", "x" + kelpra_process_t::test_string() + "x");
    std::string const good = dir.write("good", "good");
    // Another clean file: the same one twice could be answered from the
    // verdict cache the second time and never reach the engine.
    dir.write("other", "other");
    std::string const sub = dir.path() + "/sub";
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
    struct case_t
    {
        std::uint32_t serial;
        std::string path;
        int error;            // 0: a report
        bool threat;
    };
    std::vector<case_t> const cases = {
        {1, "rel/x", qm::EC_NOT_ABSOLUTE_PATH, false},
        {2, dir.path() + "/missing", qm::EC_NO_SUCH_ENTRY, false},
        {3, bad, 0, true},
        {4, good, 0, false},
        // Intake does not look at the type; a ".." part goes unchanged.
        {5, sub, 0, false},
        {6, sub + "/../other", 0, false},
    };
    for (auto const& c : cases)
        EXPECT_TRUE(proxy.scan(c.serial, c.path));
    ASSERT_TRUE(answered(link, cases.size()));
    auto const responses = link.responses();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        Msg const& m = responses.at(c.serial);
        if (c.error != 0) {
            EXPECT_EQ(c.error, m.error().code());
            EXPECT_FALSE(m.has_scan_report());
            continue;
        }
        EXPECT_FALSE(m.has_error());
        EXPECT_EQ(c.path, m.scan_report().object());
        EXPECT_EQ(c.threat, m.scan_report().virus_size() > 0);
        EXPECT_EQ(c.threat, m.has_threat_id());
    }
    EXPECT_EQ("Path must be absolute", responses.at(1).error().what());
    EXPECT_EQ(-1, responses.at(3).threat_id());
    EXPECT_EQ((std::vector<std::string>{bad}), link.recorded.objects);
    struct stat st;
    ASSERT_EQ(0, ::lstat(bad.c_str(), &st));
    EXPECT_EQ(std::make_pair(std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)), link.recorded.keys.at(0));

    std::string const prefix = proxy_prefix();
    ASSERT_FALSE(prefix.empty());
    EXPECT_EQ(0u, prefix.find("ProxyScan 0x"));
    EXPECT_TRUE(capture.log().has(NB_LOG_WARNING, prefix + "Path must be absolute: \"rel/x\""));
    EXPECT_TRUE(capture.log().has(
        NB_LOG_WARNING, prefix + "lstat: \"" + dir.path() + "/missing\": No such file or directory"));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Client 0x1 --> PROXY_READY"));

    // The engine saw the four paths that passed intake, with the default
    // options, no priority and no cure.
    auto const journal = engine.wait_journal(4);
    ASSERT_EQ(4u, journal.size());
    for (auto const& e : journal) {
        EXPECT_FALSE(e.request.has_priority());
        kp::ScanFileRequest const& r = e.request.scan_file_request();
        EXPECT_EQ(30000u, r.scan_timeout_ms());
        EXPECT_EQ(0u, r.archive_max_level());
        EXPECT_TRUE(r.heuristic_analysis());
        EXPECT_FALSE(r.cure());
    }

    // New options reach the next request.
    px::ProxyOptions options;
    options.set_archive_max_level(3);
    options.set_scan_timeout_ms(5000);
    EXPECT_TRUE(proxy.set_options(options));
    EXPECT_TRUE(proxy.scan(7, dir.write("later", "later")));
    ASSERT_TRUE(answered(link, cases.size() + 1));
    kp::ClientMessage const last = engine.wait_journal(5).at(4).request;
    EXPECT_EQ(3u, last.scan_file_request().archive_max_level());
    EXPECT_EQ(5000u, last.scan_file_request().scan_timeout_ms());
    EXPECT_FALSE(last.has_priority());
}

TEST_F(ProxyCmds, AQuarantinedDataFileIsRefusedWithoutTheEngine)
{
    kelpra_process_t engine;
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    boost::filesystem::create_directory(dir.path() + "/" + px_qdir_name);
    std::string const data = dir.write(std::string(px_qdir_name) + "/0123abcd-0000-4000-8000-00000000abcd.d2",
                                       "x" + kelpra_process_t::test_string() + "x");
    EXPECT_TRUE(proxy.scan(1, data));
    ASSERT_TRUE(answered(link, 1));
    EXPECT_EQ(qm::EC_QUARANTINED_FILE, link.responses().at(1).error().code());
    EXPECT_TRUE(engine.journal().empty());
}

TEST_F(ProxyCmds, AnOutstandingSerialIsNotTakenAgain)
{
    kelpra_options_t options;
    options.delay_ms = 500;
    kelpra_process_t engine(options);
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    std::string const a = dir.write("a", "a");
    std::string const b = dir.write("b", "b");
    EXPECT_TRUE(proxy.scan(9, a));
    EXPECT_TRUE(proxy.scan(9, a));
    EXPECT_TRUE(proxy.scan(9, b));
    EXPECT_TRUE(proxy.scan(9, "relative"));
    ASSERT_TRUE(answered(link, 1));
    f.run_until([] { return false; }, 700);
    ASSERT_EQ(1u, link.count(Msg::PROXY_SCAN_RESPONSE));
    EXPECT_EQ(a, link.responses().at(9).scan_report().object());
    EXPECT_EQ(1u, engine.journal().size());
    std::string const prefix = proxy_prefix();
    EXPECT_TRUE(capture.log().has(NB_LOG_WARNING, prefix + "Cannot enqueue: \"" + b + "\""));
    // Answered, the serial is free again.
    EXPECT_TRUE(proxy.scan(9, b));
    ASSERT_TRUE(f.run_until([&] { return link.count(Msg::PROXY_SCAN_RESPONSE) == 2; }));
    EXPECT_EQ(b, link.sent.back().scan_report().object());
}

// A client that sends requests faster than they are scanned (here all wait
// for the engine's socket) is refused the ones beyond the bound at once, each
// with its serial; one answered from the cache or refused at intake holds no
// place; answered requests give their places back.
TEST_F(ProxyCmds, WaitingRequestsBeyondTheBoundAreRefusedAtOnce)
{
    kelpra_process_t engine;
    configure();
    std::string const file = dir.write("file", "file");
    std::string const cached = dir.write("cached", "cached");
    // A file changed within the second of its scan is never taken from the cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    EXPECT_TRUE(proxy.scan(1, cached));
    ASSERT_TRUE(answered(link, 1));

    proxy.close();
    proxy.open(qm::APP_PELLAX, 0);
    f.run();
    ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
    std::uint32_t const most = px_proxy_cmds_t::max_pending;
    for (std::uint32_t serial = 10; serial < 10 + most; ++serial)
        EXPECT_TRUE(proxy.scan(serial, file));
    EXPECT_EQ(1u, link.count(Msg::PROXY_SCAN_RESPONSE));
    EXPECT_TRUE(proxy.scan(5, file));
    EXPECT_TRUE(proxy.scan(6, cached));
    EXPECT_TRUE(proxy.scan(7, "relative"));
    auto responses = link.responses();
    ASSERT_EQ(4u, responses.size()) << "answered inside the calls";
    EXPECT_EQ(qm::EC_LIMIT_REACHED, responses.at(5).error().code()) << responses.at(5).ShortDebugString();
    EXPECT_EQ("Resource limit reached", responses.at(5).error().what());
    EXPECT_EQ(cached, responses.at(6).scan_report().object());
    EXPECT_EQ(qm::EC_NOT_ABSOLUTE_PATH, responses.at(7).error().code());

    In answer = px_morvad_message(In::GET_KP_RESPONSE);
    answer.set_socket_path(engine.socket_path());
    f.deliver(answer);
    ASSERT_TRUE(answered(link, 4 + most));
    responses = link.responses();
    for (std::uint32_t serial = 10; serial < 10 + most; ++serial)
        ASSERT_EQ(file, responses.at(serial).scan_report().object()) << responses.at(serial).ShortDebugString();
    EXPECT_TRUE(proxy.scan(8, dir.write("fresh", "fresh")));
    ASSERT_TRUE(answered(link, 5 + most));
    EXPECT_FALSE(link.responses().at(8).has_error()) << link.responses().at(8).ShortDebugString();
}

// --- States ---------------------------------------------------------------------

TEST_F(ProxyCmds, StatesRefuseWhatTheyCannotDo)
{
    kelpra_process_t engine;
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    px::ProxyOptions options;
    EXPECT_EQ(-1, proxy.state());
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.scan(1, "/x"); }));
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.set_options(options); }));
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.close(); }));

    open_ready(proxy, link, engine);
    EXPECT_EQ(px_proxy_cmds_t::open_state, proxy.state());
    EXPECT_EQ(qm::EC_ALREADY_IN_PROGRESS, thrown_code([&] { proxy.open(qm::APP_PELLAX, 0); }));
    proxy.close();
    EXPECT_EQ(-1, proxy.state());
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.scan(1, "/x"); }));

    // The link's teardown leaves a closed proxy held: refused, yet replaced
    // by a new one.
    open_ready(proxy, link, engine);
    proxy.stop();
    EXPECT_EQ(px_proxy_cmds_t::closed_state, proxy.state());
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.scan(1, "/x"); }));
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.set_options(options); }));
    std::size_t const sent = link.sent.size();
    f.run_until([] { return false; }, 100);
    EXPECT_EQ(sent, link.sent.size()) << "a stopped proxy still talks";
    open_ready(proxy, link, engine);
    EXPECT_EQ(px_proxy_cmds_t::open_state, proxy.state());
}

TEST_F(ProxyCmds, AnEngineThatCannotBeReachedInterruptsTheProxyOnly)
{
    struct case_t
    {
        char const* name;
        qm::ErrorCode lookup_error;
        std::string socket;
        int code;            // of PROXY_ALARM and of the waiting request
        std::string warning; // beginning of the Warning after the prefix
    };
    std::vector<case_t> const cases = {
        {"lookup refused", qm::EC_NO_KELPRA, "", qm::EC_NO_KELPRA, "Cannot get Kelpra: "},
        {"no socket", qm::EC_OK, dir.path() + "/none.sock", qm::EC_UNEXPECTED_ERROR, "Cannot connect to Kelpra: "},
        {"path too long", qm::EC_OK, "/" + std::string(200, 'p'), qm::EC_UNEXPECTED_ERROR,
         "Cannot connect to Kelpra: "},
    };
    kelpra_process_t engine;
    configure();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own: a verdict cached by an earlier case would answer
        // the request at once.
        std::string const file = dir.write(c.name, c.name);
        fake_link_t link(*f.inventory, 0);
        px_proxy_cmds_t proxy(link);
        // A request before the engine is there waits, and is answered.
        proxy.open(qm::APP_PELLAX, 0);
        EXPECT_TRUE(proxy.scan(5, file));
        f.run();
        ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
        In answer = px_morvad_message(In::GET_KP_RESPONSE);
        if (c.lookup_error != qm::EC_OK)
            answer.mutable_error()->set_code(c.lookup_error);
        else
            answer.set_socket_path(c.socket);
        ASSERT_NO_THROW(f.deliver(answer));
        ASSERT_NO_THROW(f.run());
        ASSERT_EQ(2u, link.sent.size());
        EXPECT_EQ(Msg::PROXY_SCAN_RESPONSE, link.sent[0].tag());
        EXPECT_EQ(5u, link.sent[0].serial());
        EXPECT_EQ(Msg::PROXY_ALARM, link.sent[1].tag());
        EXPECT_EQ(link.sent[0].error().code(), link.sent[1].error().code());
        if (c.lookup_error != qm::EC_OK || c.socket.size() < 108)
            EXPECT_EQ(c.code, link.sent[1].error().code());
        else
            EXPECT_EQ("File name too long", link.sent[1].error().what());
        EXPECT_EQ(px_proxy_cmds_t::interrupted_state, proxy.state());
        EXPECT_FALSE(proxy.scan(6, file));
        EXPECT_FALSE(proxy.set_options(px::ProxyOptions()));
        auto const warnings = capture.log().texts(NB_LOG_WARNING);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](std::string const& w) {
            return w.compare(0, 12, "ProxyScan 0x") == 0 && w.find(": " + c.warning) != std::string::npos;
        }));
        // An interrupted proxy is replaced by a new one that scans.
        open_ready(proxy, link, engine);
        EXPECT_TRUE(proxy.scan(7, file));
        ASSERT_TRUE(f.run_until([&] { return link.responses().count(7) == 1; }));
        EXPECT_FALSE(link.responses().at(7).has_error());
    }
    // The daemon's monitor link is still there.
    f.inventory->morvad_tie->async_get_kp([](boost::system::error_code const&, boost::filesystem::path const&) {});
    f.run();
    EXPECT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
}

TEST_F(ProxyCmds, AnInterruptedProxyDigestsAndAsksAboutNothingMore)
{
    configure(true);
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    proxy.open(qm::APP_PELLAX, 0);
    f.run();
    ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
    // More files than go to the digest worker at once wait for the engine.
    std::vector<std::string> paths;
    for (int i = 0; i < 600; ++i)
        paths.push_back(dir.write("q" + std::to_string(i), std::to_string(i)));
    for (std::uint32_t i = 0; i < paths.size(); ++i)
        EXPECT_TRUE(proxy.scan(i + 1, paths[i]));
    auto const digested = [&] {
        auto const lines = capture.log().texts(NB_LOG_DEBUG);
        return std::count_if(lines.begin(), lines.end(),
                             [](std::string const& t) { return t.find(": sha1 computed: ") != std::string::npos; });
    };
    In answer = px_morvad_message(In::GET_KP_RESPONSE);
    answer.mutable_error()->set_code(qm::EC_NO_KELPRA);
    f.deliver(answer);
    ASSERT_EQ(1u, link.count(Msg::PROXY_ALARM));
    EXPECT_EQ(paths.size(), link.responses().size());
    EXPECT_LT(digested(), 600);
    auto const before = digested();
    f.run_until([] { return false; }, 500);
    EXPECT_EQ(before, digested()) << "the interrupted proxy went on with its queue";
}

TEST_F(ProxyCmds, ALostEngineAnswersEveryWaitingRequestBeforeTheAlarm)
{
    kelpra_options_t options;
    options.rules = "delay */slow* 5000\nclose */drop\n";
    kelpra_process_t engine(options);
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    EXPECT_TRUE(proxy.scan(1, dir.write("slow1", "1")));
    EXPECT_TRUE(proxy.scan(2, dir.write("slow2", "2")));
    ASSERT_TRUE(f.run_until([&] { return engine.journal().size() == 2; }));
    EXPECT_TRUE(proxy.scan(3, dir.write("drop", "3")));
    ASSERT_TRUE(f.run_until([&] { return link.count(Msg::PROXY_ALARM) == 1; }));
    ASSERT_EQ(5u, link.sent.size());
    std::set<std::uint32_t> serials;
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(Msg::PROXY_SCAN_RESPONSE, link.sent[i].tag());
        EXPECT_EQ(qm::EC_LINK_DISCONNECTED, link.sent[i].error().code());
        serials.insert(link.sent[i].serial());
    }
    EXPECT_EQ((std::set<std::uint32_t>{1, 2, 3}), serials);
    EXPECT_EQ(Msg::PROXY_ALARM, link.sent[4].tag());
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, link.sent[4].error().code());
    EXPECT_EQ("Link disconnected", link.sent[4].error().what());
    EXPECT_FALSE(proxy.scan(4, dir.write("after", "4")));

    open_ready(proxy, link, engine);
    EXPECT_TRUE(proxy.scan(5, dir.path() + "/after"));
    ASSERT_TRUE(f.run_until([&] { return link.responses().count(5) == 1; }));
    EXPECT_EQ(dir.path() + "/after", link.responses().at(5).scan_report().object());
}

// --- The scan road ------------------------------------------------------------------

TEST_F(ProxyCmds, HardLinksOfOneInodeShareOneEngineScan)
{
    kelpra_options_t options;
    options.delay_ms = 800;
    kelpra_process_t engine(options);
    configure();
    std::string const first = dir.write("first", "content");
    std::string const second = dir.path() + "/second";
    ASSERT_EQ(0, ::link(first.c_str(), second.c_str()));
    // A file changed within the second of its scan is never taken from the cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    EXPECT_TRUE(proxy.scan(1, first));
    EXPECT_TRUE(proxy.scan(2, second));
    ASSERT_TRUE(answered(link, 2));
    auto const responses = link.responses();
    EXPECT_EQ(first, responses.at(1).scan_report().object());
    EXPECT_EQ(second, responses.at(2).scan_report().object());
    EXPECT_EQ(1u, engine.journal().size());
    std::string const prefix = proxy_prefix(NB_LOG_DEBUG);
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, prefix + "Locked \"" + second + "\""));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, prefix + "Cached result found \"" + second + "\""));
}

TEST_F(ProxyCmds, NoMoreThan32EngineRequestsAreOutstanding)
{
    kelpra_options_t options;
    options.delay_ms = 1000;
    kelpra_process_t engine(options);
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    for (std::uint32_t i = 1; i <= 40; ++i)
        EXPECT_TRUE(proxy.scan(100 + i, dir.write("f" + std::to_string(i), std::to_string(i))));
    std::size_t most = 0;
    ASSERT_TRUE(f.run_until([&] {
        std::size_t const outstanding = engine.journal().size() - link.count(Msg::PROXY_SCAN_RESPONSE);
        most = std::max(most, outstanding);
        return link.count(Msg::PROXY_SCAN_RESPONSE) == 40;
    }));
    EXPECT_EQ(32u, most);
    EXPECT_EQ(40u, engine.journal().size());
    auto const responses = link.responses();
    for (std::uint32_t i = 1; i <= 40; ++i)
        EXPECT_EQ(dir.path() + "/f" + std::to_string(i), responses.at(100 + i).scan_report().object());
}

TEST_F(ProxyCmds, ACloudVerdictAnswersOnceAndTheEngineResultOnlyFillsTheCache)
{
    std::string const eicar = kelpra_process_t::test_string();
    struct case_t
    {
        char const* name;
        std::string content;
        std::string cloud;       // the cloud's table entry, after the SHA-1
        std::string virus;       // of the one answer; empty when clean
        bool from_cloud;         // the answer is the cloud's
        bool cached;             // the engine's report reached the cache
    };
    std::vector<case_t> const cases = {
        {"cloud virus, engine clean", "known bad content", "virus KP_KNOWN_VIRUS Cloud.Known", "Cloud.Known", true,
         true},
        {"cloud clean, engine clean", "known clean content", "clean", "", true, true},
        // A threat the cloud knows as clean is not answered again, nor kept.
        {"cloud clean, engine threat", "a " + eicar, "clean", "", true, false},
        // An engine threat waits for the cloud, which never answers.
        {"cloud silent, engine threat", "b " + eicar, "silent", "EICAR-Test-File", false, true},
    };
    std::string table;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        paths.push_back(dir.write("file-" + std::to_string(i), cases[i].content));
        table += sha1sum_hex(paths.back()) + " " + cases[i].cloud + "\n";
    }
    aurven_process_t cloud(table);
    kelpra_options_t options;
    options.delay_ms = 600;
    kelpra_process_t engine(options);
    configure(true);
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_TRUE(proxy.scan(static_cast<std::uint32_t>(i + 1), paths[i]));
    ASSERT_TRUE(f.run_until([&] { return !f.peer.quiet(1); }));
    ASSERT_TRUE(f.peer.expect(Out::GET_AURVEN_REQUEST));
    In answer = px_morvad_message(In::GET_AURVEN_RESPONSE);
    answer.set_socket_path(cloud.socket_path());
    f.deliver(answer);
    ASSERT_TRUE(answered(link, cases.size()));
    // Every engine request was sent and came back: nothing more is answered.
    ASSERT_TRUE(f.run_until([&] { return engine.journal().size() == cases.size(); }));
    f.run_until([] { return false; }, 1200);
    ASSERT_EQ(cases.size(), link.count(Msg::PROXY_SCAN_RESPONSE));
    auto const responses = link.responses();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Msg const& m = responses.at(static_cast<std::uint32_t>(i + 1));
        EXPECT_EQ(paths[i], m.scan_report().object());
        // The cloud answers with a report marked so, or with the bare path.
        qm::ScanReport bare;
        bare.set_object(paths[i]);
        bool const cloud_answer =
            m.scan_report().cloud() || m.scan_report().SerializeAsString() == bare.SerializeAsString();
        EXPECT_EQ(cases[i].from_cloud, cloud_answer);
        EXPECT_EQ(!cases[i].virus.empty(), m.has_threat_id());
        if (cases[i].virus.empty()) {
            EXPECT_EQ(0, m.scan_report().virus_size());
        } else {
            ASSERT_EQ(1, m.scan_report().virus_size());
            EXPECT_EQ(cases[i].virus, m.scan_report().virus(0).name());
        }
        struct stat st;
        ASSERT_EQ(0, ::lstat(paths[i].c_str(), &st));
        int const lookup = f.inventory->cache->report(st.st_dev, st.st_ino, st.st_ctime, px::ProxyOptions()).result;
        EXPECT_EQ(cases[i].cached, lookup != px_cache_t::miss);
    }
    std::string const prefix = proxy_prefix(NB_LOG_DEBUG);
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, prefix + "Threat detected: wait cloud answer for \"" + paths[3] + "\""));
    EXPECT_TRUE(capture.log().has(NB_LOG_NOTICE,
        prefix + "Threat EICAR-Test-File in \"" + paths[2] + "\" dropped: the cloud knows the file as clean"));
}

// --- Whose files ------------------------------------------------------------------------

TEST_F(ProxyCmds, AUserHasScannedOnlyWhatTheyMayRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's files";
    kelpra_process_t engine;
    configure();
    // dir (0755) / closed (0700, root) / inner
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    std::string const closed = dir.path() + "/closed";
    ASSERT_EQ(0, ::mkdir(closed.c_str(), 0700));
    std::string const inner = dir.write("closed/inner", "inner");
    ASSERT_EQ(0, ::chmod(inner.c_str(), 0644));
    std::string const link_in = dir.path() + "/link-in";
    ASSERT_EQ(0, ::symlink(inner.c_str(), link_in.c_str()));
    std::string const open_file = dir.write("open", "open");
    ASSERT_EQ(0, ::chmod(open_file.c_str(), 0644));

    fake_link_t user(*f.inventory, 65534);
    px_proxy_cmds_t proxy(user);
    open_ready(proxy, user, engine);
    EXPECT_TRUE(proxy.scan(1, inner));
    EXPECT_TRUE(proxy.scan(2, link_in));
    EXPECT_TRUE(proxy.scan(3, closed + "/missing"));
    EXPECT_TRUE(proxy.scan(4, open_file));
    ASSERT_TRUE(answered(user, 4));
    auto const responses = user.responses();
    for (std::uint32_t serial : {1u, 2u, 3u}) {
        EXPECT_EQ(qm::EC_PERMISSION_DENIED, responses.at(serial).error().code()) << serial;
        EXPECT_EQ("Permission denied", responses.at(serial).error().what());
    }
    EXPECT_FALSE(responses.at(4).has_error());
    auto const journal = engine.wait_journal(1);
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(open_file, journal[0].request.scan_file_request().path());

    fake_link_t root(*f.inventory, 0);
    px_proxy_cmds_t root_proxy(root);
    open_ready(root_proxy, root, engine);
    EXPECT_TRUE(root_proxy.scan(1, inner));
    ASSERT_TRUE(answered(root, 1));
    EXPECT_FALSE(root.responses().at(1).has_error());
    EXPECT_EQ(inner, engine.wait_journal(2).at(1).request.scan_file_request().path());
}
