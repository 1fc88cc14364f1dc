// Scan tasks end to end: boot records, scanned after each other's waits on
// links of their own, and as another uid.
#include "e2e/scan_task_fixture.h"

#include <sys/sysmacros.h>

#include <set>

#include <boost/filesystem/operations.hpp>

using namespace scan_task_test;

// --- Boot records ---------------------------------------------------------------

TEST_F(ScanTasks, BootDevicesAreScannedAfterEachOthersWaitAndAMissingOneIsReported)
{
    // engine_time searches the times the engine recorded, and the wait check at the end of this
    // test relies on finding its entry there.
    kelpra_options_t options;
    options.times = true;
    kelpra_process_t engine(options);
    scratch_dir_t devices{"scan-tasks"};
    // A plain file serves as the device: the daemon warns that it is not a disk, yet still has the
    // engine check it, so no real disk is needed.
    std::string const device = devices.write("boot-record", "no disk here");
    client_peer_t watcher(client_socket(::getuid()));
    scan_inbox_t box;
    // The watcher subscribes before the task is started, so the task's states and reports reach
    // the box from its beginning.
    ASSERT_TRUE(box.subscribe(watcher, px_subscribe_message(true, true, 100, true))) << daemon.stderr_text();
    client_peer_t client(client_socket(::getuid()));
    // With no included path, the two boot paths are all the task has to scan, which gives the
    // count of 2 checked below.
    auto request = scan_of({});
    request.add_boot_dev_path(device);
    request.add_boot_dev_path("/nonexistent");
    std::uint32_t const id = start(client, 1, request).task_id();
    // The test acts as the configuration daemon, so it has to answer the task's lookup of the
    // engine itself; the boot request goes to the socket named here.
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(box.receive_until(watcher, [&] { return box.has_state(id, px::SCAN_STATE_FINISHED); }))
        << daemon.stderr_text();

    auto const journal = engine.journal();
    // Two paths were asked for but only one request arrives: the daemon reports the missing path
    // by itself, without asking the engine.
    ASSERT_EQ(1u, journal.size());
    kp::ClientMessage const& asked = journal[0].request;
    EXPECT_EQ(kp::ClientMessage::SCAN_BOOT_REQUEST, asked.tag());
    EXPECT_EQ(device, asked.scan_boot_request().path());
    // With the daemon's disk list, which holds none here.
    EXPECT_EQ(0, asked.scan_boot_request().disks_size()) << asked.ShortDebugString();

    ASSERT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 2")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Bootable: \"" + device + "\", \"/nonexistent\""));
    EXPECT_TRUE(daemon.has_line("Warning: Scan #1: Boot scan: No such file or directory [system:2]: /nonexistent"));
    EXPECT_TRUE(daemon.has_line("Warning: Preparing to scan disk: Not a disk or MBR partition: \"" + device + "\""));

    std::map<std::string, qm::ScanReport> reports = reports_by_object(box, id);
    // The size is checked first because operator[] below would insert an empty report for an
    // absent object.
    ASSERT_EQ(2u, reports.size()) << daemon.stderr_text();
    // Comparing the printed form of the whole message also catches a field that is set but not
    // expected, which checks of single fields would let through.
    qm::ScanReport missing;
    missing.set_object("/nonexistent");
    missing.set_boot(true);
    missing.set_error(qm::KP_FILE_NOT_FOUND);
    EXPECT_EQ(missing.ShortDebugString(), reports["/nonexistent"].ShortDebugString());
    EXPECT_TRUE(reports[device].boot());
    EXPECT_FALSE(reports[device].has_error());
    auto const answered = engine_time(engine, journal[0].connection, 1, true);
    // engine_time gives the default time point when nothing matches. Subtracting that would leave
    // a huge duration and let the next check pass without proving a wait.
    ASSERT_NE(std::chrono::steady_clock::time_point(), answered) << engine.log();
    // The device's report is held back after the engine has answered: with an answer at 1000 ms,
    // it may arrive at 1500 ms at the earliest.
    EXPECT_GE(box.report_time(device) - answered, std::chrono::milliseconds(500));

    // The last record carries both the final progress and the result. The missing device counts as
    // scanned and leaves the final status at EC_OK, since its error belongs to its own report.
    auto const records = box.records(id);
    ASSERT_TRUE(records.back().has_progress());
    EXPECT_EQ(2u, records.back().progress().files_to_scan());
    EXPECT_EQ(2u, records.back().progress().files_scanned());
    EXPECT_TRUE(records.back().progress().traverse_done());
    EXPECT_EQ(qm::EC_OK, records.back().result().final_status());
}

