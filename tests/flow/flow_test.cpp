// File-event flows inside a real registry against the stand-in engine and
// cloud daemon, their client link played by a fake that keeps what it is sent.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/aurven_process.h"
#include "common/flow_fixture.h"
#include "common/kelpra_process.h"
#include "common/sanitizer.h"
#include "common/scratch_dir.h"
#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "scan/px_inode_lock.h"
#include "scan/px_quarantine_path.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// File requests the engine journalled.
std::vector<kp::ScanFileRequest> file_requests(kelpra_process_t const& engine)
{
    // Journal entries of other kinds are passed over, so a count of the result is a count of file
    // scans. The order is the journal's: the first element is the request the engine noted first.
    std::vector<kp::ScanFileRequest> out;
    for (auto const& entry : engine.journal())
        if (entry.request.has_scan_file_request())
            out.push_back(entry.request.scan_file_request());
    return out;
}

// Waits until the current second has passed, so that a file written before
// reads as unchanged at a scan in the next second.
void next_second()
{
    // Polls the whole-second clock every 20 ms, so a call takes at most about a second and returns
    // early in a new one.
    std::time_t const now = std::time(nullptr);
    while (std::time(nullptr) == now)
        std::this_thread::sleep_for(milliseconds(20));
}

px::ClientMessage message_of(px::ClientMessage::ClientMessageTag tag)
{
    // Sets the tag and nothing else; the tests add fields themselves, which lets them leave out a
    // required one.
    px::ClientMessage m;
    m.set_tag(tag);
    return m;
}

// The tests configure the fixture, start an engine, open the flow on its socket and hand events
// over, in that order. The event loop turns only while a test waits in a call such as run_until or
// wait_answers, so an answer found straight after events() was given inside that call.
class Flow : public testing::Test
{
protected:
    // `count` distinct new files f0, f1, ..., each an event asking with its
    // own number.
    std::vector<flow_event_t> new_files(int count)
    {
        // The number is also the file's content, so no two files are alike. Ask ids start at 0,
        // which is a real id; an event that wants no answer carries -1.
        std::vector<flow_event_t> list;
        for (int i = 0; i < count; ++i)
            list.push_back({dir.write("f" + std::to_string(i), std::to_string(i)), 0, i});
        return list;
    }

    // Removed after the fixture's workers, which may still write in it.
    scratch_dir_t dir{"flow"};
    flow_fixture_t t;
};

} // namespace

// --- Requests the link's state refuses -------------------------------------

TEST_F(Flow, RequestsWithMissingFieldsOrWithoutAFlowThrow)
{
    t.configure();
    // A pid that is absent and a pid of 0 are different errors: the first breaks the protocol, the
    // second is an invalid argument. The origin is filled in so that the pid alone is at fault.
    px::ClientMessage no_pid = message_of(px::ClientMessage::OPEN_FLOW);
    no_pid.set_origin(qm::APP_PELLAX);
    px::ClientMessage pid_zero = no_pid;
    pid_zero.set_pid(0);
    // Both notifications carry one entry, so they are refused for the missing flow and not for an
    // empty list, which the next test covers.
    px::ClientMessage data = message_of(px::ClientMessage::FLOW_DATA_NOTIFICATION);
    data.add_flow_path()->set_path("/x");
    px::ClientMessage options = message_of(px::ClientMessage::FLOW_OPTIONS_NOTIFICATION);
    options.add_flow_options();

    auto& cmds = t.link->cmds;
    // What is thrown is the bare error_code, not a system_error around it, so the handler has to
    // catch that type.
    try {
        cmds.open_flow(no_pid);
        ADD_FAILURE() << "OPEN_FLOW without pid accepted";
    } catch (boost::system::error_code const& ec) {
        EXPECT_EQ(qm::make_error_code(qm::EC_PROTOCOL_VIOLATION), ec);
    }
    try {
        cmds.open_flow(pid_zero);
        ADD_FAILURE() << "OPEN_FLOW with pid 0 accepted";
    } catch (boost::system::error_code const& ec) {
        EXPECT_EQ(qm::make_error_code(qm::EC_INVALID_ARGUMENT), ec);
    }
    for (auto* m : {&data, &options}) {
        try {
            if (m == &data)
                cmds.flow_data_notification(*m);
            else
                cmds.flow_options_notification(*m);
            ADD_FAILURE() << "accepted without a flow";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ("Flow has not opened yet", e.what());
        }
    }
    // Closing is refused in the same way as data and options when no flow was ever opened.
    EXPECT_THROW(cmds.close_flow_request(), std::runtime_error);
    EXPECT_FALSE(cmds.flow());
    // A refusal is the exception alone: nothing may have gone to the client and no half-made flow
    // may be left behind.
    EXPECT_TRUE(t.link->sent.empty());
}

