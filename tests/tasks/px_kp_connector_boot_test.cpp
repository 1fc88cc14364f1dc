// The engine connector's boot-record scans: the disk steps around each
// request and result, and what waits for them.
#include "scan/px_kp_connector_fixture.h"

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/disk_tables.h"
#include "common/local_listener.h"
#include "common/loop_device.h"
#include "common/monitor_peer.h"
#include "tasks/px_disk.h"
#include "tasks/px_disk_worker.h"

using namespace kp_connector_test;

namespace {

// --- Boot-record scans ------------------------------------------------------

TEST_F(KpConnector, BootRequestsCarryAFreshDiskListAndTheDiskStepsFrameThem)
{
    // The rule makes the engine report this device as cured, which is what brings in the re-read
    // step; the other device goes without it.
    kelpra_options_t options;
    options.rules = "cured /dev/fake-cured\n";
    kelpra_process_t engine(options);
    recorder_t owner;
    auto c = connect(engine, owner);

    // Disk steps and reports write to one list, so their order relative to each other can be
    // checked and not only that each took place.
    std::vector<std::string> steps;
    int listings = 0;
    px_kp_connector_t::disk_ops_t ops;
    // Every call gives its disk a new number: the first request should carry /dev/disk1 and the
    // second /dev/disk2. A list that was reused or added to would show in the journal. The null
    // exception pointer passed to done() means the listing succeeded.
    ops.prepare = [&](std::string const& d, px_kp_connector_t::prepared_t const& done) {
        steps.push_back("prepare " + d);
        google::protobuf::RepeatedPtrField<qm::Disk> disks;
        ++listings;
        qm::Disk* disk = disks.Add();
        disk->set_dev_path("/dev/disk" + std::to_string(listings));
        disk->set_cylinders(1);
        disk->set_heads(255);
        disk->set_sectors(63);
        disk->set_size(2048);
        qm::Partition* p = disk->add_partitions();
        p->set_dev_path("/dev/disk" + std::to_string(listings) + "p1");
        p->set_offset(2048);
        done(disks, nullptr);
    };
    ops.reread = [&](std::string const& d, std::function<void(bool)> const& done) {
        steps.push_back("reread " + d);
        done(true);
    };
    // Kept short because this test is about the order of the steps, not about the waits.
    ops.pause = 1ms;
    c->set_disk_ops(ops);
    owner.then = [&](event_t const& e) { steps.push_back("report " + std::to_string(e.serial)); };

    c->set_boot_scan_timeout_ms(5000);
    c->set_boot_heuristic_analysis(false);
    c->set_boot_shell_trace(true);
    // Set after the boot options on purpose: if it touched them, the 5000 ms and the two flags
    // checked below would be lost.
    c->set_scan_options(px::ScanRequest());  // the file template is not the boot template
    EXPECT_EQ(1u, c->scan_boot("/dev/fake"));
    EXPECT_EQ(2u, c->scan_boot("/dev/fake-cured"));
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 2; }));

    // Both prepare steps come before the first report, so the second request does not wait for the
    // first result. The re-read runs for the cured device only, and before its report.
    EXPECT_EQ((std::vector<std::string>{"prepare /dev/fake", "prepare /dev/fake-cured", "report 1",
                                        "reread /dev/fake-cured", "report 2"}),
              steps);
    EXPECT_TRUE(owner.events[0].report.boot());
    EXPECT_TRUE(owner.events[1].report.cured());

    auto journal = engine.wait_journal(2);
    ASSERT_EQ(2u, journal.size());
    // The connector numbers boot requests from 1 in the order of the calls, so entry i has serial
    // i + 1 and the disk list of listing i + 1.
    for (int i = 0; i < 2; ++i) {
        kp::ClientMessage const& m = journal[i].request;
        EXPECT_EQ(kp::ClientMessage::SCAN_BOOT_REQUEST, m.tag());
        EXPECT_EQ(static_cast<std::uint32_t>(i + 1), m.serial());
        EXPECT_FALSE(m.has_priority());
        EXPECT_FALSE(m.has_scan_file_request());
        kp::ScanBootRequest const& b = m.scan_boot_request();
        EXPECT_EQ(5000u, b.scan_timeout_ms());
        EXPECT_FALSE(b.heuristic_analysis());
        EXPECT_TRUE(b.shell_trace());
        EXPECT_FALSE(b.has_cure());
        ASSERT_EQ(1, b.disks_size()) << "the list of the request before is dropped";
        EXPECT_EQ("/dev/disk" + std::to_string(i + 1), b.disks(0).dev_path());
        EXPECT_EQ(2048u, b.disks(0).partitions(0).offset());
    }
    EXPECT_EQ("/dev/fake-cured", journal[1].request.scan_boot_request().path());
}