// A task of another uid has the engine check only the boot paths its user
// may open for reading, through the descriptor that user opened; every
// other one, and "*" (every disk), is refused without an engine request or
// a disk flush. Root's task is unchanged.
TEST_F(ScanTasks, BootPathsOfAnotherUidAreOpenedAsThatUser)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to serve a socket made for uid 1000";
    kelpra_process_t engine;
    // This directory is made passable for uid 1000 while "closed" inside it becomes 0700, so what
    // bars that user there is the directory and not the modes of the files in it.
    scratch_dir_t devices{"scan-tasks"};
    ::chmod(devices.path().c_str(), 0755);
    boost::filesystem::create_directory(devices.path() + "/closed");
    std::string const closed_file = devices.write("closed/boot-record", "no disk here");
    std::string const closed_missing = devices.path() + "/closed/missing";
    std::string const open_file = devices.write("boot-record", "no disk here either");
    ::chmod(open_file.c_str(), 0644);
    ::chmod((devices.path() + "/closed").c_str(), 0700);
    std::string const node = devices.path() + "/disk-node";
    // Root's alone: whatever groups the machine gives uid 1000.
    ASSERT_EQ(0, ::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 250)));
    ASSERT_EQ(0, ::chown(node.c_str(), 0, 0));
    ::chmod(node.c_str(), 0600);

    struct case_t
    {
        std::uint32_t uid;
        std::string path;
        int error; // 0: the engine checks it
    };
    // The two closed paths appear under both uids to show whose rights count. For closed_missing,
    // uid 1000 is stopped at the directory and gets KP_NO_ACCESS, while root can look inside and
    // gets KP_FILE_NOT_FOUND.
    case_t const cases[] = {
        { 1000, closed_file, qm::KP_NO_ACCESS },
        { 1000, closed_missing, qm::KP_NO_ACCESS },
        { 1000, node, qm::KP_NO_ACCESS },
        { 1000, "*", qm::KP_NO_ACCESS },
        { 1000, open_file, 0 },
        { 0, closed_file, 0 },
        { 0, closed_missing, qm::KP_FILE_NOT_FOUND },
    };
    // One watcher on root's socket serves both rounds; the box tells the tasks apart by id.
    client_peer_t watcher(client_socket(0));
    scan_inbox_t box;
    ASSERT_TRUE(box.subscribe(watcher, px_subscribe_message(true, true, 0, true))) << daemon.stderr_text();
    // The order matters: uid 1000 goes first, so its round finds a single boot request in the
    // engine's journal, and root's request is then boots[1] after the loop.
    for (std::uint32_t const uid : { 1000u, 0u }) {
        client_peer_t client(client_socket(uid));
        auto request = scan_of({});
        for (auto const& c : cases)
            if (c.uid == uid)
                request.add_boot_dev_path(c.path);
        std::uint32_t const id = start(client, 1, request).task_id();
        ASSERT_TRUE(answer_kp(engine.socket_path()));
        ASSERT_TRUE(box.receive_until(watcher, [&] { return box.has_state(id, px::SCAN_STATE_FINISHED); }))
            << daemon.stderr_text();
        std::map<std::string, qm::ScanReport> const reports = reports_by_object(box, id);
        for (auto const& c : cases) {
            if (c.uid != uid)
                continue;
            auto const found = reports.find(c.path);
            ASSERT_NE(found, reports.end()) << "uid " << uid << " " << c.path << "\n" << daemon.stderr_text();
            EXPECT_TRUE(found->second.boot()) << c.path;
            // A report without an error is mapped to 0, the table's mark for a path that the
            // engine checks.
            EXPECT_EQ(c.error, found->second.has_error() ? int(found->second.error()) : 0)
                << "uid " << uid << " " << c.path;
        }
        // Each path gets exactly one object in the reports, five for uid 1000 and two for root. A
        // "*" expanded into disks would add objects and fail here.
        EXPECT_EQ(reports.size(), request.boot_dev_path_size()) << daemon.stderr_text();
        if (uid == 1000) {
            // The file the user opened reaches the engine as that very
            // descriptor (its report names the path again, as checked
            // above), never by a path a link could be swapped into.
            auto const boots = boot_requests(engine);
            ASSERT_EQ(1u, boots.size());
            // The path has to name the daemon's pid: "/proc/self" would lead the engine, a process
            // of its own, to its own descriptors.
            std::string const fd_prefix = "/proc/" + std::to_string(daemon.pid()) + "/fd/";
            // Searching backwards from position 0 can match only at the start, so 0 means the path
            // begins with the prefix.
            EXPECT_EQ(0u, boots[0].request.scan_boot_request().path().rfind(fd_prefix, 0))
                << boots[0].request.scan_boot_request().path();
            // Only the descriptor is prepared as a disk (and found to be
            // none): no disk is flushed.
            for (auto const& line : daemon.stderr_lines()) {
                if (line.find("Preparing to scan disk") != std::string::npos) {
                    EXPECT_NE(std::string::npos, line.find(fd_prefix)) << line;
                }
            }
        }
    }
    // One request per round: root's closed_missing is not sent, and root's closed_file goes out
    // under its plain path instead of a descriptor.
    auto const boots = boot_requests(engine);
    ASSERT_EQ(2u, boots.size());
    EXPECT_EQ(closed_file, boots[1].request.scan_boot_request().path());
}