TEST_F(Flow, AnOpenFlowRefusesASecondOpenAndEmptyLists)
{
    t.configure();
    kelpra_process_t engine;
    t.open(engine.socket_path());
    // The message is complete, with a pid other than the first flow's, so the flow already open is
    // the sole reason left to refuse it.
    px::ClientMessage open = message_of(px::ClientMessage::OPEN_FLOW);
    open.set_origin(qm::APP_PELLAX);
    open.set_pid(7);
    try {
        t.link->cmds.open_flow(open);
        ADD_FAILURE() << "second OPEN_FLOW accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("Flow has already opened", e.what());
    }
    // With a flow open the empty list itself is the error, and it comes as an error code instead
    // of the runtime_error seen without a flow.
    for (auto tag : {px::ClientMessage::FLOW_DATA_NOTIFICATION, px::ClientMessage::FLOW_OPTIONS_NOTIFICATION}) {
        px::ClientMessage empty = message_of(tag);
        try {
            if (tag == px::ClientMessage::FLOW_DATA_NOTIFICATION)
                t.link->cmds.flow_data_notification(empty);
            else
                t.link->cmds.flow_options_notification(empty);
            ADD_FAILURE() << "empty list accepted";
        } catch (boost::system::error_code const& ec) {
            EXPECT_EQ(qm::make_error_code(qm::EC_PROTOCOL_VIOLATION), ec);
        }
    }
    // Either spelling of the application name passes; 4242 is the pid the fixture opens its flow
    // with.
    EXPECT_TRUE(t.logged(NB_LOG_DEBUG, "Client 0x1 <-- OPEN_FLOW Pellax-4242") ||
                t.logged(NB_LOG_DEBUG, "Client 0x1 <-- OPEN_FLOW APP_PELLAX-4242"));
}

// --- Events answered at once -----------------------------------------------

TEST_F(Flow, EventsThatNeedNoScanAreAllowedAtOnce)
{
    t.configure();
    kelpra_process_t engine;
    t.open(engine.socket_path());
    std::string const fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    struct case_t
    {
        std::string path;
        std::string log;  // the Debug line's beginning after the flow name
    };
    // The path with the NUL is built with its length, 11 + 1 + 2 = 14; without it the string would
    // end at the NUL and be the valid "/etc/passwd". "///" passes the path check and is skipped
    // later, because the root is a directory. The missing files get as far as lstat.
    std::vector<case_t> const cases = {
        {"/var/log/", "skipped as invalid path: "},
        {"tmp/a", "skipped as invalid path: "},
        {"/a/./b", "skipped as invalid path: "},
        {"/a/../b", "skipped as invalid path: "},
        {std::string("/etc/passwd\0/x", 14), "skipped as invalid path: "},
        {"/a/..", "skipped as invalid path: "},
        {"//net", "skipped as invalid path: "}, // a root name, no root directory
        {"//net/a/./b", "skipped as invalid path: "},
        {"///", "skipped as non-regular: "},
        {fifo, "skipped as non-regular: "},
        {dir.path(), "skipped as non-regular: "},
        {dir.path() + "/missing", "lstat: "},
        {dir.path() + "//missing", "lstat: "},
        {dir.path() + "/" + px_qdir_name + "/0123abcd-0000-4000-8000-00000000abcd.d2", "skipped as quarantine path: "},
    };
    std::vector<flow_event_t> list;
    // The index is the ask id, so answer(i) belongs to cases[i].
    for (std::size_t i = 0; i < cases.size(); ++i)
        list.push_back({cases[i].path, 0, static_cast<int>(i)});
    // Asks for no answer, so the number of answers must equal the number of cases and not be one
    // higher.
    list.push_back({dir.path() + "/none", 0, -1});
    t.events(list);
    // Answered inside the call, before any turn of the loop.
    ASSERT_EQ(cases.size(), t.answered());
    std::string const name = t.flow()->name() + ": ";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ("allow", t.answer(static_cast<std::uint32_t>(i))) << cases[i].path;
        auto const lines = t.capture.log().texts(NB_LOG_DEBUG);
        std::string const wanted = name + cases[i].log;
        // The line must begin with the reason and hold the first 11 characters of the path. Eleven
        // is the length of "/etc/passwd", so the search stops before the NUL of that case; a
        // shorter path is compared whole.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](std::string const& l) {
            return l.compare(0, wanted.size(), wanted) == 0 && l.find(cases[i].path.substr(0, 11)) != std::string::npos;
        })) << cases[i].path;
    }
    // The condition never holds, so this just turns the loop for 200 ms, time enough for a second
    // answer or a stray scan request to show up.
    t.f.run_until([] { return false; }, 200);
    EXPECT_EQ(cases.size(), t.answered());
    EXPECT_TRUE(file_requests(engine).empty());
}

TEST_F(Flow, AMissingDeletedPathIsTriedAgainWithoutTheSuffix)
{
    t.configure();
    kelpra_process_t engine;
    t.open(engine.socket_path());
    // The file exists under its plain name only, so the lookup with the suffix fails and the
    // second try, without it, finds the file.
    std::string const path = dir.write("gone", "data");
    t.events({{path + " (deleted)", 0, 1}});
    ASSERT_TRUE(t.wait_answers(1));
    EXPECT_EQ("allow", t.answer(1));
    auto const requests = file_requests(engine);
    ASSERT_EQ(1u, requests.size());
    // One request, for the plain path: the failed first try must not reach the engine, and the
    // answer still goes to the id of the original event.
    EXPECT_EQ(path, requests[0].path());
    std::string const name = t.flow()->name() + ": ";
    // The log keeps the path as the event gave it, suffix included, followed by the option set
    // number in parentheses.
    EXPECT_TRUE(t.logged(NB_LOG_DEBUG, name + "retry deleted: \"" + path + " (deleted)\" (0)"));
}

