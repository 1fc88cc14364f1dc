// Scan tasks in the registry, in the test process: the test plays the
// configuration daemon (engine socket lookups) beside the stand-in engine,
// and records every signal of the registry.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/kelpra_process.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "common/sanitizer.h"
#include "common/scratch_dir.h"
#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_task.h"

namespace {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

// Turns the registry's signals into lines such as "started 1" or "clean 1 /path", kept in order of
// arrival, so that a test can compare a whole sequence. Posted work runs while a test drives the
// loop through f, which lets a test look at a task before its start job has run.
class ScanTask : public testing::Test
{
protected:
    ScanTask()
    {
        px_scan_t& scan = *f.inventory->scan;
        auto const id_event = [this](char const* name) {
            return [this, name](unsigned int id) { events.push_back(std::string(name) + " " + std::to_string(id)); };
        };
        auto const report_event = [this](char const* name) {
            return [this, name](unsigned int id, qm::ScanReport const& r) {
                events.push_back(std::string(name) + " " + std::to_string(id) + " " + r.object());
            };
        };
        connections.emplace_back(scan.connect_enqueued(id_event("enqueued")));
        connections.emplace_back(scan.connect_started(id_event("started")));
        connections.emplace_back(scan.connect_clean_report(report_event("clean")));
        connections.emplace_back(scan.connect_error_report(report_event("error")));
        connections.emplace_back(scan.connect_threat_report(
            [this](unsigned int id, qm::ScanReport const& r, unsigned long dev, unsigned long ino) {
                events.push_back("threat " + std::to_string(id) + " " + r.object());
                threat_inodes.emplace_back(dev, ino);
            }));
        connections.emplace_back(scan.connect_finishing(id_event("finishing")));
        // The result is read inside the handler because the task can still be looked up here; once
        // finish or interrupt has returned, its id is gone from the registry.
        connections.emplace_back(scan.connect_finished([this](unsigned int id) {
            events.push_back("finished " + std::to_string(id));
            px::ScanResult result;
            f.inventory->scan->get_task(id).fill_result(result);
            final_status[id] = result.final_status();
            final_reason[id] = result.final_reason();
        }));
        request.set_origin(qm::APP_MORVAD);
        request.set_origin_pid(321);
        // Tasks run for uid 1000, who walks only what others may read.
        ::chmod(dir.path().c_str(), 0755);
    }

    void configure(std::uint32_t queue_size = 4)
    {
        qm::PellaxConfig config = px_captured_config();
        config.set_debug_scan(true);
        config.set_kp_queue_size(queue_size);
        f.configure(config);
    }

    // Waits for the task's engine lookup and answers it.
    void answer_kp(std::string const& path, int error = -1)
    {
        // An ASSERT that fails here leaves only this helper; the calling test goes on to its own
        // checks.
        ASSERT_TRUE(f.run_until([&] { return !f.peer.quiet(1); }));
        ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
        // The default of -1 means an answer with a socket path. Any code from 0 up is sent as the
        // error instead, and the path is then not used.
        In m = px_morvad_message(In::GET_KP_RESPONSE);
        if (error >= 0)
            m.mutable_error()->set_code(static_cast<qm::ErrorCode>(error));
        else
            m.set_socket_path(path);
        f.deliver(m);
    }

