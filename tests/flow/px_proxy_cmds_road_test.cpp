// Open proxies on the scan road, against the stand-in engine and the stand-in
// cloud daemon: engine scans shared and bounded, and cloud verdicts.
#include "flow/px_proxy_cmds_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/aurven_process.h"
#include "common/sha1sum_hex.h"
#include "scan/px_cache.h"

using namespace proxy_cmds_test;

// --- The scan road ------------------------------------------------------------------

TEST_F(ProxyCmds, HardLinksOfOneInodeShareOneEngineScan)
{
    kelpra_options_t options;
    // The delay keeps the first request inside the engine while the second arrives for the same
    // inode, so the second has to wait for that scan instead of finding it finished.
    options.delay_ms = 800;
    kelpra_process_t engine(options);
    configure();
    std::string const first = dir.write("first", "content");
    std::string const second = dir.path() + "/second";
    // Both names now lead to one device and inode. Linking also changes the inode's ctime, so it
    // has to come before the sleep; done afterwards, it would make the file look freshly changed
    // again.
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
    // Two answers but one journal entry: the second name was served from the first scan, and the
    // report still carries the path that its own request named.
    EXPECT_EQ(1u, engine.journal().size());
    std::string const prefix = proxy_prefix(NB_LOG_DEBUG);
    // These two lines show the way the second request took: it met the lock held for the inode,
    // then found the result the first scan had left.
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
    // 40 files are 8 more than the bound. Names and contents differ, so no request can share
    // another's scan and the engine has to see 40 of them.
    for (std::uint32_t i = 1; i <= 40; ++i)
        EXPECT_TRUE(proxy.scan(100 + i, dir.write("f" + std::to_string(i), std::to_string(i))));
    std::size_t most = 0;
    ASSERT_TRUE(f.run_until([&] {
        // What the engine has received less what the link has been answered. With 32 received and
        // none answered this gives 32; after 5 answers and 5 more requests it is 37 - 5 = 32
        // again. The values are unsigned, so an answer without an engine request behind it would
        // wrap to a huge number and fail the check below.
        std::size_t const outstanding = engine.journal().size() - link.count(Msg::PROXY_SCAN_RESPONSE);
        most = std::max(most, outstanding);
        return link.count(Msg::PROXY_SCAN_RESPONSE) == 40;
    }));
    // Equality tests both sides: more than 32 breaks the bound, fewer means the proxy does not use
    // the room it has.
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
    // The "a " and "b " before the test string give the two threats different SHA-1 sums, so the
    // cloud's table can hold a separate entry for each.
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
    // The table is handed over on construction, so the files must be written and their sums taken
    // before this line.
    aurven_process_t cloud(table);
    kelpra_options_t options;
    // Holds the engine's results back so that the cloud's verdicts can come first; the engine's
    // then arrive for requests already answered.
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
    // The predicate is never true, so this just runs the loop for 1200 ms, twice the engine's
    // delay. A late engine result that wrongly caused a second answer would show in the count
    // below.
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
        // A cloud threat is recognised by its mark, a clean cloud verdict by a report that holds
        // the path and nothing else. An engine report matches neither form.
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
        // Default options are used for the lookup because the proxy was never given others. Only
        // hit or miss matters here, not which verdict is stored.
        int const lookup = f.inventory->cache->report(st.st_dev, st.st_ino, st.st_ctime, px::ProxyOptions()).result;
        EXPECT_EQ(cases[i].cached, lookup != px_cache_t::miss);
    }
    std::string const prefix = proxy_prefix(NB_LOG_DEBUG);
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, prefix + "Threat detected: wait cloud answer for \"" + paths[3] + "\""));
    EXPECT_TRUE(capture.log().has(NB_LOG_NOTICE,
        prefix + "Threat EICAR-Test-File in \"" + paths[2] + "\" dropped: the cloud knows the file as clean"));
}