// The waits after a boot result are timers: the event loop serves other
// work meanwhile. A cured boot record adds the re-read and, when that
// succeeded, a second wait.
TEST_F(KpConnector, BootResultsWaitOnTimersWhileTheLoopGoesOn)
{
    // One row for each path after a result. With a pause of 150 ms, a plain result is held for at
    // least 150 ms, a cured one with a good re-read for 300 ms, and a cured one whose re-read
    // fails for 150 ms again.
    struct case_t
    {
        char const* device;
        int pauses;       // waits before the report, at the least
        bool rereads;     // the re-read step runs
    };
    case_t const cases[] = {
        {"/dev/plain", 1, false},
        {"/dev/cured-ok", 2, true},
        {"/dev/cured-fails", 1, true},
    };
    kelpra_options_t options;
    options.rules = "cured /dev/cured-*\n";
    kelpra_process_t engine(options);
    auto const pause = 150ms;
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.device);
        recorder_t owner;
        auto link = connect(engine, owner);
        std::vector<std::string> reread;
        std::chrono::steady_clock::time_point reread_answered;
        px_kp_connector_t::disk_ops_t ops = no_disk_steps();
        // The posted handler runs after this call has returned, so it takes its own copies of done
        // and of the outcome. Only /dev/cured-ok answers true.
        ops.reread = [&](std::string const& d, std::function<void(bool)> const& done) {
            reread.push_back(d);
            // Answers later, as the worker does.
            boost::asio::post(io, [&, done, ok = d == "/dev/cured-ok"] {
                reread_answered = std::chrono::steady_clock::now();
                done(ok);
            });
        };
        ops.pause = pause;
        link->set_disk_ops(ops);

        std::vector<std::string> order;
        // Due well inside the first pause. If the connector blocked the loop while it waited, the
        // report would be recorded before this timer could run.
        boost::asio::steady_timer other(io, 20ms);
        other.async_wait([&](boost::system::error_code const&) { order.push_back("other work"); });
        auto const sent = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point reported;
        owner.then = [&](event_t const&) {
            reported = std::chrono::steady_clock::now();
            order.push_back("report");
        };
        link->scan_boot(c.device);
        ASSERT_TRUE(run_until([&] { return owner.events.size() == 1; }));
        EXPECT_EQ((std::vector<std::string>{"other work", "report"}), order);
        // Only a lower bound can be relied on, since timers may fire late. The time also includes
        // the engine's own work.
        EXPECT_GE(reported - sent, c.pauses * pause);
        EXPECT_EQ(c.rereads ? std::vector<std::string>{c.device} : std::vector<std::string>{}, reread);
        if (c.rereads && c.pauses == 1) {
            EXPECT_LT(reported - reread_answered, pause) << "no second wait after a failed re-read";
        }
        // Closed while the recorder and the other locals that the callbacks refer to are still
        // alive; they end with this pass of the loop.
        link->close();
    }
}