    std::size_t count(std::string const& prefix) const
    {
        // Callers end the prefix with a blank where another id could follow: "clean 1 " does not
        // count the lines of task 11.
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](std::string const& e) {
            return e.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    bool has(std::string const& event) const
    {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    std::vector<std::string> tree(std::string const& stem, int count)
    {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back(dir.write(stem + std::to_string(i), "file " + std::to_string(i)));
        return out;
    }

    bool has_log(int level, std::string const& text) { return capture.log().has(level, text); }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    scratch_dir_t dir{"scan-task"};
    px::ScanRequest request;
    // The slots capture this. Declared after f, the connections are cut before the registry is
    // destroyed, so its teardown cannot call into a fixture that is already partly gone.
    std::vector<boost::signals2::scoped_connection> connections;
    std::vector<std::string> events;
    std::vector<std::pair<unsigned long, unsigned long>> threat_inodes;
    std::map<unsigned int, int> final_status;
    std::map<unsigned int, std::string> final_reason;
};

} // namespace

TEST_F(ScanTask, ATaskWalksScansFinishesAndLeavesTheRegistry)
{
    kelpra_options_t options;
    options.delay_ms = 10;
    kelpra_process_t engine(options);
    configure();
    auto const files = tree("f", 20);
    // The one file among the 21 that the engine is to report as a threat.
    std::string const bad = dir.write("bad", kelpra_process_t::test_string());
    request.add_included_path(dir.path());
    px_scan_t& scan = *f.inventory->scan;

    std::uint32_t const id = scan.new_task(request, 1000);
    EXPECT_EQ(1u, id);
    EXPECT_TRUE(events.empty()) << "enqueued comes from the posted start job";
    EXPECT_EQ(px::SCAN_STATE_PENDING, scan.get_task(id).state());
    EXPECT_EQ(1000u, scan.task_uid(id));
    answer_kp(engine.socket_path());
    ASSERT_TRUE(f.run_until([&] { return has("finishing 1"); }));
    EXPECT_EQ("enqueued 1", events.at(0));
    EXPECT_EQ("started 1", events.at(1));
    EXPECT_EQ(20u, count("clean 1 "));
    EXPECT_TRUE(has("threat 1 " + bad));
    struct stat st;
    ASSERT_EQ(0, ::lstat(bad.c_str(), &st));
    // The signal carries the device and inode beside the report, so they are compared with what
    // lstat gives for the file itself.
    EXPECT_EQ((std::vector<std::pair<unsigned long, unsigned long>>{{st.st_dev, st.st_ino}}), threat_inodes);
    EXPECT_EQ("finishing 1", events.back());
    EXPECT_EQ(px::SCAN_STATE_FINISHING, scan.get_task(id).state());

    px::ScanProgress progress;
    scan.get_task(id).fill_progress(progress);
    EXPECT_TRUE(progress.traverse_done());
    // The 20 clean files and the bad one. Both counters must agree once the task is finishing.
    EXPECT_EQ(21u, progress.files_to_scan());
    EXPECT_EQ(21u, progress.files_scanned());
    px::ScanDetails details;
    scan.get_task(id).fill_details(details);
    EXPECT_EQ(qm::APP_MORVAD, details.origin());
    EXPECT_EQ(321u, details.origin_pid());
    EXPECT_EQ(1000u, details.origin_uid());
    // The request had no comment, so the field stays unset rather than becoming an empty string.
    EXPECT_FALSE(details.has_comment());

    // A condition that never holds turns run_until into a wait with the loop running, so a finish
    // posted by the task itself would show up here.
    f.run_until([] { return false; }, 100);
    EXPECT_EQ("finishing 1", events.back()) << "a task never finishes by itself";
    // The finished signal comes from within this call; the loop is not run before the next check.
    scan.finish(id);
    EXPECT_EQ("finished 1", events.back());
    EXPECT_EQ(0, final_status[1]);
    EXPECT_TRUE(scan.task_ids().empty());
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #1: Finished, files scanned 21"));
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #1: Scan started by Morvad:321, uid=1000"));
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #1: Included: \"" + dir.path() + "\""));
    EXPECT_EQ(2u, scan.new_task(request, 1000)) << "ids are never reused";
}

TEST_F(ScanTask, TheRequestIsLoggedAndPathsWithoutRootAreDropped)
{
    kelpra_process_t engine;
    configure();
    // Holds a quote, a backslash and a newline to check the escaping in the log line below.
    request.set_comment("say \"hi\" \\ bye\n");
    request.set_scan_processes(false);
    request.set_follow_symlinks(true);
    request.add_included_path("relative/dir");
    request.add_excluded_path("*.tmp");
    request.add_boot_dev_path("*");
    request.add_boot_dev_path("sda");
    request.set_max_size_to_scan(4096);
    px_scan_t& scan = *f.inventory->scan;
    // The loop is not run before the checks that follow, so logging the request and dropping the
    // paths must both happen inside new_task.
    std::uint32_t const id = scan.new_task(request, 0);

    // Quote and backslash get a backslash before them and the newline becomes \x0a, so a comment
    // cannot break the log line in two.
    EXPECT_TRUE(has_log(NB_LOG_INFO,
                        "Scan #1: Scan started by Morvad:321, uid=0, comment=\"say \\\"hi\\\" \\\\ bye\\x0a\", +symlinks"));
    // The included list is logged as requested, with the path that is then dropped.
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #1: Included: \"relative/dir\""));
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #1: Excluded: \"*.tmp\""));
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #1: Bootable: \"*\", \"sda\""));
    EXPECT_TRUE(has_log(NB_LOG_DEBUG, "Scan #1: max_size_to_scan = 4096"));
    // Neither the fixture nor this test sets this field, so the value logged is its default.
    EXPECT_TRUE(has_log(NB_LOG_DEBUG, "Scan #1: heuristic_analysis = 1"));
    EXPECT_TRUE(has_log(NB_LOG_WARNING, "Scan #1: Ignore not absolute path: \"relative/dir\""));
    EXPECT_TRUE(has_log(NB_LOG_WARNING, "Scan #1: Ignore not absolute path: \"sda\""));
    px_scan_task_t const& task = scan.get_task(id);
    // What the task keeps: the relative directory and "sda" are gone. A "*" stays in the boot
    // devices, and exclusions are masks, which need no leading slash.
    EXPECT_EQ(0, task.request().included_path_size());
    ASSERT_EQ(1, task.request().boot_dev_path_size());
    EXPECT_EQ("*", task.request().boot_dev_path(0));
    EXPECT_EQ(1, task.request().excluded_path_size());

    // No file work: FINISHING right after the engine answer.
    answer_kp(engine.socket_path());
    // Even a task without files waits for the engine lookup before it can finish.
    ASSERT_TRUE(f.run_until([&] { return has("finishing 1"); }));
    EXPECT_EQ((std::vector<std::string>{"enqueued 1", "started 1", "finishing 1"}), events);
    px::ScanDetails details;
    scan.get_task(id).fill_details(details);
    // The client gets the comment as it was sent; the escaping is for the log only.
    EXPECT_EQ("say \"hi\" \\ bye\n", details.comment());
    scan.finish(id);
    EXPECT_EQ(0, final_status[1]);
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #1: Finished, files scanned 0"));
}

TEST_F(ScanTask, AnEngineThatCannotBeHadInterruptsTheTaskOnly)
{
    struct case_t
    {
        char const* name;
        std::string path;
        int lookup_error;
        int final_status;
        std::string warning;
        char const* reason;
        // What the client is told beside the status.
        char const* final_reason;
    };
    scratch_dir_t other{"scan-task"};
    // 5 + 103 = 108 characters. On Linux sun_path holds 108 bytes, so there is no room left for
    // the terminating null.
    std::string const too_long = "/tmp/" + std::string(103, 'k');
    // In the first case the log gives the text of the error code while the client is told the
    // fuller cause. In the other two cases both get the same text, and the status is
    // EC_UNEXPECTED_ERROR.
    std::vector<case_t> const cases = {
        {"no engine socket", "", qm::EC_NO_KELPRA, qm::EC_NO_KELPRA,
         "Cannot get scan engine: Kelpra is not available", "Kelpra is not available",
         "the configuration daemon names no engine socket"},
        {"nobody listening", other.path() + "/none.sock", -1, qm::EC_UNEXPECTED_ERROR,
         "Cannot connect to scan engine: connect: ",
         "the scanning engine cannot be connected to: No such file or directory",
         "the scanning engine cannot be connected to: No such file or directory"},
        {"path too long", too_long, -1, qm::EC_UNEXPECTED_ERROR, "Cannot connect to scan engine: ",
         "the scanning engine cannot be connected to: File name too long",
         "the scanning engine cannot be connected to: File name too long"},
    };
    configure();
    request.add_included_path(dir.path());
    tree("x", 2);
    px_scan_t& scan = *f.inventory->scan;
    // The cases run one after another in the same registry, so the ids go on counting and each
    // expected line is built from the current one. Every task asks for the engine anew, which is
    // why answer_kp is needed each time.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        std::uint32_t const id = scan.new_task(request, 1000);
        std::string const n = std::to_string(id);
        answer_kp(c.path, c.lookup_error);
        ASSERT_TRUE(f.run_until([&] { return has("finished " + n); }));
        // The whole sequence: there are files in the tree, yet no report and no finishing signal
        // comes before the end.
        EXPECT_EQ((std::vector<std::string>{"enqueued " + n, "started " + n, "finished " + n}), events);
        EXPECT_EQ(c.final_status, final_status[id]);
        EXPECT_EQ(c.final_reason, final_reason[id]);
        EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #" + n + ": Interrupted, reason=" + c.reason));
        bool warned = false;
        // Only the beginning is compared, so a case may leave out the system's error text after
        // "connect: ". The log still holds the warnings of earlier cases, and the task number in
        // the prefix keeps them apart.
        for (auto const& w : capture.log().texts(NB_LOG_WARNING))
            warned = warned || w.compare(0, ("Scan #" + n + ": " + c.warning).size(), "Scan #" + n + ": " + c.warning) == 0;
        EXPECT_TRUE(warned) << c.warning;
        EXPECT_TRUE(scan.task_ids().empty());
    }
}

TEST_F(ScanTask, ALostEngineLinkInterruptsTheTaskAndItsIdIsGoneAfter)
{
    kelpra_options_t options;
    options.rules = "close */f3\n";
    options.delay_ms = 50;
    kelpra_process_t engine(options);
    configure(1);
    tree("f", 6);
    request.add_included_path(dir.path());
    px_scan_t& scan = *f.inventory->scan;
    std::uint32_t const id = scan.new_task(request, 1000);
    answer_kp(engine.socket_path());
    ASSERT_TRUE(f.run_until([&] { return has("finished 1"); }));
    // An interrupted task goes straight to finished, without the finishing state in which a
    // completed one waits for finish.
    EXPECT_FALSE(has("finishing 1"));
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, final_status[1]);
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #1: Interrupted, reason=Link disconnected"));
    // Caught by hand rather than with EXPECT_THROW because the error code inside the exception is
    // checked as well. The task ended by itself, so its id is already unknown.
    try {
        scan.interrupt(id, qm::EC_INTERRUPTED_BY_USER);
        FAIL() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), e.code());
    }
}