TEST_F(ScanTasks, BootDevicesGoOutInByteOrderOnALinkOfTheirOwnBesideTheFiles)
{
    kelpra_options_t options;
    options.times = true;
    kelpra_process_t engine(options);
    tree("f", 3);
    scratch_dir_t devices{"scan-tasks"};
    std::string const a = devices.write("a-first", "a");
    std::string const b = devices.write("b-second", "b");
    client_peer_t client(client_socket(::getuid()));
    auto request = scan_of({dir.path()});
    // The devices are given out of order and with b twice. Three files from the tree and two
    // distinct devices make the 5 in the finish line.
    for (auto const& d : {b, a, b})
        request.add_boot_dev_path(d);
    start(client, 1, request);
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    ASSERT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 5")) << daemon.stderr_text();

    auto const boots = boot_requests(engine);
    ASSERT_EQ(2u, boots.size()) << "a device named twice is scanned once";
    EXPECT_EQ(a, boots[0].request.scan_boot_request().path());
    EXPECT_EQ(b, boots[1].request.scan_boot_request().path());
    EXPECT_EQ(boots[0].connection, boots[1].connection);
    // A set keeps each link once, so its size is the number of links that carried file requests:
    // the three files share one.
    std::set<unsigned> file_links;
    for (auto const& e : engine.journal())
        if (e.request.tag() == kp::ClientMessage::SCAN_FILE_REQUEST)
            file_links.insert(e.connection);
    EXPECT_EQ(1u, file_links.size());
    EXPECT_EQ(0u, file_links.count(boots[0].connection)) << "boot requests have a link of their own";

    // The serials are taken from the journal, so the time lookups do not depend on how the daemon
    // numbers its requests.
    std::uint32_t const first = boots[0].request.serial(), second = boots[1].request.serial();
    auto const first_answered = engine_time(engine, boots[0].connection, first, true);
    auto const second_asked = engine_time(engine, boots[1].connection, second, false);
    ASSERT_NE(std::chrono::steady_clock::time_point(), first_answered) << engine.log();
    // The wait lies between the first answer and the second request: an answer at 1000 ms allows
    // the next request from 1500 ms on. An unrecorded second request would give a negative
    // difference and fail here as well.
    EXPECT_GE(second_asked - first_answered, std::chrono::milliseconds(500));
}

