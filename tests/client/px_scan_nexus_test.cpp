// Scan-information subscriptions over a real task registry in the test
// process: tasks without file work are started (the test plays the
// configuration daemon), reports are emitted on the registry's signals, and
// a recording delegate stands in for the client link.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/px_client_scan.h"
#include "client/px_scan_nexus.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "core/px_inventory.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_task.h"

namespace {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

// Keeps what a subscription hands to its delegate: records in infos in the order sent, and threat
// registrations as "<task> <object>" in registered.
class recorder_t : public px_scan_nexus_t::delegate
{
public:
    void scan_info_notification(px::ScanInfo const& info) override { infos.push_back(info); }
    std::int64_t register_task_threat(std::uint32_t task_id, qm::ScanReport const& report, std::uint64_t,
                                      std::uint64_t) override
    {
        registered.push_back(std::to_string(task_id) + " " + report.object());
        // Returns the current value and then counts down, so the first threat gets -1, which a
        // test looks for in the report sent.
        return next_threat_id--;
    }

    // "<id> <state>" of every record sent, in order.
    std::vector<std::string> states() const
    {
        // Indexed by the number of the state, so the names have to stay in the order of the enum's
        // values.
        static char const* const names[] = {"?", "PENDING", "RUNNING", "FINISHING", "FINISHED"};
        std::vector<std::string> out;
        for (auto const& i : infos)
            out.push_back(std::to_string(i.task_id()) + " " + names[i.state()]);
        return out;
    }
    // Sums the reports over all records, whichever of them carried the reports.
    std::size_t reports() const
    {
        std::size_t n = 0;
        for (auto const& i : infos)
            n += static_cast<std::size_t>(i.report_size());
        return n;
    }

    std::vector<px::ScanInfo> infos;
    std::vector<std::string> registered;
    std::int64_t next_threat_id = -1;
};

// Without a virus the report names just an object; a test that wants an error report sets the
// error on the result itself.
qm::ScanReport report_of(std::string const& object, bool virus = false)
{
    qm::ScanReport r;
    r.set_object(object);
    if (virus) {
        qm::Virus* v = r.add_virus();
        v->set_type(qm::KP_KNOWN_VIRUS);
        v->set_name("Test.Virus");
    }
    return r;
}

// The three flags choose which kinds of report the subscriber receives. An interval of 0 asks for
// no progress, and the records then come without it.
px::ScanInfoOptions options(unsigned int interval_ms, bool clean, bool errors, bool threats)
{
    px::ScanInfoOptions o;
    o.set_progress_interval_ms(interval_ms);
    o.set_report_clean(clean);
    o.set_report_errors(errors);
    o.set_report_threats(threats);
    return o;
}

// Drives tasks by hand through their states: enqueue leaves a task PENDING, start makes it
// RUNNING, answer_kp takes it to FINISHING, and finish on the registry ends it. The order matters,
// as answer_kp waits for the request that start brings about.
class ScanNexus : public testing::Test
{
protected:
    ScanNexus()
    {
        qm::PellaxConfig config = px_captured_config(qm::LOG_LEVEL_WARNING);
        config.set_kp_queue_size(8);
        f.configure(config);
    }

    px_scan_t& scan() { return *f.inventory->scan; }

    // A task without file work, for `uid`, left PENDING.
    std::uint32_t enqueue(std::uint32_t uid = 1000, std::string const& comment = std::string())
    {
        px::ScanRequest request;
        request.set_origin(qm::APP_MORVAD);
        request.set_origin_pid(321);
        if (!comment.empty())
            request.set_comment(comment);
        return scan().new_task(request, uid);
    }
    // Runs the start jobs: the tasks turn RUNNING and ask for the engine.
    void start() { f.run(); }
    // Answers one engine lookup: a task without file work turns FINISHING.
    void answer_kp()
    {
        // Turns the loop until the peer has received something, then checks that it is the engine
        // request. The socket path in the reply need not exist, since the task has no files to
        // scan.
        ASSERT_TRUE(f.run_until([&] { return !f.peer.quiet(1); }));
        ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
        In m = px_morvad_message(In::GET_KP_RESPONSE);
        m.set_socket_path("/nonexistent/engine");
        f.deliver(m);
    }
    // The nexus gets a plain pointer to the recorder, so tests declare the recorder before the
    // returned pointer and it is destroyed after it. The default uid 0 sees the tasks of every
    // user.
    std::shared_ptr<px_scan_nexus_t> subscribe(recorder_t& r, px::ScanInfoOptions const& o, std::uint32_t uid = 0)
    {
        return px_scan_nexus_t::create(*f.inventory, &r, uid, o);
    }
    // Stops as soon as n records are there, without noticing later ones. Tests that need an exact
    // number turn the loop a little longer and count again.
    bool wait_records(recorder_t const& r, std::size_t n, int timeout_ms = 10000)
    {
        return f.run_until([&] { return r.infos.size() >= n; }, timeout_ms);
    }
    // Turns the loop for `ms` whatever happens.
    void idle(int ms)
    {
        // The timeout is a second longer than the period, so the clock condition ends the wait and
        // not the timeout.
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        f.run_until([&] { return std::chrono::steady_clock::now() >= until; }, ms + 1000);
    }

