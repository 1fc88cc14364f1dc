// Open proxies inside a real registry: what each state refuses, and an engine
// that cannot be reached or is lost.
#include "flow/px_proxy_cmds_fixture.h"

#include <set>

#include "core/px_morvad_tie.h"

using namespace proxy_cmds_test;

// --- States ---------------------------------------------------------------------

TEST_F(ProxyCmds, StatesRefuseWhatTheyCannotDo)
{
    kelpra_process_t engine;
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    px::ProxyOptions options;
    // -1 stands for no proxy being held, both before the first open and after a close.
    EXPECT_EQ(-1, proxy.state());
    // With no open proxy the calls throw. An interrupted proxy behaves differently: its scan and
    // set_options return false.
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.scan(1, "/x"); }));
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.set_options(options); }));
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.close(); }));

    open_ready(proxy, link, engine);
    EXPECT_EQ(px_proxy_cmds_t::open_state, proxy.state());
    // The refused second open must leave the first proxy usable: the close that follows would
    // throw if it had been lost.
    EXPECT_EQ(qm::EC_ALREADY_IN_PROGRESS, thrown_code([&] { proxy.open(qm::APP_PELLAX, 0); }));
    proxy.close();
    EXPECT_EQ(-1, proxy.state());
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.scan(1, "/x"); }));

    // The link's teardown leaves a closed proxy held: refused, yet replaced
    // by a new one.
    open_ready(proxy, link, engine);
    proxy.stop();
    // stop() differs from close() in what is left behind: here the state is closed_state, not -1.
    // The calls below are refused with the same code in both cases.
    EXPECT_EQ(px_proxy_cmds_t::closed_state, proxy.state());
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.scan(1, "/x"); }));
    EXPECT_EQ(qm::EC_NOT_READY, thrown_code([&] { proxy.set_options(options); }));
    // The count is taken before the loop runs for another 100 ms, so anything the stopped proxy
    // still had queued would raise it.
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
    // The cases fail at different steps: the lookup itself is refused, the socket file does not
    // exist, or the path, at 201 characters, does not fit a Unix socket address.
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
        // The response carries either an error or a socket path, so the first case fails at the
        // lookup and the others at the connect.
        if (c.lookup_error != qm::EC_OK)
            answer.mutable_error()->set_code(c.lookup_error);
        else
            answer.set_socket_path(c.socket);
        // The failure has to end in messages to the client. An exception escaping through the loop
        // would reach more than this one proxy.
        ASSERT_NO_THROW(f.deliver(answer));
        ASSERT_NO_THROW(f.run());
        // Exactly two messages, in this order: the waiting request gets its answer first, then the
        // alarm. There is no PROXY_READY, since the engine was never reached.
        ASSERT_EQ(2u, link.sent.size());
        EXPECT_EQ(Msg::PROXY_SCAN_RESPONSE, link.sent[0].tag());
        EXPECT_EQ(5u, link.sent[0].serial());
        EXPECT_EQ(Msg::PROXY_ALARM, link.sent[1].tag());
        EXPECT_EQ(link.sent[0].error().code(), link.sent[1].error().code());
        EXPECT_EQ(c.code, link.sent[1].error().code());
        if (c.lookup_error == qm::EC_OK) {
            // 108 is the size of the path field in a Linux socket address. The missing socket's
            // shorter path gets as far as the connect and yields "No such file or directory"; the
            // 201 characters are refused for their length.
            EXPECT_EQ(std::string("the scanning engine cannot be connected to: ")
                          + (c.socket.size() < 108 ? "No such file or directory" : "File name too long"),
                      link.sent[1].error().what());
        }
        EXPECT_EQ(px_proxy_cmds_t::interrupted_state, proxy.state());
        // False tells the caller that the request was not taken, so no response with serial 6 is
        // to be expected.
        EXPECT_FALSE(proxy.scan(6, file));
        EXPECT_FALSE(proxy.set_options(px::ProxyOptions()));
        auto const warnings = capture.log().texts(NB_LOG_WARNING);
        // The prefix holds an address that differs from run to run, so only its fixed 12
        // characters are compared, and the warning is then searched for behind a colon.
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
    // The lookup is taken off the peer but left unanswered until the queue is full, which keeps
    // the 600 requests waiting.
    ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
    // More files than go to the digest worker at once wait for the engine.
    std::vector<std::string> paths;
    for (int i = 0; i < 600; ++i)
        paths.push_back(dir.write("q" + std::to_string(i), std::to_string(i)));
    for (std::uint32_t i = 0; i < paths.size(); ++i)
        EXPECT_TRUE(proxy.scan(i + 1, paths[i]));
    // Counts finished digests by their log lines, so the test can compare the work done at two
    // moments.
    auto const digested = [&] {
        auto const lines = capture.log().texts(NB_LOG_DEBUG);
        return std::count_if(lines.begin(), lines.end(),
                             [](std::string const& t) { return t.find(": sha1 computed: ") != std::string::npos; });
    };
    In answer = px_morvad_message(In::GET_KP_RESPONSE);
    answer.mutable_error()->set_code(qm::EC_NO_KELPRA);
    f.deliver(answer);
    // Checked straight after the delivery, with no further loop run: the alarm and the 600 answers
    // are sent while the refusal is being handled.
    ASSERT_EQ(1u, link.count(Msg::PROXY_ALARM));
    EXPECT_EQ(paths.size(), link.responses().size());
    // Guards the comparison below: had the 600 digests been finished already, an unchanged count
    // would prove nothing.
    EXPECT_LT(digested(), 600);
    auto const before = digested();
    f.run_until([] { return false; }, 500);
    EXPECT_EQ(before, digested()) << "the interrupted proxy went on with its queue";
}

TEST_F(ProxyCmds, ALostEngineAnswersEveryWaitingRequestBeforeTheAlarm)
{
    kelpra_options_t options;
    // Files named slow* stay in the engine for 5000 ms, and the request for drop makes it close
    // the connection, which loses the slow ones as well.
    options.rules = "delay */slow* 5000\nclose */drop\n";
    kelpra_process_t engine(options);
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    EXPECT_TRUE(proxy.scan(1, dir.write("slow1", "1")));
    EXPECT_TRUE(proxy.scan(2, dir.write("slow2", "2")));
    // Both slow requests must have reached the engine before drop is sent; otherwise the link
    // could break before they were outstanding.
    ASSERT_TRUE(f.run_until([&] { return engine.journal().size() == 2; }));
    EXPECT_TRUE(proxy.scan(3, dir.write("drop", "3")));
    ASSERT_TRUE(f.run_until([&] { return link.count(Msg::PROXY_ALARM) == 1; }));
    // PROXY_READY at index 0, three answers at 1 to 3, and the alarm at 4.
    ASSERT_EQ(5u, link.sent.size());
    // A set, because the order in which the three waiting requests are answered is not part of the
    // rule, only that they precede the alarm.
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
    // The request is refused, but the file is written while the argument is evaluated; serial 5
    // below scans it.
    EXPECT_FALSE(proxy.scan(4, dir.write("after", "4")));

    // The engine process itself is still running and takes a new connection; only the old link was
    // lost.
    open_ready(proxy, link, engine);
    EXPECT_TRUE(proxy.scan(5, dir.path() + "/after"));
    ASSERT_TRUE(f.run_until([&] { return link.responses().count(5) == 1; }));
    EXPECT_EQ(dir.path() + "/after", link.responses().at(5).scan_report().object());
}
