// The boot-record stage of a scan task: its device list, and its walk through
// the list against the stand-in engine (or an engine end driven by hand),
// with a small owner that plays the task.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/kelpra_process.h"
#include "common/disk_tables.h"
#include "common/local_listener.h"
#include "common/loop_device.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "core/px_inventory.h"
#include "tasks/px_boot_scanner.h"
#include "tasks/px_disk.h"
#include "tasks/px_disk_worker.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_log.h"

namespace {

// Plays the scan task.
class owner_t : public px_boot_scanner_t::delegate
{
public:
    struct report_t
    {
        unsigned long dev = 0;
        unsigned long ino = 0;
        qm::ScanReport report;
        boost::optional<std::string> scanning_now;  // what the scanner showed meanwhile
    };

    // Copies the scanner's scanning_now() while the scanner is still inside the callback, so a
    // test can compare it with the object reported. Before make_scanner() has set the pointer, the
    // field stays empty.
    void on_report(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report) override
    {
        reports.push_back({st_dev, st_ino, report, scanner ? scanner->scanning_now() : boost::none});
    }
    void pump() override { ++pumps; }

    std::vector<std::string> objects() const
    {
        std::vector<std::string> out;
        for (auto const& r : reports)
            out.push_back(r.report.object());
        return out;
    }

    // Not owned; the tests declare the owner before the scanner, so the owner outlives it.
    px_boot_scanner_t* scanner = nullptr;
    std::vector<report_t> reports;
    int pumps = 0;
};

// Holds the disk worker until opened (at the latest when it goes).
class worker_gate_t
{
public:
    explicit worker_gate_t(px_disk_worker_t& worker)
    {
        // The future is shared because the job keeps its own copy of it: the wait stays valid even
        // if the gate object is destroyed before the job has finished.
        auto opened = gate_.get_future().share();
        worker.run([opened] { opened.wait(); }, [](std::exception_ptr) {});
    }
    // Opening here keeps a failed assertion, which leaves the test early, from leaving the worker
    // blocked.
    ~worker_gate_t() { open(); }
    void open()
    {
        // A promise takes a value once and throws on a second set_value(), so the flag lets a test
        // open the gate and the destructor follow.
        if (!open_) {
            open_ = true;
            gate_.set_value();
        }
    }

private:
    std::promise<void> gate_;
    bool open_ = false;
};

class BootScanner : public testing::Test
{
protected:
    BootScanner()
    {
        // Debug output is switched on because some tests wait for or check debug lines of the
        // scan.
        qm::PellaxConfig config = px_captured_config();
        config.set_debug_scan(true);
        f.configure(config);
        request.set_origin(qm::APP_MORVAD);
        request.set_origin_pid(4242);
    }

    std::unique_ptr<px_boot_scanner_t> make_scanner(std::string const& engine_socket, owner_t& owner)
    {
        std::unique_ptr<px_boot_scanner_t> s(
            new px_boot_scanner_t(*f.inventory, log, request, 0, engine_socket, &owner));
        owner.scanner = s.get();
        return s;
    }

    px_disk_worker_t& worker() { return f.inventory->scan->disk_worker(); }

    // Members are built in this order and destroyed in reverse: the capture covers the registry's
    // whole life, and the log, which takes the registry's inventory, is made after it and goes
    // first.
    scoped_log_capture_t capture;
    registry_fixture_t f;
    scratch_dir_t dir{"boot-scanner"};
    px::ScanRequest request;
    px_scan_log_t log{*f.inventory, 1};
};

qm::Disk disk(std::string const& path, std::vector<std::string> const& partitions)
{
    qm::Disk d;
    d.set_dev_path(path);
    for (auto const& p : partitions)
        d.add_partitions()->set_dev_path(p);
    return d;
}

} // namespace

