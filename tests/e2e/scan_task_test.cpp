// Scan tasks end to end: the real daemon, configured by the test as its
// configuration daemon (engine socket lookups answered by hand), the
// stand-in engine, and clients on per-uid sockets: the walk and its limits,
// engine failures, tasks sharing a file or the engine, processes and the
// stand-in client.
#include "e2e/scan_task_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <boost/filesystem/operations.hpp>

#include "common/child_run.h"

using namespace scan_task_test;

namespace {

// Four files go to the engine and three get a usable answer; the fourth is matched by the stray
// rule. The scan must still count all four and end with an OK status, with the hang-up showing
// only in the record of the one file.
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
    // The subscription is in place before the scan starts, so no record of the task can go out
    // before the watcher listens.
    ASSERT_TRUE(box.subscribe(watcher, px_subscribe_message(true, true, 0, true))) << daemon.stderr_text();
    client_peer_t client(client_socket(::getuid()));
    auto request = scan_of({dir.path()});
    // A short per-scan timeout bounds the wait for the answer that never comes; the other files
    // are answered without delay and fit well within it.
    request.set_scan_timeout_ms(100);
    std::uint32_t const id = start(client, 1, request).task_id();
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    auto reports = reports_when_finished(watcher, box, id);
    // Three files from the tree plus the stray one. The count is checked before the lookups below
    // because indexing a map with a missing path yields an empty report, which has no error and
    // would pass for a clean file.
    ASSERT_EQ(4u, reports.size()) << daemon.stderr_text();
    EXPECT_EQ(qm::KP_ENGINE_HANGUP, reports[stray].error());
    for (auto const& f : files)
        EXPECT_FALSE(reports[f].has_error()) << f;
    // The last record of the task carries its result: one failed file does not make the whole scan
    // fail.
    EXPECT_EQ(qm::EC_OK, box.records(id).back().result().final_status());
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 4")) << daemon.stderr_text();
    EXPECT_TRUE(wait_prefix("Warning: Kelpra 0x", 1000)) << daemon.stderr_text();
}

} // namespace

// Follows one scan from its start response through the engine lookup, the walk and the final
// count, then runs the same tree again. The engine's journal shows what it was asked, and its log
// how many requests were open at once.
TEST_F(ScanTasks, ATreeIsWalkedScannedAndFinished)
{
    kelpra_options_t options;
    // With each answer held back a little, the walk over 20 files gets ahead of the engine, so the
    // bound on outstanding requests is really reached.
    options.delay_ms = 30;
    kelpra_process_t engine(options);
    auto files = tree("f", 20);
    // Sorted because engine_paths is compared element by element below, while requests may reach
    // the engine in any order.
    std::sort(files.begin(), files.end());
    client_peer_t client(client_socket(::getuid()));

    S const first = start(client, 1, scan_of({dir.path()}));
    EXPECT_EQ(S::START_SCAN_RESPONSE, first.tag());
    EXPECT_EQ(1u, first.serial());
    EXPECT_EQ(1u, first.task_id());
    EXPECT_FALSE(first.has_error());
    // A task can't reach the engine until its socket lookup is answered, so each start that should
    // scan is followed by one such answer.
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 20")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.monitor().quiet(200)) << "one engine lookup per task";

    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Scan started by Morvad:" + pid + ", uid=" + std::to_string(::getuid())));
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Included: \"" + dir.path() + "\""));
    auto const journal = engine.wait_journal(20);
    // Waiting for 20 entries only proves there are enough; the exact size shows that no file was
    // asked about twice.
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
    // The engine writes its log independently of the daemon, so its line may come after the
    // daemon's and is polled for with a deadline.
    while (engine.log().find(most) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(std::string::npos, engine.log().find(most)) << engine.log();

    // The serial is the client's own and is merely echoed, while task ids are counted by the
    // daemon: serial 7 gets task 2, and the finished task's id isn't reused.
    S const second = start(client, 7, scan_of({dir.path()}));
    EXPECT_EQ(7u, second.serial());
    EXPECT_EQ(2u, second.task_id());
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    EXPECT_TRUE(wait_line("Info: Scan #2: Finished, files scanned 20")) << daemon.stderr_text();
}