TEST_F(ScanTasks, AnEngineLeavingMidBootScanFailsTheDevicesLeftAndTheTaskFinishes)
{
    kelpra_options_t options;
    // The rule matches the second device only. As devices go out in byte order, one is answered
    // before the link closes, one is pending and one has not been sent.
    options.rules = "close */b-second\n";
    kelpra_process_t engine(options);
    scratch_dir_t devices{"scan-tasks"};
    std::vector<std::string> const paths = {devices.write("a-first", "a"), devices.write("b-second", "b"),
                                            devices.write("c-third", "c")};
    client_peer_t watcher(client_socket(::getuid()));
    scan_inbox_t box;
    ASSERT_TRUE(box.subscribe(watcher, px_subscribe_message(true, true, 0, true))) << daemon.stderr_text();
    client_peer_t client(client_socket(::getuid()));
    auto request = scan_of({});
    for (auto const& p : paths)
        request.add_boot_dev_path(p);
    std::uint32_t const id = start(client, 1, request).task_id();
    ASSERT_TRUE(answer_kp(engine.socket_path()));
    auto reports = reports_when_finished(watcher, box, id);
    ASSERT_EQ(3u, reports.size()) << daemon.stderr_text();
    EXPECT_FALSE(reports[paths[0]].has_error()) << "the first keeps the engine's report";
    for (auto const& p : {paths[1], paths[2]}) {
        EXPECT_TRUE(reports[p].boot()) << p;
        // The pending device and the unsent one end with the same error, although the engine saw
        // only the former.
        EXPECT_EQ(qm::KP_UNEXPECTED_ERROR, reports[p].error()) << p;
    }
    EXPECT_EQ(qm::EC_OK, box.records(id).back().result().final_status());
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 3")) << daemon.stderr_text();
    // Only a-first and b-second were sent: b-second is not retried and c-third is not tried after
    // the link is lost.
    EXPECT_EQ(2u, boot_requests(engine).size());
}

// The waits after a boot result are timers: other links are served
// meanwhile, well before the wait is over.
TEST_F(ScanTasks, OtherLinksAreServedWhileABootResultWaits)
{
    kelpra_options_t options;
    options.times = true;
    kelpra_process_t engine(options);
    tree("f", 3);
    scratch_dir_t devices{"scan-tasks"};
    client_peer_t client(client_socket(::getuid()));
    client_peer_t other(client_socket(::getuid()));
    auto request = scan_of({});
    request.add_boot_dev_path(devices.write("boot-record", "x"));
    start(client, 1, request);
    ASSERT_TRUE(answer_kp(engine.socket_path()));

    std::chrono::steady_clock::time_point answered;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polling every millisecond notices the answer early, leaving nearly all of the 500 ms wait
    // for the two requests below. The deadline keeps a missing answer from hanging the test.
    while ((answered = engine_time(engine, 1, 1, true)) == std::chrono::steady_clock::time_point()
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(std::chrono::steady_clock::time_point(), answered) << engine.log();

    auto const asked_list = std::chrono::steady_clock::now();
    M list = px_client_message(M::LIST_DIR_REQUEST);
    list.set_serial(5);
    list.set_path(dir.path());
    other.send(list);
    S listed;
    ASSERT_TRUE(other.receive(listed));
    EXPECT_EQ(S::LIST_DIR_RESPONSE, listed.tag());
    auto const asked_start = std::chrono::steady_clock::now();
    // start blocks until the reply arrives, so the time taken next covers the full round trip.
    // Task id 2 shows that a second task was accepted while the first still waited.
    S const started = start(other, 6, scan_of({"relative"}));
    auto const done = std::chrono::steady_clock::now();
    EXPECT_EQ(S::START_SCAN_RESPONSE, started.tag());
    EXPECT_EQ(2u, started.task_id());

    // Both answers came inside the wait, and each well inside it.
    EXPECT_LT(done, answered + std::chrono::milliseconds(500));
    // Half the wait is the limit for each request: a reply that took 300 ms could still meet the
    // overall bound above, but fails here.
    EXPECT_LT(asked_start - asked_list, std::chrono::milliseconds(250));
    EXPECT_LT(done - asked_start, std::chrono::milliseconds(250));
    // The first task still has to complete once its wait is over, unharmed by the requests served
    // in between.
    EXPECT_TRUE(wait_line("Info: Scan #1: Finished, files scanned 1")) << daemon.stderr_text();
}
