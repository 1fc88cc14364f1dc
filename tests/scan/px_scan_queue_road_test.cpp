// A small owner driving the scan queue against the stand-in engine and the
// stand-in cloud daemon on real sockets.
#include "scan/px_scan_queue_fixture.h"

#include <unistd.h>

#include <map>

#include "common/aurven_process.h"
#include "common/kelpra_process.h"

using namespace scan_queue_test;

// --- An owner against the stand-in engine and cloud daemon ------------------

namespace {

// Drives the scan queue through a driver against two helper processes, an engine and a cloud
// daemon, over their sockets. A test adds files, calls connect_cloud to answer the one lookup by
// hand, then runs the loop until the driver has its outcomes. What the driver recorded is then
// compared with the journals the two processes kept. connect_cloud needs the cloud configured on
// and a file already added, because the first question is what triggers the lookup.
class ScanRoad : public ScanQueue
{
protected:
    // Configured with the cloud on and connected to `cloud_daemon` once the
    // first question asks for it.
    void connect_cloud(aurven_process_t& cloud_daemon)
    {
        // The lookup is sent from the loop's handlers, so the loop has to turn until the monitor
        // peer has something to read. Only then can the next line check what it is.
        ASSERT_TRUE(f.run_until([&] { return !f.peer.quiet(1); }));
        ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
        answer_lookup(cloud_daemon.socket_path());
    }
    std::vector<std::string> engine_paths(kelpra_process_t const& engine)
    {
        // Paths keep the order in which the engine took the requests. A file asked for twice
        // appears twice.
        std::vector<std::string> paths;
        for (auto const& e : engine.journal())
            paths.push_back(e.request.scan_file_request().path());
        return paths;
    }
    std::vector<scan_queue_driver_t::outcome_t> outcomes_of(scan_queue_driver_t const& d, std::string const& path)
    {
        // Keeps the order of recording, so a file with two outcomes can be checked as a sequence.
        // A path without outcomes gives an empty vector.
        std::vector<scan_queue_driver_t::outcome_t> out;
        for (auto const& o : d.outcomes)
            if (o.path == path)
                out.push_back(o);
        return out;
    }
};

} // namespace

TEST_F(ScanRoad, EachFileIsAskedOfTheCloudAndGoesToTheEngineWithoutWaiting)
{
    // The cloud never answers here, so the verdicts can only come from the engine. If files waited
    // for the cloud before going there, the outcomes below would come late or not at all.
    aurven_process_t cloud_daemon("* silent\n");
    kelpra_process_t engine;
    configure(true);
    scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 4);
    std::vector<std::string> paths = {dir.write("one", "1"), dir.write("two", "22"), dir.write("three", "333")};
    for (auto const& p : paths)
        driver.add(p);
    // A size above 4 GiB travels as its low 32 bits.
    auto big = scan_queue_driver_t::make_file(dir.write("big", "4444"));
    // 4294967306 leaves 10 in its low 32 bits, which is the size checked below. The file on disk
    // holds only 4 bytes.
    driver.sizes[big->path] = (std::uint64_t(1) << 32) + 10;
    driver.add(big);
    paths.push_back(big->path);
    connect_cloud(cloud_daemon);

    ASSERT_TRUE(f.run_until([&] { return driver.outcomes.size() == 4; }));
    for (auto const& o : driver.outcomes)
        EXPECT_EQ("clean", o.kind) << o.path;
    // The journal is written by another process and the outcomes do not depend on it, so four
    // outcomes do not prove that four questions have arrived yet.
    auto const asked = cloud_daemon.wait_journal(4);
    ASSERT_EQ(4u, asked.size());
    std::map<std::string, au::File> by_path;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(au::ClientMessage::CHECK_FILE_REQUEST, asked[i].message.tag());
        // Serials start at 1 and rise by one per question. Which file gets which serial depends on
        // the order the digests finish in, hence the map by path.
        EXPECT_EQ(i + 1, asked[i].message.serial());
        by_path[asked[i].message.file().path()] = asked[i].message.file();
    }
    for (auto const& p : paths) {
        SCOPED_TRACE(p);
        // Checked first because operator[] would quietly insert an empty entry for a path that was
        // never asked about.
        ASSERT_EQ(1u, by_path.count(p));
        EXPECT_EQ(sha1sum_hex(p), by_path[p].sha1());
    }
    EXPECT_EQ(1u, by_path[paths[0]].size());
    EXPECT_EQ(3u, by_path[paths[2]].size());
    EXPECT_EQ(10u, by_path[big->path].size());
    // The big file twice: the size it was given is not the one the engine
    // reads, so its first answer is not taken as its own.
    EXPECT_EQ(5u, engine.journal().size());
    EXPECT_TRUE(driver.queue->empty());
}