// What the link brings after a boot result, its failure included, waits for
// that result's disk steps: the owner hears everything in arrival order.
TEST_F(KpConnector, ArrivalsWaitBehindABootResult)
{
    // The engine is played by hand here, because the test needs to choose exactly what is sent, in
    // which order, and when the link closes.
    local_listener_t listener{"kp-connector-test", "engine.sock"};
    recorder_t owner;
    auto c = px_kp_connector_t::create(io, listener.path());
    c->set_delegate(&owner);
    monitor_peer_t engine(listener.accept());
    engine.skip_stats = false;
    px_kp_connector_t::disk_ops_t ops = no_disk_steps();
    // Long enough for the file result, the progress message and the disconnect to arrive while the
    // boot result is still being held.
    ops.pause = 200ms;
    c->set_disk_ops(ops);

    EXPECT_EQ(1u, c->scan_boot("/dev/asked"));
    std::string request;
    // Each request is read off the link before the next step. Its content is not looked at; it
    // only has to be out before answers with serials 1 and 7 are sent.
    ASSERT_TRUE(run_until([&] { return !engine.quiet(1); }));
    ASSERT_TRUE(engine.receive_raw(request));
    c->scan_file(7, "/srv/f", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return !engine.quiet(1); }));
    ASSERT_TRUE(engine.receive_raw(request));
    // A message on the link is a header made from the length of the body, followed by the
    // serialized body.
    auto const send = [&](kp::ServerMessage const& m) {
        std::string const body = m.SerializeAsString();
        engine.send_raw(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
    };
    kp::ServerMessage boot;
    boot.set_tag(kp::ServerMessage::SCAN_BOOT_RESULT);
    boot.set_serial(1);
    boot.mutable_scan_report()->set_object("/dev/asked");
    boot.mutable_scan_report()->set_boot(true);
    send(boot);
    kp::ServerMessage file;
    file.set_tag(kp::ServerMessage::SCAN_FILE_RESULT);
    file.set_serial(7);
    file.mutable_scan_report()->set_object("/srv/f");
    send(file);
    kp::ServerMessage info;
    info.set_tag(kp::ServerMessage::SCAN_FILE_INFO);
    info.set_serial(7);
    info.mutable_scan_info()->add_object("/srv/f");
    send(info);
    // Closed right after the last message, so the disconnect is the fourth arrival and has to
    // queue behind the other three.
    engine.close();

    std::vector<std::string> warned_before_report;
    // Looks at the log at the moment of the first report. A link failure logged on arrival, rather
    // than in its turn, would already be there.
    owner.then = [&](event_t const& e) {
        if (e.kind == event_t::REPORT && e.serial == 1)
            warned_before_report = warnings_of(c.get());
    };
    // The disconnect is expected last, so once it is delivered all four events must be in.
    ASSERT_TRUE(run_until([&] { return owner.count(event_t::LINK_ERROR) == 1; }));
    ASSERT_EQ(4u, owner.events.size());
    EXPECT_EQ(event_t::REPORT, owner.events[0].kind);
    EXPECT_EQ(1u, owner.events[0].serial);
    EXPECT_EQ(event_t::REPORT, owner.events[1].kind);
    EXPECT_EQ(7u, owner.events[1].serial);
    EXPECT_EQ(event_t::INFO, owner.events[2].kind);
    EXPECT_EQ(event_t::LINK_ERROR, owner.events[3].kind);
    EXPECT_EQ(qm::make_error_code(qm::EC_LINK_DISCONNECTED), owner.events[3].ec);
    EXPECT_TRUE(warned_before_report.empty()) << "the failure is logged when it is delivered";
    EXPECT_EQ(std::vector<std::string>{"Link disconnected"}, warnings_of(c.get()));
    EXPECT_FALSE(c->is_open());
}