// device_list() gets both the disk listing and the link lookup as callbacks, so the cases run
// without any real device.
TEST_F(BootScanner, TheListHoldsEveryDiskAndPartitionForAStarAndEachDeviceOnceInByteOrder)
{
    struct case_t
    {
        char const* name;
        std::vector<std::string> entries;
        std::vector<std::string> expected;
    };
    case_t const cases[] = {
        {"star", {"*"}, {"/dev/sda", "/dev/sda1", "/dev/sda2", "/dev/sdb"}},
        {"star and a listed disk", {"/dev/sdb", "*"}, {"/dev/sda", "/dev/sda1", "/dev/sda2", "/dev/sdb"}},
        {"a link to a partition and a file", {"/srv/file", "/dev/disk/by-id/part"}, {"/dev/sda1", "/srv/file"}},
        {"repeats", {"/z", "/a", "/z"}, {"/a", "/z"}},
        {"nothing", {}, {}},
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        google::protobuf::RepeatedPtrField<std::string> entries;
        for (auto const& e : c.entries)
            *entries.Add() = e;
        // The disk listing is asked for once when a star is present and not at all otherwise,
        // which the count at the end of the loop checks.
        int listings = 0;
        auto const disks = [&] {
            ++listings;
            // Disks and partitions are handed over in reverse, sdb before sda and sda2 before
            // sda1, so the expected order can only come from sorting.
            px_kp_connector_t::disk_list_t list;
            *list.Add() = disk("/dev/sdb", {});
            *list.Add() = disk("/dev/sda", {"/dev/sda2", "/dev/sda1"});
            return list;
        };
        auto const device_of = [](std::string const& entry) {
            return entry == "/dev/disk/by-id/part" ? std::string("/dev/sda1") : entry;
        };
        EXPECT_EQ(c.expected, px_boot_scanner_t::device_list(entries, disks, device_of));
        EXPECT_EQ(std::count(c.entries.begin(), c.entries.end(), "*"), listings);
    }
}

// One device at a time, each with its stat identity; one that cannot be
// stat'ed gets an error report and a warning, the scan goes on.
TEST_F(BootScanner, DevicesAreScannedOneAtATimeAndAMissingOneIsReported)
{
    kelpra_process_t engine;
    // The three paths share a directory, so they sort as "a", "ab-missing", "b", while the request
    // lists them backwards. The failing device thus falls between two good ones and shows that the
    // walk continues after it.
    std::string const a = dir.write("a", "a");
    std::string const b = dir.write("b", "b");
    std::string const missing = dir.path() + "/ab-missing";
    for (auto const& d : {b, missing, a})
        request.add_boot_dev_path(d);
    request.set_scan_timeout_ms(1234);
    request.set_shell_trace(true);
    owner_t owner;
    auto s = make_scanner(engine.socket_path(), owner);
    EXPECT_FALSE(s->is_done());
    EXPECT_FALSE(s->scanning_now().has_value());
    ASSERT_TRUE(f.run_until([&] { return owner.pumps == 1; }, 20000));

    EXPECT_EQ((std::vector<std::string>{a, missing, b}), owner.objects());
    for (std::size_t i : {0u, 2u}) {
        auto const& r = owner.reports[i];
        struct stat st;
        ASSERT_EQ(0, ::stat(r.report.object().c_str(), &st));
        EXPECT_EQ(st.st_dev, r.dev);
        EXPECT_EQ(st.st_ino, r.ino);
        EXPECT_TRUE(r.report.boot());
        // An empty value becomes "none", which matches no object, so the check fails instead of
        // throwing.
        EXPECT_EQ(r.report.object(), r.scanning_now.value_or("none"));
    }
    // Comparing the whole printed message also catches a field that should not have been set, such
    // as one carried over from the device before.
    qm::ScanReport expected;
    expected.set_object(missing);
    expected.set_error(qm::KP_FILE_NOT_FOUND);
    expected.set_boot(true);
    EXPECT_EQ(expected.ShortDebugString(), owner.reports[1].report.ShortDebugString());
    EXPECT_EQ(0u, owner.reports[1].dev);
    EXPECT_TRUE(capture.log().has(NB_LOG_WARNING,
                                  "Scan #1: Boot scan: No such file or directory [system:2]: " + missing));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #1: Boot scan list: " + a + ", " + missing + ", " + b));
    EXPECT_TRUE(s->is_done());
    EXPECT_EQ(3u, s->size());
    EXPECT_FALSE(s->scanning_now().has_value());

    // Two requests for three devices: the missing one is reported without reaching the engine.
    auto const journal = engine.wait_journal(2);
    ASSERT_EQ(2u, journal.size());
    for (auto const& e : journal) {
        EXPECT_EQ(1234u, e.request.scan_boot_request().scan_timeout_ms());
        EXPECT_TRUE(e.request.scan_boot_request().shell_trace());
        EXPECT_FALSE(e.request.scan_boot_request().cure());
    }
    // The engine's own count of outstanding requests shows that the second device was not sent
    // before the first was answered. The line may come after the pump, hence the wait.
    std::string const closed = "kelpra: #1: at most 1 requests outstanding";
    EXPECT_TRUE(f.run_until([&] { return engine.log().find(closed) != std::string::npos; })) << engine.log();
}