TEST_F(ScanRoad, ACloudVerdictBeforeTheEngineSettlesTheFile)
{
    scratch_dir_t setup{"scan-queue"};
    std::string const clean_path = dir.write("known-clean", "known clean content");
    std::string const virus_path = dir.write("known-bad", "known bad content");
    // Two files are known by the SHA-1 of their content. The star line covers the busy file, which
    // gets no answer.
    aurven_process_t cloud_daemon(sha1sum_hex(clean_path) + " clean\n" + sha1sum_hex(virus_path)
                                  + " virus KP_KNOWN_VIRUS Cloud.Known\n* silent\n");
    kelpra_options_t options;
    options.rules = "delay */busy 1500\n";
    kelpra_process_t engine(options);
    configure(true);
    // One request at a time, and the engine is busy while the answers come.
    scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 1);
    std::string const busy = dir.write("busy", "busy");
    driver.add(busy);
    connect_cloud(cloud_daemon);
    // The busy file must hold the only request slot before the others are added. Otherwise one of
    // them could reach the engine ahead of its cloud answer.
    ASSERT_TRUE(f.run_until([&] { return driver.in_flight() == 1; }));
    driver.add(clean_path);
    driver.add(virus_path);
    // The text after << is built only if the wait fails. It then shows the outcomes so far and the
    // logs of both processes.
    ASSERT_TRUE(f.run_until([&] { return driver.outcomes.size() == 3; })) << [&] {
        std::string s;
        for (auto const& o : driver.outcomes) s += o.path + " " + o.kind + "\n";
        return s + cloud_daemon.log() + engine.log();
    }();

    auto const clean = outcomes_of(driver, clean_path);
    ASSERT_EQ(1u, clean.size());
    EXPECT_EQ("cloud-clean", clean[0].kind);
    EXPECT_EQ(1, clean[0].file->cloud_state);
    auto const virus = outcomes_of(driver, virus_path);
    ASSERT_EQ(1u, virus.size());
    EXPECT_EQ("cloud-virus", virus[0].kind);
    EXPECT_EQ("Cloud.Known", virus[0].detail);
    EXPECT_EQ("clean", outcomes_of(driver, busy).at(0).kind);
    // The condition never holds, so the loop simply runs for the whole time limit. A settled file
    // wrongly sent to the engine would show up in its journal by then.
    f.run_until([] { return false; }, 200);
    EXPECT_EQ((std::vector<std::string>{busy}), engine_paths(engine)) << "a settled file went to the engine";
    EXPECT_TRUE(driver.queue->empty());
}