// --- The engine road --------------------------------------------------------

TEST_F(Flow, CleanIsAllowedInfectedDeniedWithTheOptionSetsLimits)
{
    t.configure();
    kelpra_options_t options;
    options.delay_ms = 20;
    kelpra_process_t engine(options);
    t.open(engine.socket_path());
    std::string const clean = dir.write("clean", "nothing here");
    std::string const bad = dir.write("bad", kelpra_process_t::test_string());
    std::string const three = dir.write("three", "set three");

    // Two entries for the same set 3 that differ in the archive level, 5 and 7, to show which one
    // a single message leaves in force.
    px::FlowOptions first;
    first.set_option_set(3);
    first.set_archive_max_level(5);
    px::FlowOptions second = first;
    second.set_archive_max_level(7);
    // The entry listed first wins: the file scanned with set 3 is expected at level 5. Across
    // separate messages it is the later one that replaces the earlier.
    t.options({first, second});
    // Set 0 was not sent, so these two files are scanned with the built-in defaults, archive level
    // 0 among them.
    t.events({{clean, 0, 1}, {bad, 0, 2}});
    ASSERT_TRUE(t.wait_answers(2));
    t.events({{three, 3, 3}});
    ASSERT_TRUE(t.wait_answers(3));
    EXPECT_EQ("allow", t.answer(1));
    EXPECT_EQ("deny", t.answer(2));
    EXPECT_EQ("allow", t.answer(3));

    // The whole entries are needed here, not just the file requests, because the priority sits on
    // the enclosing request.
    auto const journal = engine.journal();
    ASSERT_EQ(3u, journal.size());
    for (auto const& entry : journal) {
        EXPECT_EQ(kp::HIGH, entry.request.priority());
        kp::ScanFileRequest const& r = entry.request.scan_file_request();
        EXPECT_EQ(30000u, r.scan_timeout_ms());
        EXPECT_TRUE(r.heuristic_analysis());
        // The engine is asked to look, not to cure; what happens to a threat is carried by the
        // operation handed to the threats side.
        EXPECT_FALSE(r.cure());
        EXPECT_EQ(r.path() == three ? 5u : 0u, r.archive_max_level()) << r.path();
    }
    // The threat went to the threats side, once, as a report (no actions).
    ASSERT_EQ(1u, t.link->handed.size());
    auto const& handed = t.link->handed[0];
    EXPECT_EQ(qm::THREAT_OP_REPORT, handed.op);
    EXPECT_EQ(bad, handed.report.object());
    EXPECT_EQ(qm::APP_PELLAX, handed.origin);
    EXPECT_EQ(4242, handed.pid);
    // The handover names the file by inode as well as by path. lstat reads the entry itself and
    // does not follow a link.
    struct stat st;
    ASSERT_EQ(0, ::lstat(bad.c_str(), &st));
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), handed.st_ino);
}

TEST_F(Flow, AtMostThirtyTwoRequestsAreOutAndPendingDuplicatesMerge)
{
    t.configure();
    kelpra_options_t options;
    // Long enough for the first requests to be still out when the duplicates are handed over; with
    // quick answers these could come from the cache and nothing would merge.
    options.delay_ms = 200;
    kelpra_process_t engine(options);
    t.open(engine.socket_path());
    std::vector<flow_event_t> const list = new_files(40);
    t.events(list);
    // The same path and set again while pending: merged.
    t.events({{list[0].path, 0, 100}, {list[0].path, 0, -1}});
    std::size_t most = 0;
    // Samples the number of requests out each time the condition is tried, to catch the peak. The
    // goal of 41 is the 40 files plus id 100; the event with -1 adds none.
    ASSERT_TRUE(t.f.run_until([&] {
        most = std::max(most, t.flow()->scanning_count());
        return t.answered() >= 41;
    }));
    // Equality checks both sides: the limit is not passed, and it is reached, so the flow does not
    // send fewer than it may.
    EXPECT_EQ(32u, most);
    // 42 events made 40 requests, as the two duplicates joined the file already pending.
    EXPECT_EQ(40u, file_requests(engine).size());
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ("allow", t.answer(static_cast<std::uint32_t>(i)));
    EXPECT_EQ("allow", t.answer(100));
    // Both ids of the merged file in one answer.
    auto const both = std::count_if(t.link->sent.begin(), t.link->sent.end(), [](px::ServerMessage const& m) {
        // The ids of a merged file keep the order in which they came, 0 before 100.
        return m.allow_size() == 2 && m.allow(0) == 0 && m.allow(1) == 100;
    });
    EXPECT_EQ(1, both);
}