    registry_fixture_t f;
};

} // namespace

// Takes snapshots with no tasks, then with one RUNNING and one PENDING task, with and without a
// progress interval.
TEST_F(ScanNexus, SnapshotHoldsEveryTaskInAscendingOrderWithWhatItsStateCallsFor)
{
    recorder_t r;
    google::protobuf::RepeatedPtrField<px::ScanInfo> none;
    subscribe(r, options(0, true, true, true))->fill_all_tasks(none);
    EXPECT_EQ(0, none.size());

    std::uint32_t const a = enqueue(1000, "nightly");
    // Run between the two enqueues, so a has started while the start job of b has not yet run.
    start();
    std::uint32_t const b = enqueue(1000);
    // The subscribers switch all reports off, which must not keep tasks out of the snapshot.
    for (unsigned int interval : {0u, 500u}) {
        SCOPED_TRACE(interval);
        recorder_t rr;
        google::protobuf::RepeatedPtrField<px::ScanInfo> all;
        subscribe(rr, options(interval, false, false, false))->fill_all_tasks(all);
        ASSERT_EQ(2, all.size());
        EXPECT_EQ(a, all[0].task_id());
        EXPECT_EQ(px::SCAN_STATE_RUNNING, all[0].state());
        EXPECT_EQ("nightly", all[0].details().comment());
        EXPECT_EQ(1000u, all[0].details().origin_uid());
        // Progress needs both a RUNNING task and an interval: a has it with 500 and not with 0,
        // while b, still PENDING, has it in neither pass.
        EXPECT_EQ(interval != 0, all[0].has_progress());
        EXPECT_EQ(b, all[1].task_id());
        EXPECT_EQ(px::SCAN_STATE_PENDING, all[1].state());
        EXPECT_TRUE(all[1].has_details());
        EXPECT_FALSE(all[1].has_progress());
        EXPECT_FALSE(all[1].has_result());
        // The snapshot is written into the caller's field and nothing goes through the delegate,
        // so a task does not appear twice.
        EXPECT_TRUE(rr.infos.empty());
    }
}

// Two subscribers follow the same task, one without reports and one with all three kinds, and must
// see the same four states.
TEST_F(ScanNexus, EachLifeCycleStepGoesOutAtOnceAndReportsOnlyWhenAsked)
{
    recorder_t quiet, all;
    auto q = subscribe(quiet, options(0, false, false, false));
    auto a = subscribe(all, options(0, true, true, true));
    std::uint32_t const id = enqueue();
    start();
    std::vector<std::string> const early = {std::to_string(id) + " PENDING", std::to_string(id) + " RUNNING"};
    EXPECT_EQ(early, quiet.states());
    EXPECT_TRUE(quiet.infos[0].has_details());
    // Details come with the PENDING record and again with FINISHED, and are left out of RUNNING.
    EXPECT_FALSE(quiet.infos[1].has_details());

    qm::ScanReport error = report_of("/d/broken");
    error.set_error(qm::KP_READ_ERROR);
    // The three reports are gathered rather than sent at once; the FINISHING record brought about
    // by answer_kp then takes them along.
    scan().emit_clean_report(id, report_of("/d/clean"));
    scan().emit_error_report(id, error);
    scan().emit_threat_report(id, report_of("/d/eicar", true), 1, 2);
    answer_kp();
    scan().finish(id);

    std::vector<std::string> const states = {
        std::to_string(id) + " PENDING", std::to_string(id) + " RUNNING", std::to_string(id) + " FINISHING",
        std::to_string(id) + " FINISHED"};
    EXPECT_EQ(states, quiet.states());
    EXPECT_EQ(0u, quiet.reports());
    EXPECT_TRUE(quiet.registered.empty());
    EXPECT_EQ(states, all.states());
    // Index 2 is the FINISHING record, after PENDING and RUNNING. Its reports keep the order of
    // emission: clean, error, threat.
    ASSERT_EQ(3, all.infos[2].report_size());
    EXPECT_EQ("/d/clean", all.infos[2].report(0).scanreport().object());
    EXPECT_FALSE(all.infos[2].report(0).has_threat_id());
    EXPECT_FALSE(all.infos[2].report(1).has_threat_id());
    // The id comes from the recorder's registration. The clean and the error report were not
    // registered and so carry none.
    EXPECT_EQ(-1, all.infos[2].report(2).threat_id());
    EXPECT_EQ(std::vector<std::string>{std::to_string(id) + " /d/eicar"}, all.registered);
    px::ScanInfo const& finished = all.infos[3];
    // FINISHING has already taken the reports, and a report is sent once, so nothing is left for
    // FINISHED.
    EXPECT_EQ(0, finished.report_size());
    EXPECT_TRUE(finished.has_details());
    EXPECT_EQ(qm::EC_OK, finished.result().final_status());
    EXPECT_FALSE(finished.has_progress());
}