TEST_F(ScanRoad, AnEngineThreatWaitsForTheCloudAtMostTwoSeconds)
{
    struct case_t
    {
        char const* name;
        char const* cloud;           // the cloud daemon's entry for the file
        std::vector<char const*> kinds;  // outcomes of the file, in order
        int at_least_ms;             // when the report is handled, after the request
        int below_ms;
    };
    // The time window tells which event ended the wait. A clean answer at 1 s settles the file,
    // but the engine's report is still handled only from 2000 ms on, as dropped. An unknown at 500
    // ms releases the threat early, and the 1900 ms bound shows it did not sit out the two
    // seconds. The 10000 ms bounds are only slack for a slow machine.
    std::vector<case_t> const cases = {
        {"clean at 1 s", "clean delay=1000", {"cloud-clean", "dropped"}, 2000, 10000},
        {"unknown at 0.5 s", "unknown delay=500", {"threat"}, 500, 1900},
        {"no answer", "silent", {"threat"}, 2000, 10000},
    };
    std::string table;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The content differs per file so that each has its own SHA-1, and so its own line in the
        // cloud's table.
        paths.push_back(dir.write("held-" + std::to_string(i), "threat " + std::to_string(i)));
        table += sha1sum_hex(paths.back()) + " " + cases[i].cloud + "\n";
    }
    aurven_process_t cloud_daemon(table);
    kelpra_options_t options;
    // The engine reports after 200 ms, ahead of the earliest cloud answer at 500 ms, so every
    // threat has to be held.
    options.rules = "virus */held-* KP_ADWARE Engine.Adware\ndelay */held-* 200\n";
    kelpra_process_t engine(options);
    configure(true);
    scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 4);
    for (auto const& p : paths)
        driver.add(p);
    connect_cloud(cloud_daemon);
    // An empty queue alone is not the end. The clean answer takes its file out after about 1 s,
    // while the engine's threat for it is handled about a second later.
    ASSERT_TRUE(f.run_until([&] { return driver.queue->empty() && driver.in_flight() == 0; }, 20000));
    f.run();  // the last notification to the cloud daemon goes out

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto const got = outcomes_of(driver, paths[i]);
        ASSERT_EQ(cases[i].kinds.size(), got.size());
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(cases[i].kinds[k], got[k].kind);
        // The last outcome is the handling of the engine's report, also in the first case, where
        // "cloud-clean" comes before "dropped". Its delay is counted from the moment the cloud was
        // asked.
        auto const handled = got.back();
        EXPECT_EQ("Engine.Adware", handled.detail);
        auto const after = std::chrono::duration_cast<milliseconds>(handled.at - handled.file->cloud_time);
        EXPECT_GE(after.count(), cases[i].at_least_ms);
        EXPECT_LT(after.count(), cases[i].below_ms);
    }
    std::string const notice =
        "Driver: Threat Engine.Adware in \"" + paths[0] + "\" dropped: the cloud knows the file as clean";
    EXPECT_TRUE(capture.log().has(NB_LOG_NOTICE, notice));
    // Each threat handled as one is announced to the cloud daemon.
    auto const detections = cloud_daemon.wait_journal(5);
    std::vector<std::string> detected;
    for (auto const& e : detections)
        if (e.message.tag() == au::ClientMessage::DETECT_NOTIFICATION)
            detected.push_back(e.message.detect().path());
    // Sorting puts held-1 before held-2 whichever was announced first.
    std::sort(detected.begin(), detected.end());
    EXPECT_EQ((std::vector<std::string>{paths[1], paths[2]}), detected);
}

TEST_F(ScanRoad, ClearingAndDroppingTheOwnerGivesEveryInodeBack)
{
    kelpra_options_t options;
    // Long enough that both requests are still unanswered when the locks are looked at and the
    // queue is cleared.
    options.delay_ms = 3000;
    kelpra_process_t engine(options);
    configure(false);
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i)
        paths.push_back(dir.write("f" + std::to_string(i), std::to_string(i)));
    // A hard link waits for the inode of its first name.
    std::string const link = dir.path() + "/link";
    ASSERT_EQ(0, ::link(paths[0].c_str(), link.c_str()));
    // Declared outside the block because the locks are checked again after the driver is gone.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    {
        scan_queue_driver_t driver(*f.inventory, engine.socket_path(), 2);
        for (auto const& p : paths)
            driver.add(p);
        driver.add(link);
        // With a limit of 2, two of the five names are at the engine and the other three still
        // wait.
        ASSERT_TRUE(f.run_until([&] { return driver.in_flight() == 2; }));
        for (auto const& key : driver.held())
            keys.push_back(key);
        ASSERT_EQ(2u, keys.size());
        for (auto const& key : keys)
            EXPECT_TRUE(f.inventory->inode_locks->is_locked(key.first, key.second));
        // The queue is emptied with two requests unanswered. The locks are checked only after the
        // block, once the driver has been destroyed too.
        driver.queue->clear();
        EXPECT_TRUE(driver.queue->empty());
    }
    for (auto const& key : keys)
        EXPECT_FALSE(f.inventory->inode_locks->is_locked(key.first, key.second));
}