// A result frees its slot and the next ready file goes out at once, from
// within the result itself, before the result is settled: the engine's next
// request does not wait for that work or whatever else the event loop has
// queued.
TEST_F(Flow, AResultRefillsItsSlotBeforeItIsSettled)
{
    t.configure();
    kelpra_options_t options;
    // The test's files only: the link's probe of what the engine reaches is
    // answered at once.
    options.rules = "delay " + dir.path() + "/* 30000\n";
    // The rule holds back the engine's own answers for the test's files, so the results the flow
    // settles here are those passed to on_scan_report by hand.
    kelpra_process_t engine(options);
    t.open(engine.socket_path());
    std::vector<flow_event_t> const list = new_files(40);
    t.events(list);
    // The loop runs until the requests are written, not only made.
    ASSERT_TRUE(t.f.run_until([&] { return engine.journal().size() == 32; }));
    // Which file went out first is read from the journal and not assumed to be f0. Its serial is
    // needed to fake the result, its path to find the ask id.
    auto const requests = engine.journal();
    ASSERT_FALSE(requests.empty());
    kp::ClientMessage const& first = requests.front().request;
    auto const answered = std::find_if(list.begin(), list.end(), [&](flow_event_t const& e) {
        return e.path == first.scan_file_request().path();
    });
    ASSERT_NE(list.end(), answered);

    // A report without a virus is a clean verdict, so the answer expected at the end is allow.
    qm::ScanReport clean;
    clean.set_object(answered->path);
    auto const ask = static_cast<std::uint32_t>(answered->ask_id);
    // The engine sending one result twice frees one slot, not two.
    t.flow()->on_scan_report(first.serial(), clean);
    // This serial is no longer out, so the repeat must change nothing. Were it to free another
    // slot, a 34th request would go out, which the last check of the test waits for.
    t.flow()->on_scan_report(first.serial(), clean);
    EXPECT_EQ(32u, t.flow()->scanning_count()) << "the freed slot was not filled again at once";
    // The loop has not turned since the result came, so the slot was filled inside the call while
    // the answer is left for a later turn.
    EXPECT_EQ("", t.answer(ask)) << "the result was settled before its slot was filled again";
    ASSERT_TRUE(t.wait_answers(1));
    EXPECT_EQ("allow", t.answer(ask));
    // One file is done, 32 are out and 7 still wait; settling the result must not send yet
    // another.
    EXPECT_EQ(32u, t.flow()->scanning_count());
    ASSERT_EQ(33u, engine.wait_journal(33).size());
    // Waits up to half a second for a 34th request and expects the wait to end without it.
    EXPECT_EQ(33u, engine.wait_journal(34, std::chrono::milliseconds(500)).size())
        << "one result refilled its slot twice";
}

TEST_F(Flow, KnownFilesAreAnsweredFromTheCacheAndChangedOnesWaitForTheRescanDelay)
{
    kelpra_process_t engine;
    t.configure();
    t.open(engine.socket_path());
    // Both counters run on through the two rounds, because the engine's journal and the list of
    // answers are not emptied in between.
    std::uint32_t ask = 0;
    std::size_t requests = 0;
    // Below one second the interval never delays.
    for (std::uint32_t const interval : {999u, 3000u}) {
        // Configured again with the flow already open: the new interval has to reach the running
        // flow.
        t.configure(interval);
        std::string const path = dir.write("F" + std::to_string(interval), "first");
        // Without this wait the scan could fall in the same second as the write, and the second
        // event could not count on the cache.
        next_second();
        t.events({{path, 0, static_cast<int>(++ask)}});
        ASSERT_TRUE(t.wait_answers(ask));
        // No wait follows, so the answer has to be there when events() returns, and the request
        // count below may grow by one, for the first scan alone.
        t.events({{path, 0, static_cast<int>(++ask)}});
        EXPECT_EQ("allow", t.answer(ask)) << "not answered from the cache at once";
        EXPECT_EQ(++requests, file_requests(engine).size());

        // Changed within the interval: the answer waits the seconds left.
        { std::ofstream(path) << "second"; }
        // The inner block has closed the stream by now, so the new content is in the file before
        // the event goes out.
        auto const sent = clock_type::now();
        t.events({{path, 0, static_cast<int>(++ask)}});
        ASSERT_TRUE(t.wait_answers(ask, 10000));
        auto const waited = clock_type::now() - sent;
        EXPECT_EQ(++requests, file_requests(engine).size());
        auto const lines = t.capture.log().texts(NB_LOG_DEBUG);
        std::string const prefix = t.flow()->name() + ": delayed for ";
        auto const delayed = std::find_if(lines.begin(), lines.end(), [&](std::string const& l) {
            return l.compare(0, prefix.size(), prefix) == 0 && l.find(path) != std::string::npos;
        });
        // The round with 999 ends here: no delay is logged and the answer comes in less time than
        // the interval itself.
        if (interval < 1000) {
            EXPECT_EQ(lines.end(), delayed) << "delayed below one second";
            EXPECT_LT(waited, milliseconds(900));
            continue;
        }
        ASSERT_NE(lines.end(), delayed);
        // stoi stops at the "s" after the number. How many seconds are left depends on when the
        // change came, so anything from 1 to 3 is right for an interval of 3000.
        int const seconds = std::stoi(delayed->substr(prefix.size()));
        EXPECT_GE(seconds, 1);
        EXPECT_LE(seconds, 3);
        EXPECT_EQ(prefix + std::to_string(seconds) + "s: \"" + path + "\" (0)", *delayed);
        // Whole seconds are coarse, so the real wait may be up to 1100 ms shorter than the logged
        // one: a delay of 3s has to take at least 1900 ms.
        EXPECT_GE(waited, std::chrono::seconds(seconds) - milliseconds(1100));
    }
}

