// The file stage of a scan task against the stand-in engine (and the stand-in
// cloud daemon), with a small owner that plays the task: it feeds paths from
// a list while the scanner has room and records what the scanner tells it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/aurven_process.h"
#include "common/capture_log.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "common/sha1sum_hex.h"
#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "scan/px_quarantine_path.h"
#include "tasks/px_file_scanner.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_log.h"

namespace {

// Plays the scan task: feeds paths while there is room, records reports.
class owner_t : public px_file_scanner_t::delegate
{
public:
    // One on_report call as the owner heard it. dev and ino stay 0 when the scanner had no inode
    // to give, as for a path that has vanished.
    struct report_t
    {
        unsigned long dev = 0;
        unsigned long ino = 0;
        qm::ScanReport report;
    };

    // The copy is stored before the hook runs, so a hook already finds its report counted in
    // `reports`. The reference the hook gets points into the vector and must not be kept: a later
    // push_back may move the elements.
    void on_report(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report) override
    {
        reports.push_back({st_dev, st_ino, report});
        if (on_each_report)
            on_each_report(reports.back());
    }
    // Kept apart from `reports`, so that a test can tell a failure of the whole scanner from an
    // error report about one file.
    void on_failure(boost::system::error_code const& ec) override { failures.push_back(ec); }
    // Samples in_flight() before feeding, so most_in_flight is the highest count seen at the
    // moments the scanner called here, not a continuous maximum.
    void pump() override
    {
        most_in_flight = std::max(most_in_flight, scanner->in_flight());
        feed();
    }

    // Feeds at once, without waiting for a pump(). Files that need no engine, such as a vanished
    // or a cached one, are therefore reported before add() returns, and some tests check `reports`
    // without running the loop.
    void add(std::vector<std::string> const& more)
    {
        paths.insert(paths.end(), more.begin(), more.end());
        feed();
    }

    // Compares the whole object path and keeps the order of arrival. An empty result means the
    // file was never reported, and more than one entry shows a duplicate report.
    std::vector<report_t> of(std::string const& path) const
    {
        std::vector<report_t> out;
        for (auto const& r : reports)
            if (r.report.object() == path)
                out.push_back(r);
        return out;
    }

    // Not owned. make_scanner() sets it after construction, because the scanner needs its delegate
    // first; pump() and feed() use it without a check, so it must be set before either runs.
    px_file_scanner_t* scanner = nullptr;
    // Paths the scanner has not taken yet. What is left here after add() shows where has_room()
    // said no.
    std::deque<std::string> paths;
    std::vector<report_t> reports;
    std::vector<boost::system::error_code> failures;
    std::size_t most_in_flight = 0;
    std::function<void(report_t const&)> on_each_report;

private:
    void feed()
    {
        // The path is copied out and popped before add_path() because the answer can come from
        // inside that call: a callback that fed again would otherwise hand over the same path
        // twice.
        while (!paths.empty() && scanner->has_room()) {
            std::string const path = paths.front();
            paths.pop_front();
            scanner->add_path(path);
        }
    }
};

class FileScanner : public testing::Test
{
protected:
    // The origin is common to all tests here. Other options are set on `request` by the test
    // itself, before make_scanner() passes it to the scanner.
    FileScanner()
    {
        request.set_origin(qm::APP_MORVAD);
        request.set_origin_pid(4242);
    }

    // Debug output of scans is switched on because many tests look for debug lines in the captured
    // log. With a cache size of 0 a second scan of the same file goes to the engine again.
    void configure(std::uint32_t cache_size = 0, bool use_cloud = false)
    {
        qm::PellaxConfig config = px_captured_config();
        config.set_debug_scan(true);
        config.set_max_cache_size(cache_size);
        config.set_use_cloud(use_cloud);
        f.configure(config);
    }