TEST_F(ScanTask, AnInterruptEndsATaskInAnyStateOnce)
{
    kelpra_options_t options;
    // Long enough for the second task to be interrupted while its three answers are still due.
    options.delay_ms = 300;
    kelpra_process_t engine(options);
    configure();
    tree("f", 3);
    request.add_included_path(dir.path());
    px_scan_t& scan = *f.inventory->scan;

    // PENDING: the start job finds the task gone and emits nothing.
    std::uint32_t const pending = scan.new_task(request, 1000);
    scan.interrupt(pending, qm::EC_LINK_DISCONNECTED);
    // The finished signal has come before the loop ran at all. The run below then lets the start
    // job that is still posted execute, and the count must stay at 1.
    EXPECT_EQ((std::vector<std::string>{"finished 1"}), events);
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, final_status[1]);
    f.run();
    EXPECT_EQ(1u, events.size());

    // RUNNING with engine requests outstanding: their inodes are given back.
    events.clear();
    std::uint32_t const running = scan.new_task(request, 1000);
    answer_kp(engine.socket_path());
    // All three files are with the engine at this point. The queue size of 4 set by configure()
    // leaves room for them together.
    ASSERT_TRUE(f.run_until([&] { return engine.journal().size() == 3; }));
    std::shared_ptr<px_scan_task_t> held;
    scan.interrupt(running, qm::EC_INTERRUPTED_BY_USER);
    EXPECT_EQ("finished 2", events.back());
    EXPECT_EQ(qm::EC_INTERRUPTED_BY_USER, final_status[2]);
    EXPECT_TRUE(has_log(NB_LOG_INFO, "Scan #2: Interrupted, reason=Interrupted by user"));
    // Longer than the engine's delay of 300 ms, so late answers would arrive within this wait.
    f.run_until([] { return false; }, 500);
    EXPECT_EQ(0u, count("clean 2")) << "no answer reaches an interrupted task";
    struct stat st;
    std::string const first = dir.path() + "/f0";
    ASSERT_EQ(0, ::lstat(first.c_str(), &st));
    // The answer for f0 was never taken by the task, so the interrupt itself has to release the
    // inode.
    EXPECT_FALSE(f.inventory->inode_locks->is_locked(st.st_dev, st.st_ino));
}