TEST_F(Flow, AFileOfABusyInodeWaitsForItsRelease)
{
    t.configure();
    kelpra_process_t engine;
    t.open(engine.socket_path());
    std::string const path = dir.write("busy", "data");
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    // The test plays another holder of the lock. The key is device and inode, not the path, so the
    // flow meets the same lock when it looks at the file.
    ASSERT_TRUE(t.f.inventory->inode_locks->lock(st.st_dev, st.st_ino));
    t.events({{path, 0, 1}});
    // Turns the loop for 200 ms with the lock held: the file must stay pending, neither answered
    // nor given up.
    t.f.run_until([] { return false; }, 200);
    EXPECT_EQ(0u, t.answered());
    EXPECT_EQ(1u, t.flow()->lock_pending_count());
    // The release is what sets the waiting file going; no new event is sent for it.
    t.f.inventory->inode_locks->unlock(st.st_dev, st.st_ino);
    ASSERT_TRUE(t.wait_answers(1));
    EXPECT_EQ(1u, file_requests(engine).size());
    // The inode has to be free again after the answer, or a later scan of this file would wait
    // without end.
    EXPECT_FALSE(t.f.inventory->inode_locks->is_locked(st.st_dev, st.st_ino));
}

TEST_F(Flow, AMonitorCannotMakeTheFlowHoldUnboundedEvents)
{
    // Each pending file holds its descriptor, so the flow's bound is more
    // files than a process may usually hold open, and the limit is raised
    // for it where it can be. The sanitizer runtime needs free descriptors
    // for its own checks: a process at its limit makes it report in error.
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    // The 4096 on top of the bound are for descriptors the process needs besides those of the
    // pending files.
    rlim_t const room = px_flow_t::pending_limit + 4096;
    rlimit const wanted{room, std::max(limit.rlim_max, room)};
    // Asks for a higher hard limit too where the present one is too low. That takes privilege, so
    // the call may fail, and then the soft limit goes up to the hard one as the best left.
    if (limit.rlim_cur < room && ::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#if defined(PX_UNDER_ASAN)
    // Read again because the calls above may not have reached the wanted room; what counts is the
    // limit now in force.
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur < room)
        GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors for its checks, and the descriptor limit "
                        "cannot be raised above the flow's bound here";
#endif
    t.configure();
    kelpra_options_t options;
    // Keeps the first scans out while the events are counted, so no file is finished and makes
    // room.
    options.delay_ms = 10000;
    kelpra_process_t engine(options);
    t.open(engine.socket_path());
    std::string const path = dir.write("same", "x");
    // Handed over last to first: id 64 makes the file, 63 ids merge into
    // it, id 0 finds no room.
    std::vector<flow_event_t> same;
    // The bound is inclusive, so there is one event more than a file can hold: with room for 64
    // ids, 65 events leave exactly one over.
    for (int i = 0; i <= static_cast<int>(px_flow_t::merge_limit); ++i)
        same.push_back({path, 0, i});
    t.events(same);
    EXPECT_EQ(1u, t.answered());
    EXPECT_EQ("allow", t.answer(0));

    // Every option set is a file of its own.
    std::vector<flow_event_t> sets = {{path, 999999, 1000}};
    // The file from above counts as one, and these limit - 1 sets fill the rest. The list is
    // handed over last to first, so the entry for set 999999, put in front, comes last and finds
    // the flow full.
    for (std::uint32_t set = 1; set < px_flow_t::pending_limit; ++set)
        sets.push_back({path, set, -1});
    t.events(sets);
    EXPECT_EQ(px_flow_t::pending_limit, t.flow()->pending_count());
    // The two answers are the id that did not fit into the merged file and the event that did not
    // fit into the flow. Both are allowed at once and not held.
    EXPECT_EQ(2u, t.answered());
    EXPECT_EQ("allow", t.answer(1000));
    EXPECT_TRUE(t.logged(NB_LOG_WARNING, t.flow()->name() + ": too many pending events, allowed without a scan from: \"" +
                                             path + "\" (999999)"));
}

// --- Losing the engine, closing, the dump -----------------------------------