// With no progress interval the first report starts a short delay, and what comes in meanwhile is
// sent as one batch.
TEST_F(ScanNexus, ReportsOfAQuietPeriodGoOutTogetherAfterTheBatchDelay)
{
    recorder_t r;
    auto n = subscribe(r, options(0, true, false, true));
    std::uint32_t const one = enqueue();
    std::uint32_t const two = enqueue();
    start();
    // Drops the PENDING and RUNNING records of both tasks, so the indexes below count flushed
    // records only.
    r.infos.clear();
    for (int i = 0; i < 50; ++i)
        scan().emit_clean_report(one, report_of("/d/f" + std::to_string(i)));
    // Emitting merely gathers; a record can go out only once the loop turns.
    EXPECT_TRUE(r.infos.empty());
    ASSERT_TRUE(wait_records(r, 2));
    // The wait above ends with the second record, so this extra turn is what would bring a surplus
    // third one to light.
    idle(50);
    // One record per RUNNING task, the one without news included.
    ASSERT_EQ(2u, r.infos.size());
    EXPECT_EQ(50, r.infos[0].report_size());
    EXPECT_EQ(one, r.infos[0].task_id());
    EXPECT_EQ(two, r.infos[1].task_id());
    EXPECT_EQ(0, r.infos[1].report_size());
    EXPECT_FALSE(r.infos[0].has_progress());

    // The batch was sent: nothing is sent twice, and nothing more without news.
    idle(100);
    EXPECT_EQ(2u, r.infos.size());
}

// Each report belongs to the next record of its task: one emitted while RUNNING leaves with
// FINISHING, one emitted after that leaves with FINISHED.
TEST_F(ScanNexus, FinishingTakesTheGatheredReportsAndFinishedThoseThatCameAfter)
{
    recorder_t r;
    auto n = subscribe(r, options(0, true, false, false));
    std::uint32_t const id = enqueue();
    start();
    scan().emit_clean_report(id, report_of("/d/before"));
    answer_kp();
    scan().emit_clean_report(id, report_of("/d/after"));
    idle(50);  // FINISHING records are not flushed
    scan().finish(id);
    // Exactly PENDING, RUNNING, FINISHING and FINISHED. A flush during the idle turn would have
    // made a fifth record.
    ASSERT_EQ(4u, r.infos.size());
    ASSERT_EQ(1, r.infos[2].report_size());
    EXPECT_EQ("/d/before", r.infos[2].report(0).scanreport().object());
    ASSERT_EQ(1, r.infos[3].report_size());
    EXPECT_EQ("/d/after", r.infos[3].report(0).scanreport().object());
}

// The subscriber missed the FINISHING step, so the late report has no record to travel with until
// the task ends.
TEST_F(ScanNexus, TaskFinishingBeforeTheSubscriptionSendsItsLateReportsWithFinished)
{
    std::uint32_t const id = enqueue();
    start();
    answer_kp();
    recorder_t r;
    auto n = subscribe(r, options(0, true, false, false));
    scan().emit_clean_report(id, report_of("/d/late"));
    idle(50);
    // Nothing is sent on subscribing, and a report for a FINISHING task does not start a flush.
    EXPECT_TRUE(r.infos.empty());
    scan().finish(id);
    ASSERT_EQ(1u, r.infos.size());
    EXPECT_EQ(px::SCAN_STATE_FINISHED, r.infos[0].state());
    EXPECT_EQ(1, r.infos[0].report_size());
}