    // A scanner of its own owner on `engine`.
    struct scanner_t
    {
        // Declared before the scanner, so it is destroyed after it: the delegate still exists
        // while the scanner's destructor runs.
        owner_t owner;
        std::unique_ptr<px_file_scanner_t> scanner;
    };
    // Owner and scanner need each other's address, so the struct is put on the heap first, where
    // &s->owner stays put, and the back pointer is filled in last. All scanners made here share
    // the inventory and the log, so inode locks and cached verdicts carry over from one to the
    // next and every one logs as "Scan #1".
    std::unique_ptr<scanner_t> make_scanner(kelpra_process_t const& engine, std::uint32_t queue_size = 4)
    {
        auto s = std::make_unique<scanner_t>();
        s->scanner.reset(new px_file_scanner_t(*f.inventory, log, queue_size, request, engine.socket_path(),
                                               nullptr, &s->owner));
        s->owner.scanner = s->scanner.get();
        return s;
    }

    void connect_cloud(aurven_process_t& cloud_daemon)
    {
        ASSERT_TRUE(f.run_until([&] { return !f.peer.quiet(1); }));
        ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
        qm::Morvad2PellaxMessage m = px_morvad_message(qm::Morvad2PellaxMessage::GET_AURVEN_RESPONSE);
        m.set_socket_path(cloud_daemon.socket_path());
        f.deliver(m);
    }

    // The content differs from file to file. files("stopped", 3) writes stopped0, stopped1 and
    // stopped2 and returns their paths in that order.
    std::vector<std::string> files(std::string const& stem, int count)
    {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(dir.write(stem + std::to_string(i), "content of " + stem + std::to_string(i)));
        return out;
    }

