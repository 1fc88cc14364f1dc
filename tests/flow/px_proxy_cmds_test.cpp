// Open proxies inside a real registry, against the stand-in engine: each
// request answered once, the bound on waiting requests, and whose files a
// user may have scanned.
#include "flow/px_proxy_cmds_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "scan/px_quarantine_path.h"

using namespace proxy_cmds_test;

// --- Requests and their answers -----------------------------------------------

TEST_F(ProxyCmds, EachRequestIsAnsweredOnceWithItsReportOrError)
{
    kelpra_process_t engine;
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    EXPECT_EQ(px::ServerMessage::PROXY_READY, link.sent.at(0).tag());
    // Two bytes are one for the field key and one for the tag's value, so there is no room for
    // another field.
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
    // Two paths fail at intake and four reach the engine. Serial 6 leads to the same file as
    // dir/other, but its answer must repeat the text as sent, with the ".." in place.
    std::vector<case_t> const cases = {
        {1, "rel/x", qm::EC_NOT_ABSOLUTE_PATH, false},
        {2, dir.path() + "/missing", qm::EC_NO_SUCH_ENTRY, false},
        {3, bad, 0, true},
        {4, good, 0, false},
        // Intake does not look at the type; a ".." part goes unchanged.
        {5, sub, 0, false},
        {6, sub + "/../other", 0, false},
    };
    // True even for the relative and the missing path: the return value says the proxy took the
    // request, and the refusal comes as a response with that serial.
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
    // Only the threat is recorded, and once. The clean reports and the two errors leave no entry.
    EXPECT_EQ((std::vector<std::string>{bad}), link.recorded.objects);
    struct stat st;
    ASSERT_EQ(0, ::lstat(bad.c_str(), &st));
    // The record is keyed by device and inode, taken with lstat as for the path itself, not by the
    // file's name.
    EXPECT_EQ(std::make_pair(std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)), link.recorded.keys.at(0));

    std::string const prefix = proxy_prefix();
    // The expected log lines below are built from this prefix, so the test stops here if it was
    // not found.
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
    // Values unlike the defaults checked above (0 and 30000), so the next request shows whether
    // the change arrived.
    options.set_archive_max_level(3);
    options.set_scan_timeout_ms(5000);
    EXPECT_TRUE(proxy.set_options(options));
    EXPECT_TRUE(proxy.scan(7, dir.write("later", "later")));
    ASSERT_TRUE(answered(link, cases.size() + 1));
    // The fifth entry, index 4, belongs to serial 7, the first request made after the options
    // changed.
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
    // The directory has to exist before the file can be written into it, and its name is what
    // marks the path as quarantine.
    boost::filesystem::create_directory(dir.path() + "/" + px_qdir_name);
    // The content would be a threat if scanned. An engine scan would therefore give a report where
    // the test expects an error.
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
    // Keeps serial 9 outstanding while the three repeats below are made.
    options.delay_ms = 500;
    kelpra_process_t engine(options);
    configure();
    fake_link_t link(*f.inventory, 0);
    px_proxy_cmds_t proxy(link);
    open_ready(proxy, link, engine);
    std::string const a = dir.write("a", "a");
    std::string const b = dir.write("b", "b");
    EXPECT_TRUE(proxy.scan(9, a));
    // The same serial comes again with the same path, with another path, and with a path that
    // intake would refuse. None of them may produce an answer, since the client could not tell it
    // from the one it is waiting for.
    EXPECT_TRUE(proxy.scan(9, a));
    EXPECT_TRUE(proxy.scan(9, b));
    EXPECT_TRUE(proxy.scan(9, "relative"));
    ASSERT_TRUE(answered(link, 1));
    // Runs past the engine's 500 ms delay, so an answer to one of the repeats would have time to
    // appear before the count.
    f.run_until([] { return false; }, 700);
    ASSERT_EQ(1u, link.count(Msg::PROXY_SCAN_RESPONSE));
    EXPECT_EQ(a, link.responses().at(9).scan_report().object());
    EXPECT_EQ(1u, engine.journal().size());
    std::string const prefix = proxy_prefix();
    // The repeat with another path leaves this warning, the only trace of a request that was
    // dropped although scan returned true.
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
    // This scan only fills the verdict cache, for the request with serial 6 further down.
    EXPECT_TRUE(proxy.scan(1, cached));
    ASSERT_TRUE(answered(link, 1));

    // The verdict cache belongs to the inventory, not to the proxy, so the result for the cached
    // file outlives this close.
    proxy.close();
    proxy.open(qm::APP_PELLAX, 0);
    f.run();
    // The lookup stays unanswered until the bound has been tested. With no engine to go to, the
    // accepted requests can only pile up.
    ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
    std::uint32_t const most = px_proxy_cmds_t::max_pending;
    // One file under max_pending different serials: the bound counts requests, not files, so
    // sharing a scan saves no place.
    for (std::uint32_t serial = 10; serial < 10 + most; ++serial)
        EXPECT_TRUE(proxy.scan(serial, file));
    // The one response is still that of serial 1; none of the waiting requests has been answered.
    EXPECT_EQ(1u, link.count(Msg::PROXY_SCAN_RESPONSE));
    // One request over the bound. It is taken by the call, hence true, and refused through its
    // response.
    EXPECT_TRUE(proxy.scan(5, file));
    EXPECT_TRUE(proxy.scan(6, cached));
    EXPECT_TRUE(proxy.scan(7, "relative"));
    auto responses = link.responses();
    // Serials 1, 5, 6 and 7. The loop has not run since the calls, so the last three must have
    // been answered inside scan itself.
    ASSERT_EQ(4u, responses.size()) << "answered inside the calls";
    EXPECT_EQ(qm::EC_LIMIT_REACHED, responses.at(5).error().code()) << responses.at(5).ShortDebugString();
    EXPECT_EQ("Resource limit reached", responses.at(5).error().what());
    EXPECT_EQ(cached, responses.at(6).scan_report().object());
    EXPECT_EQ(qm::EC_NOT_ABSOLUTE_PATH, responses.at(7).error().code());

    // The lookup is answered at last, and the waiting requests can go to the engine.
    In answer = px_morvad_message(In::GET_KP_RESPONSE);
    answer.set_socket_path(engine.socket_path());
    f.deliver(answer);
    // The 4 earlier responses plus one for each of the max_pending waiting requests.
    ASSERT_TRUE(answered(link, 4 + most));
    responses = link.responses();
    for (std::uint32_t serial = 10; serial < 10 + most; ++serial)
        ASSERT_EQ(file, responses.at(serial).scan_report().object()) << responses.at(serial).ShortDebugString();
    // The file is new, so the cache cannot answer it, and it needs a place of its own. Success
    // shows that places were given back.
    EXPECT_TRUE(proxy.scan(8, dir.write("fresh", "fresh")));
    ASSERT_TRUE(answered(link, 5 + most));
    EXPECT_FALSE(link.responses().at(8).has_error()) << link.responses().at(8).ShortDebugString();
}