// File sizes sit on and just beyond both limits: with 10 to 20 allowed, 9 and 21 are left out, 10
// and 20 are scanned, so both bounds are inclusive. The relative path is skipped with a warning
// and doesn't stop the absolute one.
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
    // The expected paths are in sorted order, so "high" comes before "low".
    EXPECT_EQ((std::vector<std::string>{high, low}), engine_paths(engine));
}

// The task already exists when the lookup fails, so the error ends it as an interruption. It is
// then gone from the daemon, and a later interrupt by its owner finds no record.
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
    // The path is 115 characters long, more than the 108 bytes a Unix socket address holds on
    // Linux, so connecting fails before any engine is involved.
    ASSERT_TRUE(answer_kp("/tmp/" + std::string(110, 'k')));
    ASSERT_TRUE(wait_line("Info: Scan #1: Interrupted, reason=the scanning engine cannot be connected to: File name too "
                          "long"))
        << daemon.stderr_text();
    EXPECT_EQ(S::START_SCAN_RESPONSE, start(client, 2, scan_of({"relative"})).tag()) << "the daemon serves on";
    EXPECT_TRUE(daemon.running());
}

// Three tasks use one engine at the same time, each over its own tree. One loses its link, one
// gets a malformed answer, and the third must finish all its files, which shows that a failure
// stays with the task it happened to.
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
    // The rules match on a directory name, so each applies to one tree only and the third tree
    // matches neither.
    boost::filesystem::create_directory(lost.path() + "/lost");
    boost::filesystem::create_directory(broken.path() + "/broken");
    lost.write("lost/f0", "l");
    for (int i = 0; i < 6; ++i) {
        broken.write("broken/f" + std::to_string(i), "b");
        fine.write("f" + std::to_string(i), "f");
    }
    client_peer_t client(client_socket(::getuid()));
    start(client, 1, scan_of({lost.path()}));
    // Each lookup is answered before the next task starts, so there is never more than one
    // pending.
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

// The engine's answers take 3 seconds, but its log line is awaited for only 2. Finding it in time
// shows that the daemon closed the engine link on the client's departure instead of waiting for
// the answers.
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
        // All three requests must be with the engine before the client goes, or the peak logged at
        // the end could be lower than 3.
        engine.wait_journal(3);
    }
    ASSERT_TRUE(wait_line("Info: Scan #1: Interrupted, reason=Link disconnected")) << daemon.stderr_text();
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (engine.log().find("kelpra: #1: at most") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(std::string::npos, engine.log().find("kelpra: #1: at most 3 requests outstanding"))
        << "the engine link closes before its answers come: " << engine.log();
}

// Two tasks reach the same file while the engine still works on it for the first. The second must
// wait; afterwards it asks the engine itself when there is no cache (2 requests in all) or takes
// the cached result (1 request). Both tasks count the file as scanned either way.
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
        // The ids are taken from the responses, not assumed, as the loop configures the daemon
        // anew for each case.
        std::uint32_t const first = start(client, 1, scan_of({shared.path()})).task_id();
        ASSERT_TRUE(answer_kp(engine.socket_path()));
        // The first task's request must be at the engine before the second task starts, otherwise
        // either could get there first.
        engine.wait_journal(1);
        std::uint32_t const second = start(client, 2, scan_of({shared.path()})).task_id();
        ASSERT_TRUE(answer_kp(engine.socket_path()));
        ASSERT_TRUE(wait_line("Debug: Scan #" + std::to_string(second) + ": Locked \"" + file + "\""))
            << daemon.stderr_text();
        // Checked while the first answer is still delayed: the second task has got as far as the
        // file, yet only one request has been made.
        EXPECT_EQ(1u, engine.journal().size()) << "the second request waits for the first answer";
        ASSERT_TRUE(wait_line("Info: Scan #" + std::to_string(second) + ": Finished, files scanned 1"))
            << daemon.stderr_text();
        // Each task's end is a job of its own: the first may end just after.
        EXPECT_TRUE(wait_line("Info: Scan #" + std::to_string(first) + ": Finished, files scanned 1"));
        EXPECT_EQ(c.requests, engine.journal().size());
    }
}