    // Members are built in this order and destroyed in reverse. `f` must come before `log`, which
    // takes its inventory, and the capture outlives everything that may still log.
    scoped_log_capture_t capture;
    registry_fixture_t f;
    scratch_dir_t dir{"file-scanner"};
    px::ScanRequest request;
    px_scan_log_t log{*f.inventory, 1};
};

// A cached verdict counts only for a file changed before the second of its
// scan: waits until the clock has left the second of the file's ctime.
void age(std::string const& path)
{
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    // Equality still waits: for a ctime in second 100 the loop goes on while the clock reads 100
    // and ends when it reads 101.
    while (std::time(nullptr) <= st.st_ctime)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Adds the quotes and nothing else, so it matches the log only for paths without characters that
// the log escapes.
std::string in_quotes(std::string const& path)
{
    return "\"" + path + "\"";
}

} // namespace

TEST_F(FileScanner, EveryFileGoesToTheEngineOnceWithTheRequestsOptionsAndWithinTheQueueSize)
{
    kelpra_options_t options;
    // The delay keeps requests open long enough to overlap. Twenty files with a queue size of 4
    // must then reach the limit, which is why most_in_flight is compared with exactly 4 below and
    // not just bounded by it.
    options.delay_ms = 20;
    kelpra_process_t engine(options);
    configure();
    request.set_scan_timeout_ms(5000);
    request.set_heuristic_analysis(false);
    request.set_archive_max_level(3);
    request.set_max_size_to_extract(777);
    request.set_shell_trace(true);
    auto s = make_scanner(engine, 4);
    auto const paths = files("f", 20);
    s->owner.add(paths);
    ASSERT_TRUE(f.run_until([&] { return s->owner.reports.size() == 20; }));

    for (auto const& p : paths) {
        auto const got = s->owner.of(p);
        ASSERT_EQ(1u, got.size()) << p;
        EXPECT_FALSE(got[0].report.has_error());
        EXPECT_EQ(0, got[0].report.virus_size());
        // The report has to carry the identity of the file itself, so device and inode are
        // compared with a status taken here independently.
        struct stat st;
        ASSERT_EQ(0, ::lstat(p.c_str(), &st));
        EXPECT_EQ(st.st_dev, got[0].dev);
        EXPECT_EQ(st.st_ino, got[0].ino);
    }
    EXPECT_EQ(4u, s->owner.most_in_flight);
    EXPECT_TRUE(s->scanner->is_idle());
    auto const journal = engine.wait_journal(20);
    ASSERT_EQ(20u, journal.size());
    for (auto const& e : journal) {
        EXPECT_EQ(kp::MEDIUM, e.request.priority());
        kp::ScanFileRequest const& r = e.request.scan_file_request();
        EXPECT_EQ(5000u, r.scan_timeout_ms());
        EXPECT_FALSE(r.heuristic_analysis());
        EXPECT_EQ(3u, r.archive_max_level());
        EXPECT_EQ(777u, r.max_size_to_extract());
        EXPECT_FALSE(r.cure());
        // Nobody in this test has connected a wanted interval, so the request asks the engine for
        // no progress messages.
        EXPECT_EQ(0u, r.info_interval_ms());
    }
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #1: Submit scan " + in_quotes(paths[0])));
    // The engine's own count of requests waiting on the scanner's link.
    s.reset();
    std::string const line = "kelpra: #1: at most 4 requests outstanding";
    EXPECT_TRUE(f.run_until([&] { return engine.log().find(line) != std::string::npos; })) << engine.log();
}

TEST_F(FileScanner, TheQueueHoldsAtMostEightTimesTheQueueSize)
{
    kelpra_options_t options;
    options.delay_ms = 50;
    kelpra_process_t engine(options);
    configure();
    auto s = make_scanner(engine, 1);
    s->owner.add(files("g", 12));
    // The loop has not run since add(), so no file has left the queue yet: of 12 files the scanner
    // took 8 × 1, and 4 stay with the owner.
    EXPECT_EQ(4u, s->owner.paths.size()) << "the owner stops at 8 queued files";
    ASSERT_TRUE(f.run_until([&] { return s->owner.reports.size() == 12; }));
    // The factor of eight is for waiting files only. Requests at the engine stay bounded by the
    // queue size itself, here 1.
    EXPECT_EQ(1u, s->owner.most_in_flight);
}

TEST_F(FileScanner, SizeLimitsSkipFilesWithoutAReport)
{
    kelpra_process_t engine;
    configure();
    // Both limits are inclusive. Of the sizes 9, 10, 20 and 21 written below, 10 and 20 are
    // scanned, while 9 is too small and 21 too large.
    request.set_min_size_to_scan(10);
    request.set_max_size_to_scan(20);
    std::string const small = dir.write("small", std::string(9, 's'));
    std::string const low = dir.write("low", std::string(10, 'l'));
    std::string const high = dir.write("high", std::string(20, 'h'));
    std::string const large = dir.write("large", std::string(21, 'L'));
    auto s = make_scanner(engine);
    s->owner.add({small, low, high, large});
    ASSERT_TRUE(f.run_until([&] { return s->owner.reports.size() == 2 && s->scanner->is_idle(); }));
    // The condition never holds, so the loop runs for the full time given. A late report for a
    // skipped file would turn up now and break the count below.
    f.run_until([] { return false; }, 100);
    ASSERT_EQ(2u, s->owner.reports.size());
    EXPECT_EQ(1u, s->owner.of(low).size());
    EXPECT_EQ(1u, s->owner.of(high).size());
    EXPECT_EQ(2u, engine.journal().size());
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #1: Skipping " + in_quotes(small) + ": file is too small"));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #1: Skipping " + in_quotes(large) + ": file is too large"));
}

// A data file is not scanned: it gets a report of its own that says it was
// passed over and how to act on it; the entry's info file is scanned.
TEST_F(FileScanner, QuarantinedDataFilesArePassedOverWithAReportOfTheirOwn)
{
    kelpra_process_t engine;
    configure();
    boost::filesystem::create_directory(dir.path() + "/" + px_qdir_name);
    std::string const data = dir.write(std::string(px_qdir_name) + "/0123abcd-0000-4000-8000-00000000abcd.d2", "q");
    std::string const info = dir.write(std::string(px_qdir_name) + "/0123abcd-0000-4000-8000-00000000abcd.i2", "i");
    auto s = make_scanner(engine);
    s->owner.add({data, info});
    ASSERT_TRUE(f.run_until([&] { return s->owner.reports.size() == 2 && s->scanner->is_idle(); }));
    ASSERT_EQ(1u, s->owner.of(data).size());
    qm::ScanReport const passed = s->owner.of(data).front().report;
    EXPECT_EQ("a file of a quarantine directory: act on it through its entry", passed.passed_over());
    EXPECT_EQ(1u, s->owner.of(info).size());
    EXPECT_FALSE(s->owner.of(info).front().report.has_passed_over());
    // The one request is for the info file; the report on the data file was made without the
    // engine.
    EXPECT_EQ(1u, engine.journal().size());
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #1: Quarantine detected " + in_quotes(data)));
}

TEST_F(FileScanner, AVanishedPathIsOneErrorReportWithoutAnInode)
{
    kelpra_process_t engine;
    configure();
    std::string const gone = dir.path() + "/gone \"quoted\"";
    auto s = make_scanner(engine);
    s->owner.add({gone});
    // No loop run is needed: the failed lstat is reported from inside add_path(), and so before
    // add() returns.
    ASSERT_EQ(1u, s->owner.reports.size());
    EXPECT_EQ(gone, s->owner.reports[0].report.object());
    EXPECT_EQ(qm::KP_FILE_NOT_FOUND, s->owner.reports[0].report.error());
    EXPECT_EQ(0u, s->owner.reports[0].dev);
    EXPECT_EQ(0u, s->owner.reports[0].ino);
    // The log puts an & before a quote that is part of the path, so in_quotes() cannot build this
    // line and it is spelled out.
    EXPECT_TRUE(capture.log().has(NB_LOG_WARNING, "Scan #1: lstat: No such file or directory: \"" + dir.path()
                                                      + "/gone &\"quoted&\"\""));
    // Gives a stray request time to reach the engine before the journal is checked to be empty.
    f.run_until([] { return false; }, 100);
    EXPECT_TRUE(engine.journal().empty());
}

TEST_F(FileScanner, ThreatsAndEngineErrorsAreReportedAsTheEngineGivesThem)
{
    kelpra_options_t options;
    // The rule makes the engine answer a path ending in /unreadable with a read error. The other
    // file needs no rule: its content is the test string that the engine reports as a threat.
    options.rules = "error */unreadable KP_READ_ERROR\n";
    kelpra_process_t engine(options);
    configure();
    std::string const bad = dir.write("bad", kelpra_process_t::test_string());
    std::string const unreadable = dir.write("unreadable", "x");
    auto s = make_scanner(engine);
    s->owner.add({bad, unreadable});
    ASSERT_TRUE(f.run_until([&] { return s->owner.reports.size() == 2; }));
    ASSERT_EQ(1, s->owner.of(bad).at(0).report.virus_size());
    EXPECT_EQ(qm::KP_READ_ERROR, s->owner.of(unreadable).at(0).report.error());
}

TEST_F(FileScanner, OneInodeIsAtTheEngineOnceAtATimeAcrossScanners)
{
    // Both scanners share the inode locks of one inventory, so the second has to wait while the
    // first has the file at the engine. After that it asks the engine itself when there is no
    // cache, 2 requests in all, or takes the first one's verdict from the cache, which leaves 1.
    struct case_t
    {
        char const* name;
        std::uint32_t cache_size;
        std::size_t engine_requests;
    };
    for (case_t const& c : {case_t{"no cache", 0, 2}, case_t{"cache", 1000000, 1}}) {
        SCOPED_TRACE(c.name);
        kelpra_options_t options;
        options.delay_ms = 300;
        kelpra_process_t engine(options);
        configure(c.cache_size);
        std::string const shared = dir.write(std::string("shared-") + c.name, "shared content");
        // Without this the verdict could be too fresh to count, and the cached case would see a
        // second request.
        age(shared);
        auto first = make_scanner(engine);
        auto second = make_scanner(engine);
        std::size_t requests_at_first_answer = 0;
        // Counts the engine's requests at the very moment of the first answer. Had the second
        // scanner not waited for the lock, its request would already be in the journal and the
        // count would be 2.
        first->owner.on_each_report = [&](owner_t::report_t const&) {
            requests_at_first_answer = engine.journal().size();
        };
        first->owner.add({shared});
        // The first request must be out before the second scanner gets the path; otherwise the
        // test would not show who waits for whom.
        ASSERT_TRUE(f.run_until([&] { return first->scanner->in_flight() == 1; }));
        second->owner.add({shared});
        ASSERT_TRUE(f.run_until([&] { return first->owner.reports.size() == 1 && second->owner.reports.size() == 1; }));
        EXPECT_EQ(1u, requests_at_first_answer);
        EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #1: Locked " + in_quotes(shared)));
        // The result is not checked here because the exact count is asserted below. The extra run
        // after it lets a surplus request show up, which matters most where only 1 is expected.
        f.run_until([&] { return engine.journal().size() == c.engine_requests; }, 2000);
        f.run_until([] { return false; }, 100);
        EXPECT_EQ(c.engine_requests, engine.journal().size());
        // Once both owners have their answers, the lock must be gone as well, or later scans of
        // this inode would wait on it.
        EXPECT_FALSE(f.inventory->inode_locks->is_locked(first->owner.reports[0].dev, first->owner.reports[0].ino));
    }
}

TEST_F(FileScanner, ACachedVerdictAnswersWithoutTheEngine)
{
    kelpra_process_t engine;
    configure(1000000);
    std::string const bad = dir.write("cached-bad", kelpra_process_t::test_string());
    age(bad);
    auto first = make_scanner(engine);
    first->owner.add({bad});
    ASSERT_TRUE(f.run_until([&] { return first->owner.reports.size() == 1; }));
    // A new scanner with its own link, which shares only the inventory with the first. The verdict
    // must therefore come from the common cache, and the engine's journal stays at one request.
    auto second = make_scanner(engine);
    second->owner.add({bad});
    ASSERT_EQ(1u, second->owner.reports.size()) << "answered inside add_path";
    EXPECT_EQ(bad, second->owner.reports[0].report.object());
    EXPECT_EQ(1, second->owner.reports[0].report.virus_size());
    EXPECT_TRUE(second->scanner->is_idle());
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #1: Cached result found " + in_quotes(bad)));
    EXPECT_EQ(1u, engine.journal().size());
}

// A status the walk took is the file's identity: the path is not looked at
// again, so a cached verdict answers for the file the walk found even when
// the path has gone since. Without one, the path is looked at here.
TEST_F(FileScanner, AStatusFromTheWalkIsTheIdentityLookedUp)
{
    kelpra_process_t engine;
    configure(1000000);
    std::string const bad = dir.write("walked-bad", kelpra_process_t::test_string());
    age(bad);
    struct stat walked;
    // Taken before the rename, so it holds the device, inode and ctime under which the first
    // scan's verdict is cached.
    ASSERT_EQ(0, ::lstat(bad.c_str(), &walked));
    auto first = make_scanner(engine);
    first->owner.add({bad});
    ASSERT_TRUE(f.run_until([&] { return first->owner.reports.size() == 1; }));
    boost::filesystem::rename(bad, bad + ".moved");
    struct case_t
    {
        char const* name;
        struct stat const* status;
        int viruses;
        bool not_found;
    } const cases[] = {
        { "status from the walk", &walked, 1, false },
        { "no status", nullptr, 0, true },
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        auto second = make_scanner(engine);
        second->scanner->add_path(bad, c.status);
        ASSERT_EQ(1u, second->owner.reports.size()) << "answered inside add_path";
        EXPECT_EQ(bad, second->owner.reports[0].report.object());
        EXPECT_EQ(c.viruses, second->owner.reports[0].report.virus_size());
        EXPECT_EQ(c.not_found, second->owner.reports[0].report.has_error());
        if (c.not_found) {
            EXPECT_EQ(qm::KP_FILE_NOT_FOUND, second->owner.reports[0].report.error());
        }
    }
    // Still only the first scanner's request: the cached verdict and the failed lookup both did
    // without the engine.
    EXPECT_EQ(1u, engine.journal().size());
}

TEST_F(FileScanner, ALostOrBrokenEngineLinkFailsOnlyThatScanner)
{
    struct case_t
    {
        char const* rule;
        qm::ErrorCode error;
    };
    // An engine that closes the link gives a disconnect error, and one that sends a malformed
    // message gives a format error. Either way the file gets no report; the owner hears of it
    // through on_failure().
    for (case_t const& c : {case_t{"close", qm::EC_LINK_DISCONNECTED}, case_t{"malformed", qm::EC_BAD_MESSAGE_FORMAT}}) {
        SCOPED_TRACE(c.rule);
        kelpra_options_t options;
        options.rules = std::string(c.rule) + " */broken\n";
        kelpra_process_t engine(options);
        configure();
        // Two links to the same engine. The rule matches only the file named "broken", so the
        // healthy scanner must get its report although the other link fails.
        auto failing = make_scanner(engine);
        auto healthy = make_scanner(engine);
        failing->owner.add({dir.write("broken", "b")});
        healthy->owner.add({dir.write("fine", "f")});
        ASSERT_TRUE(f.run_until([&] { return failing->owner.failures.size() == 1 && healthy->owner.reports.size() == 1; }));
        EXPECT_EQ(qm::make_error_code(c.error), failing->owner.failures[0]);
        EXPECT_TRUE(failing->owner.reports.empty());
        EXPECT_TRUE(healthy->owner.failures.empty());
    }
}

TEST_F(FileScanner, AnEngineThatCannotBeReachedFailsTheConstruction)
{
    configure();
    owner_t owner;
    // "/tmp/" has 5 characters and 103 more make 108. A Unix socket address on Linux has 108 bytes
    // for the path, so there is no room left for the terminating null.
    std::string const too_long = "/tmp/" + std::string(103, 'k');
    ASSERT_EQ(108u, too_long.size());
    try {
        px_file_scanner_t scanner(*f.inventory, log, 4, request, too_long, nullptr, &owner);
        FAIL() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_TRUE(e.code() == boost::system::errc::filename_too_long) << e.code();
    }
    // This path is short enough, but no socket exists there. Boost's filesystem_error derives from
    // system_error, so a caller that catches the latter handles both cases.
    EXPECT_THROW(px_file_scanner_t(*f.inventory, log, 4, request, dir.path() + "/nobody.sock", nullptr, &owner),
                 boost::filesystem::filesystem_error);
}

TEST_F(FileScanner, EngineProgressShowsTheNestedObjectAtTheWantedInterval)
{
    kelpra_options_t options;
    // The delay of 400 ms leaves room for a progress message at the 250 ms interval before the
    // result comes; at 500 ms the result would be first.
    options.rules = "archive */packed.zip ZIP inner.txt\ndelay */packed.zip 400\n";
    kelpra_process_t engine(options);
    configure();
    // Two listeners want different intervals and the engine is asked for the shorter one, 250,
    // which serves both.
    std::vector<unsigned int> wanted = {500, 250};
    std::vector<boost::signals2::scoped_connection> connections;
    for (unsigned int w : wanted)
        connections.emplace_back(f.inventory->scan->connect_min_interval([w] { return w; }));
    std::string const packed = dir.write("packed.zip", "zip");
    auto s = make_scanner(engine);
    EXPECT_FALSE(s->scanner->scanning_now());
    s->owner.add({packed});
    // The nested object is shown as the archive's path, two slashes and the inner name. It is
    // there only while the scan runs: empty before the first progress message and empty again
    // after the result.
    ASSERT_TRUE(f.run_until([&] {
        auto const now = s->scanner->scanning_now();
        return now && *now == packed + "//inner.txt";
    }));
    ASSERT_TRUE(f.run_until([&] { return s->owner.reports.size() == 1; }));
    EXPECT_EQ(250u, engine.journal().at(0).request.scan_file_request().info_interval_ms());
    EXPECT_FALSE(s->scanner->scanning_now());
}

TEST_F(FileScanner, AStoppedScannerTellsTheOwnerNothingMore)
{
    kelpra_options_t options;
    options.delay_ms = 200;
    kelpra_process_t engine(options);
    configure();
    auto s = make_scanner(engine);
    s->owner.add(files("stopped", 3));
    ASSERT_TRUE(f.run_until([&] { return s->scanner->in_flight() == 3; }));
    s->scanner->stop();
    // Twice the engine's delay, so the answers to all three requests would have come in by now if
    // the scanner still passed them on.
    f.run_until([] { return false; }, 400);
    EXPECT_TRUE(s->owner.reports.empty());
    EXPECT_TRUE(s->owner.failures.empty());
    std::string const file = dir.path() + "/stopped0";
    struct stat st;
    ASSERT_EQ(0, ::lstat(file.c_str(), &st));
    // stop() silences the scanner but does not release its locks, so other scanners keep waiting
    // for these inodes until this one is destroyed.
    EXPECT_TRUE(f.inventory->inode_locks->is_locked(st.st_dev, st.st_ino));
    s.reset();
    EXPECT_FALSE(f.inventory->inode_locks->is_locked(st.st_dev, st.st_ino)) << "destruction gives the inodes back";
}

// The cloud's verdict reaches the task while the engine still scans the
// file: the task hears of the file once.
TEST_F(FileScanner, AFileJudgedByTheCloudIsReportedOnce)
{
    struct case_t
    {
        char const* name;
        std::string content;
        // The verdict part of the file's line in the cloud daemon's table.
        char const* cloud;
        bool threat_reported;   // the one report carries a virus
        // Whether the log must say that the engine's threat was dropped in favour of the cloud's
        // verdict.
        bool dropped_notice;
    };
    std::vector<case_t> const cases = {
        {"cloud threat, engine clean", "plain", "virus KP_KNOWN_VIRUS Cloud.Known", true, false},
        {"cloud clean, engine threat", kelpra_process_t::test_string(), "clean", false, true},
    };
    std::string table;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        paths.push_back(dir.write("judged-" + std::to_string(i), cases[i].content));
        // Each line is keyed by the SHA-1 of the file as written, so the files must exist before
        // the table does. The cloud answers after 200 ms and the engine after 1000 ms, which puts
        // the cloud's verdict first.
        table += sha1sum_hex(paths.back()) + " " + cases[i].cloud + " delay=200\n";
    }
    for (auto const& p : paths)
        age(p);
    aurven_process_t cloud_daemon(table);
    kelpra_options_t options;
    options.rules = "delay */judged-* 1000\n";
    kelpra_process_t engine(options);
    configure(1000000, true);
    auto s = make_scanner(engine);
    s->owner.add(paths);
    connect_cloud(cloud_daemon);
    ASSERT_TRUE(f.run_until([&] { return s->owner.reports.size() == 2; }));
    EXPECT_TRUE(s->scanner->is_idle()) << "judged files leave the queue at once";
    // An empty queue does not mean the engine is done: its requests for the judged files are still
    // open. They are waited for, since the checks below concern what the late verdicts do.
    ASSERT_TRUE(f.run_until([&] { return s->scanner->in_flight() == 0; }));
    f.run_until([] { return false; }, 100);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto const got = s->owner.of(paths[i]);
        ASSERT_EQ(1u, got.size());
        // For the file the cloud calls clean both values are false: its one report carries no
        // virus and is not marked as the cloud's.
        EXPECT_EQ(cases[i].threat_reported, got[0].report.virus_size() == 1);
        EXPECT_EQ(cases[i].threat_reported, got[0].report.cloud());
        std::string const notice = "Scan #1: Threat EICAR-Test-File in " + in_quotes(paths[i])
                                   + " dropped: the cloud knows the file as clean";
        EXPECT_EQ(cases[i].dropped_notice, capture.log().has(NB_LOG_NOTICE, notice));
    }
    // The engine's verdict of the file the cloud called a threat is cached;
    // the engine threat the cloud called clean is not.
    struct stat st;
    ASSERT_EQ(0, ::lstat(paths[0].c_str(), &st));
    EXPECT_EQ(px_cache_t::hit, f.inventory->cache->report(st.st_dev, st.st_ino, st.st_ctime, request).result);
    ASSERT_EQ(0, ::lstat(paths[1].c_str(), &st));
    // Only a hit would be wrong here, so the test does not say which other result it expects.
    EXPECT_NE(px_cache_t::hit, f.inventory->cache->report(st.st_dev, st.st_ino, st.st_ctime, request).result);
    // The engine's threat is still announced to the cloud daemon.
    auto const received = cloud_daemon.wait_journal(3);
    std::vector<std::string> detected;
    for (auto const& e : received)
        if (e.message.tag() == au::ClientMessage::DETECT_NOTIFICATION)
            detected.push_back(e.message.detect().path());
    EXPECT_EQ((std::vector<std::string>{paths[1]}), detected);
}