TEST_F(Flow, AVerdictTakenJustBeforeTheEngineIsLostStillStands)
{
    t.configure();
    kelpra_options_t options;
    // The test's files only: the link's probe of what the engine reaches is
    // answered at once.
    options.rules = "delay " + dir.path() + "/* 30000\n";
    kelpra_process_t engine(options);
    t.open(engine.socket_path());
    std::string const path = dir.write("infected", "infected");
    t.events({{path, 0, 1}});
    // The request has to be out before the verdict can be faked, since the verdict is matched by
    // the request's serial.
    ASSERT_TRUE(t.f.run_until([&] { return engine.journal().size() == 1; }));
    auto const requests = engine.journal();
    ASSERT_EQ(1u, requests.size());

    // The verdict and the link's end come in one read: the verdict is not
    // yet settled when the link fails.
    qm::ScanReport infected;
    infected.set_object(path);
    qm::Virus* virus = infected.add_virus();
    virus->set_type(qm::KP_KNOWN_VIRUS);
    virus->set_name("EICAR-Test-File");
    t.flow()->on_scan_report(requests.front().request.serial(), infected);
    // Follows the verdict with no turn of the loop between them, which is the order a single read
    // would give.
    t.flow()->on_link_error(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT));
    ASSERT_TRUE(t.f.run_until([&] { return t.count(px::ServerMessage::FLOW_ALARM) == 1; }));
    EXPECT_EQ("deny", t.answer(1));
    // The denial goes out first and the alarm last. Had the loss won over the verdict, the
    // infected file would have been allowed like any other pending one.
    EXPECT_EQ("FLOW_ALARM", t.tags().back());
}

TEST_F(Flow, ALostEngineAllowsEveryPendingEventThenRaisesTheAlarm)
{
    t.configure();
    kelpra_options_t options;
    // The engine drops the link when asked for the file "drop". The delay below keeps "slow"
    // without a verdict until then, so two pending events are caught by the loss.
    options.rules = "close */drop\n";
    options.delay_ms = 300;
    kelpra_process_t engine(options);
    t.open(engine.socket_path());
    std::string const slow = dir.write("slow", "slow");
    std::string const drop = dir.write("drop", "drop");
    t.events({{slow, 0, 1}});
    // Makes sure the engine has the slow file before the one that ends the link is sent.
    t.f.run_until([&] { return file_requests(engine).size() == 1; });
    t.events({{drop, 0, 2}});
    ASSERT_TRUE(t.f.run_until([&] { return t.count(px::ServerMessage::FLOW_ALARM) == 1; }));
    EXPECT_EQ("allow", t.answer(1));
    EXPECT_EQ("allow", t.answer(2));
    std::vector<std::string> const tags = t.tags();
    EXPECT_EQ("FLOW_ALARM", tags.back()) << "answers come before the alarm";
    px::ServerMessage const& alarm = t.link->sent.back();
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, alarm.error().code());
    EXPECT_EQ("Link disconnected", alarm.error().what());
    // Giving up a pending file must release its inode too; a lock left behind would block later
    // scans of the file.
    struct stat st;
    ASSERT_EQ(0, ::lstat(slow.c_str(), &st));
    EXPECT_FALSE(t.f.inventory->inode_locks->is_locked(st.st_dev, st.st_ino));

    // Closed: a close request gets no answer; a new OPEN_FLOW a new flow.
    std::string const old_name = t.flow()->name();
    // The flow object is still there after the alarm, so this close is taken without the exception
    // that a link without a flow gives.
    t.link->cmds.close_flow_request();
    t.f.run_until([] { return false; }, 100);
    EXPECT_EQ(0u, t.count(px::ServerMessage::CLOSE_FLOW_RESPONSE));
    t.open(engine.socket_path());
    EXPECT_NE(old_name, t.flow()->name());
    // Still the two answers from before: the new flow takes over nothing from the old one.
    EXPECT_EQ(2u, t.answered());
}

TEST_F(Flow, CloseIsAnsweredOnlyAfterThePendingFilesAnswer)
{
    t.configure();
    kelpra_options_t options;
    options.delay_ms = 200;
    kelpra_process_t engine(options);
    t.open(engine.socket_path());
    // Nothing pending: at once.
    t.link->cmds.close_flow_request();
    ASSERT_EQ(1u, t.count(px::ServerMessage::CLOSE_FLOW_RESPONSE));
    EXPECT_FALSE(t.flow());

    t.open(engine.socket_path());
    // An infected file with the engine's delay of 200 ms, so the close request below arrives while
    // its scan is still running.
    t.events({{dir.write("a", kelpra_process_t::test_string()), 0, 1}});
    // Makes the fake link keep the threat in hand until handled() is called. It must be set before
    // the verdict comes in.
    t.link->report_handled = false;
    t.link->cmds.close_flow_request();
    ASSERT_TRUE(t.wait_answers(1));
    t.f.run_until([] { return false; }, 100);
    // The one response counted is that of the first close. The file is answered, but its threat is
    // not yet dealt with, and that holds the second close back.
    EXPECT_EQ(1u, t.count(px::ServerMessage::CLOSE_FLOW_RESPONSE)) << "closed with a threat in hand";
    t.link->handled(t.link->handed.at(0).report.object());
    EXPECT_EQ(2u, t.count(px::ServerMessage::CLOSE_FLOW_RESPONSE));
    std::vector<std::string> const tags = t.tags();
    // The close response is the last message, so the one before it must be the file's answer;
    // nothing may come in between.
    EXPECT_EQ("FLOW_ANSWER", tags[tags.size() - 2]);
}