// A long interval makes it visible which kind of report waits for the regular flush and which
// brings it forward.
TEST_F(ScanNexus, ProgressIntervalPacesFlushesAndAThreatShortensTheWait)
{
    recorder_t r;
    // 1500 ms is long against the idle turn of 200 ms below, so a clean report sent early would be
    // caught.
    auto n = subscribe(r, options(1500, true, false, true));
    std::uint32_t const id = enqueue();
    start();
    r.infos.clear();
    scan().emit_clean_report(id, report_of("/d/clean"));
    idle(200);
    EXPECT_TRUE(r.infos.empty()) << "a clean report waits for the progress flush";

    auto const before = std::chrono::steady_clock::now();
    scan().emit_threat_report(id, report_of("/d/bad", true), 1, 2);
    ASSERT_TRUE(wait_records(r, 1));
    // About 200 ms of the 1500 have passed, so the regular flush is some 1300 ms away. A record in
    // less than 1000 ms must be due to the threat.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    // The clean report that was waiting leaves together with the threat instead of staying for the
    // next flush.
    ASSERT_EQ(2, r.infos[0].report_size());
    EXPECT_TRUE(r.infos[0].has_progress());

    // Then the interval again: a record with progress and no report.
    ASSERT_TRUE(wait_records(r, 2));
    EXPECT_EQ(0, r.infos[1].report_size());
    EXPECT_TRUE(r.infos[1].has_progress());

    answer_kp();
    scan().finish(id);
    // The early flush, the interval flush, FINISHING and FINISHED. By FINISHING the progress
    // already says that the traversal is done.
    ASSERT_EQ(4u, r.infos.size());
    EXPECT_TRUE(r.infos[2].progress().traverse_done());
    EXPECT_TRUE(r.infos[3].has_progress());
    EXPECT_TRUE(r.infos[3].has_result());
}

// The clean report has armed the short batch delay. A threat that follows must join that flush,
// neither pushing it back nor adding a second one.
TEST_F(ScanNexus, AThreatDoesNotPostponeAFlushThatIsDueSooner)
{
    recorder_t r;
    auto n = subscribe(r, options(0, true, false, true));
    std::uint32_t const id = enqueue();
    start();
    r.infos.clear();
    scan().emit_clean_report(id, report_of("/d/clean"));
    scan().emit_threat_report(id, report_of("/d/bad", true), 1, 2);
    ASSERT_TRUE(wait_records(r, 1));
    // Gives a second flush time to appear; both reports have to be in the one record.
    idle(50);
    ASSERT_EQ(1u, r.infos.size());
    EXPECT_EQ(2, r.infos[0].report_size());
}

// The registry keeps the minimum over the subscribers' intervals and has to follow when they come
// and go.
TEST_F(ScanNexus, TheSmallestProgressIntervalOfTheSubscribersReachesTheEngineRequests)
{
    recorder_t a, b, c;
    EXPECT_EQ(0u, scan().min_interval());
    // An interval of 0 means no progress wanted and is left out of the minimum; otherwise it would
    // win over 500 and 200.
    auto none = subscribe(a, options(0, false, false, false));
    EXPECT_EQ(0u, scan().min_interval());
    auto slow = subscribe(b, options(500, false, false, false));
    auto fast = subscribe(c, options(200, false, false, false));
    EXPECT_EQ(200u, scan().min_interval());
    // Taking away the 200 leaves 500 as the smallest. Once that is gone too the result is 0 again,
    // although the subscriber without progress is still there.
    fast->detach();
    EXPECT_EQ(500u, scan().min_interval());
    slow->detach();
    EXPECT_EQ(0u, scan().min_interval());
}