// The last argument of configure tells a queue size that was never set from one set to 0. Only the
// explicit zero is out of range and warned about, and the default of 8 then keeps scans working.
TEST_F(ScanTasks, AQueueSizeSetToZeroIsWarnedAboutAndScansGoOn)
{
    // Unset means the default, without a word.
    configure(0, 0, false);
    for (std::string const& line : daemon.stderr_lines())
        EXPECT_EQ(std::string::npos, line.find("kp_queue_size")) << line;
    configure(0, 0, true);
    EXPECT_EQ(1u, count_lines("Warning: Scan: kp_queue_size 0 is out of range (1 to 1024), 8 is used"));
    kelpra_process_t engine;
    tree("f", 3);
    client_peer_t client(client_socket(::getuid()));
    start(client, 1, scan_of({dir.path()}));
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 3")) << daemon.stderr_text();
    // Still one after a whole scan: the warning belongs to the configuration and isn't repeated
    // for each task.
    EXPECT_EQ(1u, count_lines("Warning: Scan: kp_queue_size 0 is out of range (1 to 1024), 8 is used"));
}

// Runs a program from a path nobody else uses and checks that a scan of processes alone sends that
// executable to the engine.
TEST_F(ScanTasks, RunningProcessesExecutablesReachTheEngine)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root";
    std::string const sleeper = dir.path() + "/px-sleeper";
    // A private copy of sleep gives the child an executable path that can't be confused with any
    // other running process.
    boost::filesystem::copy_file("/bin/sleep", sleeper);
    ::chmod(sleeper.c_str(), 0755);
    pid_t const child = ::fork();
    // The child does nothing but exec. If that fails it leaves through _exit, so it never runs the
    // parent's test code or exit handlers.
    if (child == 0) {
        ::execl(sleeper.c_str(), sleeper.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    kelpra_process_t engine;
    client_peer_t client(client_socket(0));
    // No paths are given, so whatever the engine sees comes from the running processes.
    auto request = scan_of({});
    request.set_scan_processes(true);
    // Until the child runs its own image, /proc shows this test's.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (boost::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe").string() != sleeper
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    start(client, 1, request);
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    // The number of files depends on what the machine is running, so only the start of the line is
    // matched. The outcome is kept and asserted later, since a failed ASSERT returns at once and
    // would leave the child running and unreaped.
    bool const finished = wait_prefix("Info: Scan #1: Finished, files scanned ", 60000);
    auto const paths = engine_paths(engine);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(finished) << daemon.stderr_text();
    // binary_search relies on engine_paths returning its list sorted.
    EXPECT_TRUE(std::binary_search(paths.begin(), paths.end(), sleeper)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Scan started by Morvad:" + pid + ", uid=0, +processes"));
}

// Drives the command line client through a whole scan of two files and one boot target, then
// checks its exit status and output, and the usage error when nothing to scan is named.
TEST_F(ScanTasks, TheStandInClientStartsAScan)
{
    kelpra_process_t engine;
    tree("f", 2);
    // The boot target lives outside the scanned directory; inside it, the walk would pick it up as
    // an ordinary file too and the count would not be 3.
    scratch_dir_t devices{"scan-tasks"};
    std::string const device = devices.write("boot-record", "x");
    std::string const socket = client_socket(::getuid());
    // The client stays while the task runs: its leaving would end the task.
    child_result_t result;
    // The client blocks until its scan is over, and the scan needs the lookup answered by this
    // thread, so the two have to run side by side.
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
    // The thread writes result, so it may be read only after the join.
    client.join();
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_NE(std::string::npos, result.out.find(device + ": clean\n")) << result.out;
    // One line for each scanned object: the two files and the boot target.
    EXPECT_EQ(3u, px_split_lines(result.out).size()) << result.out;
    EXPECT_NE(std::string::npos, daemon.stderr_text().find(", comment=\"by hand\""));

    auto const usage = run_program(PX_BINARY_DIR "/tools/pellax-client", {"pellax-client", "--socket", socket, "scan"}, {});
    EXPECT_EQ(2, usage.status);
    EXPECT_NE(std::string::npos, usage.err.find("scan wants a path, --processes or --boot")) << usage.err;
}