// Closed by its owner, the link sends nothing more and reports nothing more,
// whichever step is under way.
TEST_F(KpConnector, ClosingDropsTheBootStepsUnderWay)
{
    kelpra_process_t engine;
    recorder_t owner;

    // While the disks are being listed: the request never goes out.
    auto listing = connect(engine, owner);
    // Holds on to the callback, so that the listing can be completed after the link has been
    // closed.
    px_kp_connector_t::prepared_t pending;
    px_kp_connector_t::disk_ops_t ops = no_disk_steps();
    ops.prepare = [&](std::string const&, px_kp_connector_t::prepared_t const& done) { pending = done; };
    listing->set_disk_ops(ops);
    listing->scan_boot("/dev/listing");
    listing->close();
    google::protobuf::RepeatedPtrField<qm::Disk> none;
    // The late answer must have no effect. That no request went out shows at the end, where the
    // journal holds only the second device.
    pending(none, nullptr);

    // While its result waits: the result never reaches the owner.
    auto waiting = connect(engine, owner);
    ops = no_disk_steps();
    ops.pause = 100ms;
    waiting->set_disk_ops(ops);
    waiting->scan_boot("/dev/waiting");
    // The debug line marks that the result has come in and its disk steps have begun, so close()
    // falls inside the 100 ms pause. The 300 ms run that follows outlasts that pause.
    ASSERT_TRUE(run_until([&] { return has_line("Debug: px_disk_post_scan: \"/dev/waiting\""); }));
    waiting->close();
    run_for(300ms);

    EXPECT_TRUE(owner.events.empty());
    auto const journal = engine.wait_journal(1, 300ms);
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ("/dev/waiting", journal[0].request.scan_boot_request().path());
}

TEST_F(KpConnector, BootRequestsThatCannotBeMadeGoToTheOwner)
{
    kelpra_process_t engine;
    recorder_t owner;
    auto c = connect(engine, owner);
    // No disk steps have been set on this connector yet, so a boot scan cannot be made and the
    // call throws to its caller instead of going to the owner.
    EXPECT_THROW(c->scan_boot("/dev/no-steps"), std::logic_error);

    px_kp_connector_t::disk_ops_t ops = no_disk_steps();
    // Fails at once, from inside scan_boot(). Even then the owner is told only when the loop runs,
    // so it never gets a callback in the middle of its own call.
    ops.prepare = [](std::string const&, px_kp_connector_t::prepared_t const& done) {
        google::protobuf::RepeatedPtrField<qm::Disk> none;
        done(none, std::make_exception_ptr(std::runtime_error("no list")));
    };
    c->set_disk_ops(ops);
    EXPECT_EQ(1u, c->scan_boot("/dev/unlisted")) << "the refused call took no serial";
    EXPECT_TRUE(owner.events.empty()) << "never heard of from inside scan_boot";
    // A failed boot request must not stop the link: this one is asked for afterwards and still
    // goes out, and its report comes second.
    c->scan_file(3, "/srv/after", kp::MEDIUM);
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 2; }));
    EXPECT_EQ(event_t::NOT_SENT, owner.events[0].kind);
    EXPECT_EQ(1u, owner.events[0].serial);
    EXPECT_EQ("no list", owner.events[0].text);
    EXPECT_EQ(3u, owner.events[1].serial);
    auto const journal = engine.wait_journal(1);
    ASSERT_EQ(1u, journal.size()) << "only the file request went out";
    EXPECT_EQ(kp::ClientMessage::SCAN_FILE_REQUEST, journal[0].request.tag());
}