TEST_F(ScanTask, TaskIdsAreListedAscending)
{
    configure();
    // Dropped as not absolute, so the tasks have no files. The loop is never run here, so they
    // stay pending in the registry.
    request.add_included_path("relative");
    px_scan_t& scan = *f.inventory->scan;
    for (int i = 0; i < 3; ++i)
        scan.new_task(request, 0);
    scan.interrupt(2, qm::EC_INTERRUPTED_BY_USER);
    EXPECT_EQ((std::vector<unsigned int>{1, 3}), scan.task_ids());
}

// A root the walk cannot open (no descriptor free) is not a scan that found
// nothing: the task reports it as an error and finishes with a failure.
TEST_F(ScanTask, ADirectoryThatCouldNotBeWalkedFailsTheTask)
{
#if defined(PX_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors for its checks";
#endif
    kelpra_process_t engine;
    configure();
    tree("f", 3);
    request.add_included_path(dir.path());
    px_scan_t& scan = *f.inventory->scan;
    std::vector<int> taken;
    // Duplicates descriptor 0 until none is left, so that opendir fails with EMFILE. The engine,
    // the configuration and the files are set up before this because they need descriptors
    // themselves.
    for (int fd; (fd = ::dup(0)) != -1;)
        taken.push_back(fd);
    std::uint32_t const id = scan.new_task(request, 0);
    bool const walked = f.run_until([&] {
        return has_log(NB_LOG_DEBUG, "Scan #1: Path producer finished, files to scan 0");
    });
    // Given back before the ASSERT, which would otherwise return with the process still out of
    // descriptors, and before the lookup is answered, since connecting to the engine needs one.
    for (int fd : taken)
        ::close(fd);
    ASSERT_TRUE(walked);
    answer_kp(engine.socket_path());
    ASSERT_TRUE(f.run_until([&] { return has("finishing 1"); }));
    EXPECT_TRUE(has("error 1 " + dir.path()));
    EXPECT_TRUE(has_log(NB_LOG_WARNING,
        "Scan #1: Traverse dir: opendir: Too many open files: \"" + dir.path() + "\""));
    // The task was not interrupted and went through the finishing state, yet its final status must
    // still show the failure.
    scan.finish(id);
    EXPECT_EQ(0u, count("clean 1 "));
    EXPECT_NE(0, final_status[1]);
}