// Detaches while a flush is pending and then takes the task through the rest of its life.
TEST_F(ScanNexus, AfterDetachNothingReachesTheDelegateEvenFromAnArmedFlush)
{
    recorder_t r;
    auto n = subscribe(r, options(0, true, true, true));
    // Watches the nexus without keeping it alive, to find out at the end whether something else
    // still holds it.
    std::weak_ptr<px_scan_nexus_t> watch = n;
    std::uint32_t const id = enqueue();
    start();
    scan().emit_clean_report(id, report_of("/d/clean"));
    // The clean report has armed a flush but not yet been sent, so this counts the records for
    // PENDING and RUNNING.
    std::size_t const seen = r.infos.size();
    n->detach();
    n.reset();
    scan().emit_threat_report(id, report_of("/d/bad", true), 1, 2);
    answer_kp();
    scan().finish(id);
    idle(50);
    EXPECT_EQ(seen, r.infos.size());
    EXPECT_TRUE(r.registered.empty());
    // After the loop has turned past the armed flush, no handler may hold on to the nexus any
    // more.
    EXPECT_TRUE(watch.expired());
}

// One user never sees another user's scans; uid 0 sees them all.
TEST_F(ScanNexus, ASubscriberSeesOnlyTheTasksOfItsUidUnlessItIsRoot)
{
    recorder_t root, user, other;
    auto nr = subscribe(root, options(0, true, true, true), 0);
    auto nu = subscribe(user, options(0, true, true, true), 1000);
    auto no = subscribe(other, options(0, true, true, true), 2000);
    std::uint32_t const mine = enqueue(1000);
    std::uint32_t const roots = enqueue(0);
    start();
    scan().emit_threat_report(mine, report_of("/home/u/bad", true), 1, 2);
    scan().emit_threat_report(roots, report_of("/root/bad", true), 1, 3);
    // Three records for the user's one task: PENDING, RUNNING and the flush with the threat. Root
    // sees two tasks and so waits for six.
    ASSERT_TRUE(wait_records(user, 3));
    ASSERT_TRUE(wait_records(root, 6));

    google::protobuf::RepeatedPtrField<px::ScanInfo> snap_user, snap_root, snap_other;
    // These subscriptions are temporaries that live for the one statement; they show that a
    // snapshot is filtered by uid in the same way as the records.
    subscribe(user, options(0, false, false, false), 1000)->fill_all_tasks(snap_user);
    subscribe(root, options(0, false, false, false), 0)->fill_all_tasks(snap_root);
    subscribe(other, options(0, false, false, false), 2000)->fill_all_tasks(snap_other);
    ASSERT_EQ(1, snap_user.size());
    EXPECT_EQ(mine, snap_user[0].task_id());
    EXPECT_EQ(2, snap_root.size());
    EXPECT_EQ(0, snap_other.size());

    auto const ids = [](recorder_t const& r) {
        std::vector<unsigned int> out;
        for (auto const& i : r.infos)
            out.push_back(i.task_id());
        return out;
    };
    auto const u = ids(user);
    // all_of also holds for an empty list, but the wait for three records above makes sure there
    // is something to check.
    EXPECT_TRUE(std::all_of(u.begin(), u.end(), [&](unsigned int id) { return id == mine; }));
    EXPECT_EQ(std::vector<std::string>{std::to_string(mine) + " /home/u/bad"}, user.registered);
    EXPECT_EQ(2u, root.registered.size());
    // The stranger to both tasks gets not even their states, and no threat is registered on its
    // behalf.
    EXPECT_TRUE(other.infos.empty());
    EXPECT_TRUE(other.registered.empty());
}

// What the client link does: the starter's threats are marked in its scan
// bookkeeping as they are registered.
class starter_t : public recorder_t
{
public:
    // Holds a reference to the bookkeeping, which must therefore outlive the starter; the test
    // declares it first.
    explicit starter_t(px_client_scan_t& scans) : scans_(scans) {}
    std::int64_t register_task_threat(std::uint32_t task_id, qm::ScanReport const& report, std::uint64_t st_dev,
                                      std::uint64_t st_ino) override
    {
        // Marks the task before the threat id is returned, then leaves the recording and the
        // numbering to the base class.
        scans_.threat_registered(task_id);
        return recorder_t::register_task_threat(task_id, report, st_dev, st_ino);
    }

private:
    px_client_scan_t& scans_;
};