// An engine that names another object in its boot result, or answers a
// serial it was never asked: the disk re-read after the scan is always the
// one the request named.
TEST_F(KpConnector, BootPostScanFollowsTheRequestNotTheAnswer)
{
    local_listener_t listener{"kp-connector-test", "engine.sock"};
    recorder_t owner;
    auto c = px_kp_connector_t::create(io, listener.path());
    c->set_delegate(&owner);
    monitor_peer_t engine(listener.accept());
    engine.skip_stats = false;

    std::vector<std::string> rereads;
    px_kp_connector_t::disk_ops_t ops = no_disk_steps();
    ops.reread = [&](std::string const& d, std::function<void(bool)> const& done) {
        rereads.push_back(d);
        done(true);
    };
    c->set_disk_ops(ops);

    EXPECT_EQ(1u, c->scan_boot("/dev/asked"));
    // Each answer claims a cured boot record, since that is what would lead to a re-read.
    auto const answer = [&](std::uint32_t serial, std::string const& object) {
        kp::ServerMessage m;
        m.set_tag(kp::ServerMessage::SCAN_BOOT_RESULT);
        m.set_serial(serial);
        m.mutable_scan_report()->set_object(object);
        m.mutable_scan_report()->set_boot(true);
        m.mutable_scan_report()->set_cured(true);
        std::string const body = m.SerializeAsString();
        engine.send_raw(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
    };
    // Only this answer meets an open request. All three are passed to the owner, but there is a
    // single re-read, and it is of /dev/asked although no answer names that device.
    answer(1, "/dev/other");
    answer(1, "/dev/again");  // answered a second time
    answer(9, "/dev/never-asked");
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 3; }));
    EXPECT_EQ(std::vector<std::string>{"/dev/asked"}, rereads);
    c->close();
}

// With the real disk steps on the disk worker, on a path that is no disk: the
// flush is refused with a warning and never reaches a device, the request
// goes out with the device-only list of the worker's disks (a loop device
// of the test's own), and the result waits for the pause.
TEST_F(KpConnector, BootRequestWithTheRealDiskSteps)
{
    loop_device_t const loop(false);
    if (!loop.valid())
        GTEST_SKIP() << "no loop device: " << loop.reason();
    // The tables name the loop device alone, so the list has exactly one disk whatever the machine
    // running the test has.
    disk_tables_t const tables({loop.path()});
    kelpra_process_t engine;
    // An ordinary file stands where a disk is expected. That brings out the warning, but the scan
    // goes on and the request still names this path.
    std::string const device = write_file(engine, "not-a-disk", "x");
    recorder_t owner;
    auto c = connect(engine, owner);
    px_disk_worker_t worker(io);
    worker.set_roots(tables.roots());
    c->set_disk_ops(worker.connector_ops());
    auto const sent = std::chrono::steady_clock::now();
    EXPECT_EQ(1u, c->scan_boot(device));
    std::chrono::steady_clock::time_point answered;
    // Setting the hook after scan_boot() is early enough, because nothing is reported before the
    // loop runs.
    owner.then = [&](event_t const&) { answered = std::chrono::steady_clock::now(); };
    ASSERT_TRUE(run_until([&] { return owner.events.size() == 1; }));
    // The test sets no pause, so the one that comes with the worker's own steps applies, at least
    // 500 ms.
    EXPECT_GE(answered - sent, 500ms);
    EXPECT_EQ(device, owner.events[0].report.object());
    EXPECT_TRUE(has_line("Warning: Preparing to scan disk: Not a disk or MBR partition: \"" + device + "\""));

    auto journal = engine.wait_journal(1);
    ASSERT_EQ(1u, journal.size());
    kp::ScanBootRequest const& b = journal[0].request.scan_boot_request();
    EXPECT_EQ(device, b.path());
    ASSERT_EQ(1, b.disks_size());
    EXPECT_EQ(loop.path(), b.disks(0).dev_path());
    // Compares the serialized forms, so every field the request carries for the disk must match a
    // listing made here from the same roots.
    EXPECT_EQ(px_enumerate_disks(true, tables.roots()).Get(0).SerializeAsString(), b.disks(0).SerializeAsString());
    for (auto const& disk : b.disks()) {
        EXPECT_FALSE(disk.has_mount_point());
        EXPECT_FALSE(disk.has_label());
    }
    // The worker is declared after the connector and is destroyed before it, so the link is closed
    // while the worker behind its disk steps still exists.
    c->close();
}

} // namespace