TEST_F(Flow, ASecondThreatOnAPathInHandIsRetriedOnceHandled)
{
    t.configure();
    kelpra_process_t engine;
    t.open(engine.socket_path());
    std::string const bad = dir.write("bad", kelpra_process_t::test_string());
    // Puts the write into an earlier second than the scan, so that the verdict can be used from
    // the cache for the second event.
    next_second();
    t.link->report_handled = false;
    t.events({{bad, 0, 1}});
    ASSERT_TRUE(t.wait_answers(1));
    px::FlowOptions quarantine;
    quarantine.set_option_set(5);
    // Set 5 quarantines where the defaults report, so the operation tells the second handover from
    // the first.
    quarantine.mutable_actions()->set_on_known_virus(qm::FILE_ACTION_QUARANTINE);
    t.options({quarantine});
    // A different option set on the same path. The verdict is known, so the denial needs no loop
    // turn, but the threats side still holds the path and the second handover has to wait.
    t.events({{bad, 5, 2}});
    EXPECT_EQ("deny", t.answer(2)) << "the cached threat is denied at once";
    EXPECT_EQ(1u, t.link->handed.size()) << "handed over again while in hand";
    // Being told that the path is handled starts the retry inside this call, which is why the
    // second handover is checked without waiting.
    t.link->handled(bad);
    ASSERT_EQ(2u, t.link->handed.size());
    EXPECT_EQ(qm::THREAT_OP_QUARANTINE, t.link->handed[1].op);
    EXPECT_TRUE(t.logged(NB_LOG_DEBUG, t.flow()->name() + ": retry: \"" + bad + "\" (5)"));
    // Ids 1 and 2 have their answers; the retry serves the new actions and must not answer anybody
    // again.
    EXPECT_EQ(2u, t.answered()) << "the retry has no ask id";
}

TEST_F(Flow, TheInfoSignalDumpsSixLines)
{
    t.configure();
    kelpra_process_t engine;
    t.open(engine.socket_path());
    t.f.inventory->info_signal();
    std::string const name = t.flow()->name() + ": ";
    // The lines are compared as a whole list, so the test also fails if anything else logs at the
    // notice level while the flow is opened and dumped.
    std::vector<std::string> const expected = {
        name + "file database size      = 0",    name + "input queue size        = 0 (0)",
        name + "asking queue size       = 0 (0)", name + "delayed queue size      = 0 (0)",
        name + "lock pending size       = 0 (0)", name + "scanning size           = 0",
    };
    EXPECT_EQ(expected, t.capture.log().texts(NB_LOG_NOTICE));
}

// --- The engine socket ------------------------------------------------------