// "*" takes the disk list: every disk listed (here the loop devices the
// test attached, in tables of its own) reaches the engine once, in order.
// Where no disk is listed the link closes at once and the task is pumped.
TEST_F(BootScanner, AStarScansEveryListedDisk)
{
    std::vector<std::unique_ptr<loop_device_t>> loops;
    for (int i = 0; i < 2; ++i) {
        loops.push_back(std::make_unique<loop_device_t>(false));
        if (!loops.back()->valid())
            GTEST_SKIP() << "no loop device: " << loops.back()->reason();
    }
    std::vector<std::string> both{loops[0]->path(), loops[1]->path()};
    // Sorted as text, as the scanner does: "/dev/loop10" comes before "/dev/loop9".
    std::sort(both.begin(), both.end());
    struct case_t
    {
        char const* name;
        std::vector<std::string> devices;
    } const cases[] = {{"no disk", {}}, {"two disks", both}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        disk_tables_t const tables(c.devices);
        worker().set_roots(tables.roots());
        kelpra_process_t engine;
        // The request belongs to the fixture and would otherwise gather another star in each
        // round.
        request.clear_boot_dev_path();
        request.add_boot_dev_path("*");
        owner_t owner;
        auto s = make_scanner(engine.socket_path(), owner);
        ASSERT_TRUE(f.run_until([&] { return owner.pumps == 1; }, 60000));
        std::vector<std::string> asked;
        for (auto const& e : engine.journal())
            asked.push_back(e.request.scan_boot_request().path());
        EXPECT_EQ(c.devices, asked);
        EXPECT_EQ(c.devices, owner.objects());
        EXPECT_EQ(c.devices.size(), s->size());
    }
}

// The engine link fails before the device list is back: once it is, every
// device gets the link's error, and the task is pumped.
TEST_F(BootScanner, ALinkLostWhileListingFailsEveryDeviceOnceTheListIsBack)
{
    local_listener_t listener{"boot-scanner", "engine.sock"};
    request.add_boot_dev_path(dir.write("a", "a"));
    request.add_boot_dev_path(dir.write("b", "b"));
    // Taken before the scanner exists, so that the scanner's listing job queues behind the blocked
    // one.
    worker_gate_t gate(worker());
    owner_t owner;
    auto s = make_scanner(listener.path(), owner);
    monitor_peer_t engine(listener.accept());
    engine.close();
    // The suffix is 19 characters long; the size test keeps the subtraction from wrapping below
    // zero on shorter texts. The warning shows that the scanner has noticed the loss, so the empty
    // reports checked next are not just a matter of timing.
    ASSERT_TRUE(f.run_until([&] {
        auto const warnings = capture.log().texts(NB_LOG_WARNING);
        return std::any_of(warnings.begin(), warnings.end(), [](std::string const& w) {
            return w.size() > 19 && w.compare(w.size() - 19, 19, ": Link disconnected") == 0;
        });
    }));
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_EQ(0, owner.pumps);
    EXPECT_FALSE(s->is_done());

    gate.open();
    ASSERT_TRUE(f.run_until([&] { return owner.pumps == 1; }));
    ASSERT_EQ(2u, owner.reports.size());
    for (auto const& r : owner.reports) {
        EXPECT_EQ(qm::KP_UNEXPECTED_ERROR, r.report.error());
        EXPECT_TRUE(r.report.boot());
    }
    EXPECT_TRUE(s->is_done());
}

// Stopped, the scanner reports nothing more and submits nothing more,
// whether it was still listing or a result was waiting.
TEST_F(BootScanner, AStoppedScannerReportsNothingMore)
{
    kelpra_process_t engine;
    request.add_boot_dev_path(dir.write("a", "a"));
    request.add_boot_dev_path(dir.write("b", "b"));

    owner_t listing;
    {
        worker_gate_t gate(worker());
        auto s = make_scanner(engine.socket_path(), listing);
        s->stop();
        gate.open();
        // The predicate never holds, so this just runs the loop for a while and gives a late list
        // the chance to be acted on.
        f.run_until([] { return false; }, 200);
        EXPECT_FALSE(s->is_done());
    }

    owner_t waiting;
    auto s = make_scanner(engine.socket_path(), waiting);
    // This debug line marks device a as scanned but not yet reported, the moment at which a result
    // is waiting.
    std::string const waits = "px_disk_post_scan: \"" + dir.path() + "/a\"";
    ASSERT_TRUE(f.run_until([&] { return capture.log().has(NB_LOG_DEBUG, waits); }));
    s->stop();
    f.run_until([] { return false; }, 800);

    EXPECT_TRUE(listing.reports.empty());
    EXPECT_TRUE(waiting.reports.empty());
    EXPECT_EQ(0, listing.pumps + waiting.pumps);
    // Only device a of the second scanner was sent; the first scanner sent nothing, and b never
    // followed.
    EXPECT_EQ(1u, engine.journal().size());
}