// --- Whose files ------------------------------------------------------------------------

TEST_F(ProxyCmds, AUserHasScannedOnlyWhatTheyMayRead)
{
    // Only root can own the closed directory and still pose as a client with another uid.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's files";
    kelpra_process_t engine;
    configure();
    // dir (0755) / closed (0700, root) / inner
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    std::string const closed = dir.path() + "/closed";
    ASSERT_EQ(0, ::mkdir(closed.c_str(), 0700));
    std::string const inner = dir.write("closed/inner", "inner");
    // The file itself is readable by others, so a refusal can only come from the closed directory
    // above it.
    ASSERT_EQ(0, ::chmod(inner.c_str(), 0644));
    // The link lies in the open directory and leads into the closed one: what counts is whether
    // the user could reach the target.
    std::string const link_in = dir.path() + "/link-in";
    ASSERT_EQ(0, ::symlink(inner.c_str(), link_in.c_str()));
    std::string const open_file = dir.write("open", "open");
    ASSERT_EQ(0, ::chmod(open_file.c_str(), 0644));

    fake_link_t user(*f.inventory, 65534);
    px_proxy_cmds_t proxy(user);
    open_ready(proxy, user, engine);
    EXPECT_TRUE(proxy.scan(1, inner));
    EXPECT_TRUE(proxy.scan(2, link_in));
    // The file does not exist, yet the answer is the same as for inner. A "no such entry" would
    // tell the user what a closed directory holds.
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
    // Only the readable file got as far as the engine; the three refusals were made before it.
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(open_file, journal[0].request.scan_file_request().path());

    // The counterpart: the same path is scanned for uid 0, so the refusal above depended on the
    // user. Serial 1 can be used again because serials belong to one proxy.
    fake_link_t root(*f.inventory, 0);
    px_proxy_cmds_t root_proxy(root);
    open_ready(root_proxy, root, engine);
    EXPECT_TRUE(root_proxy.scan(1, inner));
    ASSERT_TRUE(answered(root, 1));
    EXPECT_FALSE(root.responses().at(1).has_error());
    EXPECT_EQ(inner, engine.wait_journal(2).at(1).request.scan_file_request().path());
}