TEST_F(Flow, AnEngineThatCannotBeHadRaisesTheAlarmAndTheDaemonGoesOn)
{
    t.configure();
    struct case_t
    {
        std::string what;
        std::string path;  // empty: the lookup answers an error
        int code;
        std::string text;
    };
    // The last path has 121 characters, more than a Unix socket address holds, so it fails before
    // any connection is tried. Its text is taken from strerror to match the system's wording.
    std::vector<case_t> const cases = {
        {"no engine", "", qm::EC_NO_KELPRA, "Kelpra is not available"},
        {"nothing listens", dir.path() + "/none.sock", qm::EC_UNEXPECTED_ERROR,
         "the scanning engine cannot be connected to: No such file or directory"},
        {"a path too long for a socket", "/" + std::string(120, 'p'), qm::EC_UNEXPECTED_ERROR,
         std::string("the scanning engine cannot be connected to: ") + std::strerror(ENAMETOOLONG)},
    };
    for (auto const& c : cases) {
        // Each round starts with an empty list, so sent[0] is the alarm of this round and ask id 1
        // can be used again.
        t.link->sent.clear();
        px::ClientMessage open = message_of(px::ClientMessage::OPEN_FLOW);
        open.set_origin(qm::APP_PELLAX);
        open.set_pid(1);
        // From the second round on this also shows that a flow closed by its alarm does not stand
        // in the way of a new OPEN_FLOW, unlike an open one.
        t.link->cmds.open_flow(open);
        auto answer = px_morvad_message(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
        if (c.path.empty())
            answer.mutable_error()->set_code(qm::EC_NO_KELPRA);
        else
            answer.set_socket_path(c.path);
        t.answer_engine_lookup(answer);
        ASSERT_EQ(1u, t.link->sent.size()) << c.what;
        EXPECT_EQ(px::ServerMessage::FLOW_ALARM, t.link->sent[0].tag()) << c.what;
        EXPECT_EQ(c.code, t.link->sent[0].error().code()) << c.what;
        EXPECT_EQ(c.text, t.link->sent[0].error().what()) << c.what;
        EXPECT_FALSE(t.flow()->is_open());
        // Events of a flow closed by its alarm are allowed without a scan.
        t.events({{"/x", 0, 1}});
        EXPECT_EQ("allow", t.answer(1)) << c.what;
        EXPECT_EQ(1u, t.answered()) << c.what;
    }
}

// --- The cloud --------------------------------------------------------------

TEST_F(Flow, ACloudVirusDeniesAtOnceAndTheEngineAddsNothing)
{
    // The second argument turns the cloud on, and the test then has to answer the lookup of the
    // cloud's socket as well.
    t.configure(0, true);
    kelpra_options_t options;
    // Holds the engine's verdict back so that the cloud's comes first.
    options.delay_ms = 600;
    kelpra_process_t engine(options);
    aurven_process_t cloud("* virus KP_KNOWN_VIRUS Cloud.Known\n");
    t.open(engine.socket_path());
    // The engine finds nothing in this content, so a denial can come from the cloud alone.
    std::string const path = dir.write("x", "harmless to the engine");
    t.events({{path, 0, 1}});
    // Answered after the event was handed over, so the file is already in the flow when the
    // cloud's socket becomes known.
    t.answer_cloud_lookup(cloud.socket_path());
    ASSERT_TRUE(t.wait_answers(1));
    EXPECT_EQ("deny", t.answer(1));
    ASSERT_EQ(1u, t.link->handed.size());
    EXPECT_TRUE(t.link->handed[0].report.cloud());
    // Twenty bytes is a raw SHA-1 digest; as hex text it would be 40 characters.
    EXPECT_EQ(20u, t.link->handed[0].hashes.sha1.size());
    // The engine's clean answer comes later and answers nothing.
    ASSERT_TRUE(t.f.run_until([&] { return t.flow()->scanning_count() == 0; }));
    // The engine's result has just come in; this leaves time for a wrong second answer to appear
    // before the counts are checked.
    t.f.run_until([] { return false; }, 100);
    EXPECT_EQ("deny", t.answer(1));
    EXPECT_EQ(1u, t.count(px::ServerMessage::FLOW_ANSWER));
    EXPECT_EQ(1u, t.link->handed.size());
}

TEST_F(Flow, AnEngineThreatWaitsForASilentCloudAboutTwoSeconds)
{
    t.configure(0, true);
    kelpra_process_t engine;
    // This cloud gives no verdict, so the flow can only stop waiting by its own time limit.
    aurven_process_t cloud("* silent\n");
    t.open(engine.socket_path());
    std::string const path = dir.write("x", kelpra_process_t::test_string());
    auto const sent = clock_type::now();
    t.events({{path, 0, 1}});
    t.answer_cloud_lookup(cloud.socket_path());
    ASSERT_TRUE(t.wait_answers(1, 10000));
    auto const waited = clock_type::now() - sent;
    EXPECT_EQ("deny", t.answer(1));
    // The lower bound leaves 100 ms for coarse timers; the upper one is wide for slow machines but
    // still shows that the wait ends.
    EXPECT_GE(waited, milliseconds(1900));
    EXPECT_LT(waited, milliseconds(6000));
    // Shows that the engine's verdict was there and the cloud was the thing waited for, so the
    // time measured is not the engine's own.
    EXPECT_TRUE(t.logged(NB_LOG_DEBUG, t.flow()->name() + ": threat detected: wait cloud answer for \"" + path +
                                           "\" (0)"));
}

// --- The user's access ------------------------------------------------------

TEST(FlowAccess, AUserLearnsVerdictsOnlyOfFilesTheUserMayRead)
{
    // Builds its own fixture, because here the client is user 65534 and not the default one of the
    // class above.
    flow_fixture_t t(65534);
    t.configure();
    kelpra_process_t engine;
    t.open(engine.socket_path());
    scratch_dir_t dir("flow-access");
    // Others must be able to enter the directory, or the readable file would be out of the user's
    // reach too and the test would prove nothing.
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    std::string const readable = dir.write("readable", "r");
    ASSERT_EQ(0, ::chmod(readable.c_str(), 0644));
    std::string const secret = dir.write("secret", kelpra_process_t::test_string());
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    // The file inside gets mode 0644, but its directory lets only the owner in. The check
    // therefore has to cover the whole way to the file and not just the file's own mode.
    ASSERT_EQ(0, ::mkdir((dir.path() + "/closed").c_str(), 0700));
    std::string const hidden = dir.write("closed/open", kelpra_process_t::test_string());
    ASSERT_EQ(0, ::chmod(hidden.c_str(), 0644));
    t.events({{readable, 0, 1}, {secret, 0, 2}, {hidden, 0, 3}});
    ASSERT_TRUE(t.wait_answers(3));
    // Both files hold the test string, yet they are allowed: a denial would tell the user what is
    // in a file the user may not read.
    EXPECT_EQ("allow", t.answer(2));
    EXPECT_EQ("allow", t.answer(3));
    EXPECT_EQ("allow", t.answer(1));
    auto const requests = file_requests(engine);
    // The two refused files do not even reach the engine, so access is settled before a request is
    // made, and no threat is handed over for them.
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(readable, requests[0].path());
    EXPECT_TRUE(t.link->handed.empty());
}