// A task stays in FINISHING while its starter, subscribed when it was enqueued, has a threat open.
// The loop tries both ways of ending the hold and the case in which none arises.
TEST_F(ScanNexus, AnUnhandledThreatHoldsTheSubscribedStartersTaskInFinishing)
{
    // handled settles the threat, unsubscribed gives up the subscription with the threat still
    // open, and never_held subscribes only after the task was enqueued.
    enum release_t { handled, unsubscribed, never_held };
    for (release_t const how : {handled, unsubscribed, never_held}) {
        SCOPED_TRACE(how);
        px_client_scan_t scans(*f.inventory);
        starter_t starter(scans);
        recorder_t watcher;
        auto mine = subscribe(starter, options(0, false, false, true), 1000);
        auto other = subscribe(watcher, options(0, false, false, true), 0);
        // Whether the task will be held is settled at task_enqueued, so this has to come before it
        // in the first two cases and after it in the third.
        if (how != never_held)
            scans.set_subscribed(true);
        std::uint32_t const id = enqueue(1000);
        scans.task_enqueued(id);
        if (how == never_held)
            scans.set_subscribed(true);
        start();
        scan().emit_threat_report(id, report_of("/d/bad", true), 1, 2);
        answer_kp();
        idle(50);
        auto const last = [](recorder_t const& r) { return r.states().back(); };
        if (how == never_held) {
            EXPECT_EQ(std::to_string(id) + " FINISHED", last(watcher));
            // This task has finished by itself, so there is no hold left to end.
            continue;
        }
        EXPECT_EQ(std::to_string(id) + " FINISHING", last(watcher));
        // The watcher's own registration does not hold the starter's task.
        EXPECT_EQ(1u, watcher.registered.size());
        if (how == handled) {
            // The one registered threat is settled, which leaves the task without a reason to
            // wait.
            scans.task_threat_handled(id);
        } else {
            // What a link does on unsubscribing: the nexus stops sending, and the bookkeeping lets
            // go of tasks whose threats can no longer be reported.
            mine->detach();
            scans.set_subscribed(false);
        }
        // The state is looked at after the loop has run the jobs that the release has left to do.
        f.run();
        EXPECT_EQ(std::to_string(id) + " FINISHED", last(watcher));
        EXPECT_EQ(qm::EC_OK, watcher.infos.back().result().final_status());
    }
}

// Splits one snapshot of seven tasks under several body limits and puts the parts together again.
TEST_F(ScanNexus, ASnapshotTooLargeForOneBodyGoesInSeveralEachWithinIt)
{
    std::vector<std::uint32_t> ids;
    // A comment of 1000 characters makes up most of a record, and the tasks differ only in its
    // letter and their ids, so the size of one record stands for all seven.
    for (int i = 0; i < 7; ++i)
        ids.push_back(enqueue(1000, std::string(1000, char('a' + i))));
    recorder_t r;
    auto nexus = subscribe(r, options(0, false, false, false));
    google::protobuf::RepeatedPtrField<px::ScanInfo> all;
    nexus->fill_all_tasks(all);
    std::size_t const record = all[0].ByteSizeLong();

    struct case_t
    {
        char const* name;
        std::uint64_t max_body;
        std::size_t messages;
    };
    // In the body a record costs three bytes more, one for the field and two for its length, and
    // the message tag takes another two. 3 * (record + 3) + 2 thus holds exactly three records,
    // and seven go out as 3, 3 and 1. record + 5 holds exactly one.
    case_t const cases[] = {
        {"everything fits", 1u << 20, 1},
        {"three records a body", 3 * (record + 3) + 2, 3},
        {"one record a body", record + 5, 7},
        {"a record larger than any body goes alone", record / 2, 7},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled anew for each case, because splitting moves the records out and leaves the field
        // empty.
        google::protobuf::RepeatedPtrField<px::ScanInfo> records;
        nexus->fill_all_tasks(records);
        auto const parts = px_scan_nexus_t::split_snapshot(records, c.max_body);
        EXPECT_EQ(0, records.size());
        ASSERT_EQ(c.messages, parts.size());
        std::vector<std::uint32_t> got;
        for (auto const& part : parts) {
            EXPECT_EQ(px::ServerMessage::SCAN_INFO_NOTIFICATION, part.tag());
            // A lone record may exceed the limit, as it cannot be divided; bodies with several
            // records must keep within it.
            if (part.info_size() > 1) {
                EXPECT_LE(part.ByteSizeLong(), c.max_body);
            }
            for (auto const& info : part.info())
                got.push_back(info.task_id());
        }
        // Across the parts no task is lost, repeated or out of order.
        EXPECT_EQ(ids, got);
    }
    google::protobuf::RepeatedPtrField<px::ScanInfo> none;
    EXPECT_TRUE(px_scan_nexus_t::split_snapshot(none, 1u << 20).empty()) << "no records, nothing to send";
}
