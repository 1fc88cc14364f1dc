// The neutraliser: which steps each operation runs, what each result records
// and logs, one operation at a time per file, and stopping.
#include "threats/px_threat_neutralizer.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "framework/nb_error.h"

namespace {

using threat_ptr_t = px_threat_neutralizer_t::threat_ptr_t;
using error_callback_t = px_threat_neutralizer_t::error_callback_t;
using report_callback_t = px_threat_neutralizer_t::report_callback_t;
using boost::system::error_code;

// Makes a code of the generic category, as a failed system call would give. The tests expect it to
// be recorded under a qm code, for example read_only_file_system as EC_READ_ONLY_FS.
error_code errc(boost::system::errc::errc_t e) { return boost::system::errc::make_error_code(e); }

// Records each call as a line; answers on a later turn of the event loop with
// the results set beforehand, or keeps the answers in `held` while `hold` is
// set.
struct scripted_delegate_t : px_threat_neutralizer_t::delegate_t
{
    void async_delete(threat_ptr_t const& t, std::uint32_t uid, error_callback_t cb) override
    {
        calls.push_back("delete " + t->current_path() + " " + std::to_string(uid));
        // The result is copied into the answer when the step is asked for. Changing delete_result
        // afterwards does not alter an answer already posted or held; the other steps work the
        // same way.
        answer([cb, ec = delete_result] { cb(ec); });
    }
    void async_cure(threat_ptr_t const& t, std::uint32_t uid, place_ptr_t const&, cure_callback_t cb) override
    {
        calls.push_back("cure " + t->current_path());
        uids.push_back(uid);
        // The refusal and the report are both handed over. A case that sets cure_refused therefore
        // also passes a report, and expects the refusal to decide.
        answer([cb, ec = cure_refused, r = cure_report] { cb(ec, r); });
    }
    void async_cure_boot(threat_ptr_t const& t, bool shell_trace, report_callback_t cb) override
    {
        calls.push_back("cure_boot " + t->current_path() + (shell_trace ? " trace" : ""));
        // A boot cure has no error code of its own: its callback takes the report alone, so a
        // failure has to be read from there.
        answer([cb, r = cure_report] { cb(r); });
    }
    void async_quarantine(threat_ptr_t const& t, std::uint32_t uid, error_callback_t cb) override
    {
        calls.push_back("quarantine " + t->current_path());
        uids.push_back(uid);
        answer([cb, ec = quarantine_result] { cb(ec); });
    }
    void async_eliminate(threat_ptr_t const& t, std::uint32_t uid, error_callback_t cb) override
    {
        calls.push_back("eliminate " + t->current_path());
        eliminated_as.push_back(uid);
        answer([cb, ec = eliminate_result] { cb(ec); });
    }
    void async_check_ignore(threat_ptr_t const& t, std::uint32_t uid, qm::Application origin,
                            error_callback_t cb) override
    {
        // The line holds path, uid and the origin as a number, so a request through ask() gives
        // "check_ignore /f 1000 200".
        calls.push_back("check_ignore " + t->current_path() + " " + std::to_string(uid) + " " +
                        std::to_string(origin));
        answer([cb, ec = ignore_result] { cb(ec); });
    }

    void answer(std::function<void()> f)
    {
        // Neither branch runs the callback inside the call that asked for the step. A posted
        // answer needs a turn of the loop, a held one needs release(), and the loop alone never
        // delivers what is in `held`.
        if (hold)
            held.push_back(std::move(f));
        else
            boost::asio::post(*io, std::move(f));
    }
    // Delivers the oldest held answer.
    void release()
    {
        // There must be an answer in `held`, as front() of an empty deque is undefined. It is
        // taken off before it runs because it can ask for the next step, whose own answer is then
        // appended to `held` during the call.
        auto f = std::move(held.front());
        held.pop_front();
        f();
    }

    // Not owned. It must be set before the first answer that is not held, since answer()
    // dereferences it; the fixture does so in SetUp, and tests with a delegate of their own do it
    // by hand.
    boost::asio::io_context* io = nullptr;
    std::vector<std::string> calls;
    // The requester's uid of each elimination.
    std::vector<std::uint32_t> eliminated_as;
    bool hold = false;
    std::deque<std::function<void()>> held;
    qm::ScanReport cure_report;
    // The daemon's refusal of a file cure (none: the report decides).
    boost::system::error_code cure_refused;
    // The requesters of file cures and quarantines, in call order.
    std::vector<std::uint32_t> uids;
    // A default error_code means success, so a test sets just the results it wants to fail.
    error_code delete_result;
    error_code quarantine_result;
    error_code eliminate_result;
    error_code ignore_result;
};

// Adds one virus record to the top level of the report. In a detection this makes the threat; in a
// cure's report it means that the object is still infected.
void infect(qm::ScanReport& report)
{
    auto* virus = report.add_virus();
    virus->set_type(qm::KP_KNOWN_VIRUS);
    virus->set_name("Test.File");
}

// The shape of the infected object, which make_threat() turns into an archive type or a boot flag
// in the report. A plain file has neither.
enum class kind_t { plain, archive, mail, container, boot };

// Two threats made with the same path and inode are separate records of one file, and their
// operations have to wait for each other. A test that wants another file under the same path
// passes another inode.
threat_ptr_t make_threat(std::string const& path, kind_t kind = kind_t::plain, std::uint64_t ino = 2)
{
    qm::ScanReport report;
    report.set_object(path);
    infect(report);
    if (kind == kind_t::archive || kind == kind_t::mail || kind == kind_t::container)
        report.mutable_archive()->set_type(kind == kind_t::archive ? qm::KP_ARCHIVE
                                           : kind == kind_t::mail  ? qm::KP_MAIL
                                                                   : qm::KP_CONTAINER);
    if (kind == kind_t::boot)
        report.set_boot(true);
    auto threat = std::make_shared<px_threat_t>(-1, 10, 1, ino, report);
    threat->add_event(1);  // as the engine records the detection first
    return threat;
}

// Takes its values from the qm constants, so the static_cast to qm::ThreatOp in the tests keeps
// the operation the same.
enum class op_t
{
    cure = qm::THREAT_OP_CURE,
    quarantine = qm::THREAT_OP_QUARANTINE,
    cure_or_quarantine = qm::THREAT_OP_CURE_OR_QUARANTINE,
    cure_or_delete = qm::THREAT_OP_CURE_OR_DELETE,
    delete_ = qm::THREAT_OP_DELETE,
    ignore = qm::THREAT_OP_IGNORE,
};

class ThreatNeutralizer : public testing::Test
{
protected:
    void SetUp() override { delegate.io = &io; }

    // Asks for `op` with origin APP_JUVANE, pid 77 and uid 1000; counts
    // completions in `completed`.
    void ask(op_t op, threat_ptr_t const& threat, bool shell_trace = false)
    {
        // Keeps the threats themselves and not just a count, so a test can check which operation
        // ended and in what order.
        auto done = [this](threat_ptr_t const& t) { completed.push_back(t); };
        neutralizer.run(static_cast<qm::ThreatOp>(op), threat, qm::APP_JUVANE, 77, 1000, shell_trace, done);
    }
    void run()
    {
        // Needed before each further run(), which would otherwise return at once on a stopped
        // context. With `hold` set this returns while answers still wait in `held`.
        io.restart();
        io.run();
    }
    // Event codes after the detection event.
    static std::vector<int> new_events(px_threat_t const& t)
    {
        // The codes the tests expect are 2 for a cure, 3 for a quarantine, 4 for a delete and 5
        // for an ignore. History entry 0 is the detection from make_threat(), so the results start
        // at 1.
        std::vector<int> codes;
        for (std::size_t i = 1; i < t.history.size(); ++i)
            codes.push_back(t.history[i].event);
        return codes;
    }
    // Reads the fixture's capture. A test that declares a local `log` hides that member and has to
    // read the local one directly.
    std::vector<std::string> lines(int level) { return log.log().texts(level); }

    // The neutralizer is built from the addresses of the loop and the delegate, so it is declared
    // after them and destroyed before them.
    scoped_log_capture_t log;
    boost::asio::io_context io;
    scripted_delegate_t delegate;
    px_threat_neutralizer_t neutralizer {io, &delegate};
    std::vector<threat_ptr_t> completed;
};

// Runs every operation against the kinds of object and compares the exact list of delegate calls
// and recorded events, with all steps succeeding.
TEST_F(ThreatNeutralizer, EachOperationRunsTheStepsItsObjectCallsFor)
{
    struct case_t
    {
        char const* name;
        op_t op;
        kind_t kind;
        std::vector<std::string> calls;
        std::vector<int> events;
    };
    // For cases in which the delegate must not be called at all. Their event list is empty too,
    // yet the completion still has to come.
    std::vector<std::string> const none;
    // A cure, quarantine or delete of a file stands between two eliminations, one before the first
    // step and one after the last. Archives and mails can be quarantined or deleted, without
    // eliminations, but not cured. A boot record can be cured or ignored. The combined operations
    // do nothing for archives, mails and boot records, not even their second half.
    case_t const cases[] = {
        {"cure of a file", op_t::cure, kind_t::plain, {"eliminate /f", "cure /f", "eliminate /f"}, {2}},
        {"cure in an archive", op_t::cure, kind_t::archive, none, {}},
        {"cure in a mail", op_t::cure, kind_t::mail, none, {}},
        {"a plain container is a file", op_t::cure, kind_t::container,
         {"eliminate /f", "cure /f", "eliminate /f"}, {2}},
        {"cure of a boot record", op_t::cure, kind_t::boot, {"cure_boot /f"}, {2}},
        {"cure or quarantine of a file", op_t::cure_or_quarantine, kind_t::plain,
         {"eliminate /f", "cure /f", "eliminate /f"}, {2}},
        {"cure or quarantine in an archive", op_t::cure_or_quarantine, kind_t::archive, none, {}},
        {"cure or quarantine of a boot record", op_t::cure_or_quarantine, kind_t::boot, none, {}},
        {"cure or delete in a mail", op_t::cure_or_delete, kind_t::mail, none, {}},
        {"cure or delete of a boot record", op_t::cure_or_delete, kind_t::boot, none, {}},
        {"quarantine of a file", op_t::quarantine, kind_t::plain,
         {"eliminate /f", "quarantine /f", "eliminate /f"}, {3}},
        {"quarantine of an archive", op_t::quarantine, kind_t::archive, {"quarantine /f"}, {3}},
        {"quarantine of a boot record", op_t::quarantine, kind_t::boot, none, {}},
        {"delete of a file", op_t::delete_, kind_t::plain, {"eliminate /f", "delete /f 1000", "eliminate /f"}, {4}},
        {"delete of a mail", op_t::delete_, kind_t::mail, {"delete /f 1000"}, {4}},
        {"delete of a boot record", op_t::delete_, kind_t::boot, none, {}},
        {"ignore of a file", op_t::ignore, kind_t::plain, {"check_ignore /f 1000 200"}, {5}},
        {"ignore of an archive", op_t::ignore, kind_t::archive, {"check_ignore /f 1000 200"}, {5}},
        {"ignore of a boot record", op_t::ignore, kind_t::boot, {"check_ignore /f 1000 200"}, {5}},
    };
    // The cure reports success, so the combined operations end after their first half here. Their
    // fallbacks have a test of their own.
    delegate.cure_report.set_object("/f");
    delegate.cure_report.set_cured(true);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        delegate.calls.clear();
        delegate.eliminated_as.clear();
        completed.clear();
        auto threat = make_threat("/f", c.kind);
        ask(c.op, threat);
        // This holds for the cases with nothing to do as well: their completion also waits for a
        // turn of the loop, so a caller never sees it inside run().
        EXPECT_TRUE(completed.empty()) << "completed inside the call";
        run();
        EXPECT_EQ(c.calls, delegate.calls);
        EXPECT_EQ(std::count(c.calls.begin(), c.calls.end(), "eliminate /f"),
                  std::count(delegate.eliminated_as.begin(), delegate.eliminated_as.end(), 1000u))
            << "every elimination looks at the file as the requester";
        ASSERT_EQ(1u, completed.size());
        EXPECT_EQ(threat, completed[0]);
        EXPECT_EQ(c.events, new_events(*threat));
        // Each recorded event must carry the requester given in ask(). For a case without events
        // the history has size 1 and the loop body does not run.
        for (std::size_t i = 1; i < threat->history.size(); ++i) {
            EXPECT_EQ(qm::APP_JUVANE, threat->history[i].origin);
            EXPECT_EQ(77, threat->history[i].origin_pid);
            EXPECT_TRUE(threat->history[i].neutralized);
            EXPECT_EQ(qm::EC_OK, threat->history[i].error.code());
        }
    }
}

// A delegate that keeps files of its own: the file is one of them.
struct owning_delegate_t : scripted_delegate_t
{
    // scripted_delegate_t leaves this check to its base, which is why the other tests see no
    // "check_own" line among their calls.
    void async_check_own(threat_ptr_t const& t, error_callback_t cb) override
    {
        calls.push_back("check_own " + t->current_path());
        answer([cb, ec = own] { cb(ec); });
    }
    // The default is a refusal with a text of its own, and that text must reach both the recorded
    // event and the log line. A test clears the code to let the file through.
    error_code own = nb_text_code(qm::EC_INVALID_OPERATION, "one of the owner's own files");
};

// Nothing runs on an owner's own file, not even the killing of the
// processes that use it: the step the operation asked for is recorded as
// failed with the owner's refusal, and a fallback is not tried.
TEST(ThreatNeutralizerOwnFiles, NoStepRunsOnTheOwnersOwnFile)
{
    struct case_t
    {
        char const* name;
        op_t op;
        kind_t kind;
        int event;
        char const* error_line;
    };
    case_t const cases[] = {
        {"cure", op_t::cure, kind_t::plain, 2, "Cure failed: one of the owner's own files: \"/f\""},
        {"quarantine", op_t::quarantine, kind_t::plain, 3, "Quarantine failed: one of the owner's own files: \"/f\""},
        {"quarantine of an archive", op_t::quarantine, kind_t::archive, 3,
         "Quarantine failed: one of the owner's own files: \"/f\""},
        {"delete", op_t::delete_, kind_t::plain, 4, "Delete failed: one of the owner's own files: \"/f\""},
        {"cure or quarantine", op_t::cure_or_quarantine, kind_t::plain, 2,
         "Cure failed: one of the owner's own files: \"/f\""},
        {"cure or delete", op_t::cure_or_delete, kind_t::plain, 2,
         "Cure failed: one of the owner's own files: \"/f\""},
    };
    // Loop, delegate, neutralizer and log are new for each case, so the calls and lines compared
    // below belong to that case alone.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_log_capture_t log;
        boost::asio::io_context io;
        owning_delegate_t delegate;
        delegate.io = &io;
        px_threat_neutralizer_t neutralizer(io, &delegate);
        auto threat = make_threat("/f", c.kind);
        int completed = 0;
        // The request comes with uid 0: being root does not lift the owner's refusal.
        neutralizer.run(static_cast<qm::ThreatOp>(c.op), threat, qm::APP_JUVANE, 77, 0, false,
                        [&](threat_ptr_t const&) { ++completed; });
        io.run();
        EXPECT_EQ(1, completed);
        EXPECT_EQ(std::vector<std::string>{"check_own /f"}, delegate.calls);
        ASSERT_EQ(2u, threat->history.size());
        nb_event_t const& refused = threat->history[1];
        // For the combined operations this is the cure's code 2, not the 3 or 4 of the fallback.
        // The refusal ends the operation, so it is logged as an Error and not as the Warning given
        // to a cure whose fallback follows.
        EXPECT_EQ(c.event, refused.event);
        EXPECT_FALSE(refused.neutralized);
        EXPECT_EQ(qm::EC_INVALID_OPERATION, refused.error.code());
        EXPECT_EQ("one of the owner's own files", refused.error.what());
        EXPECT_EQ(std::vector<std::string>{c.error_line}, log.log().texts(NB_LOG_ERROR));
    }
    // Any other file is asked about first, then acted on as usual; a report,
    // an ignore and a boot record's cure touch no file of the owner's.
    struct asked_t
    {
        op_t op;
        kind_t kind;
        std::vector<std::string> calls;
    };
    // For the delete the question is put once, ahead of the first elimination, and not again
    // before the later steps.
    asked_t const asked[] = {
        {op_t::delete_, kind_t::plain, {"check_own /f", "eliminate /f", "delete /f 0", "eliminate /f"}},
        {op_t::ignore, kind_t::plain, {"check_ignore /f 0 200"}},
        {op_t::cure, kind_t::boot, {"cure_boot /f"}},
    };
    for (auto const& a : asked) {
        boost::asio::io_context io;
        owning_delegate_t delegate;
        delegate.io = &io;
        delegate.own = error_code();
        px_threat_neutralizer_t neutralizer(io, &delegate);
        neutralizer.run(static_cast<qm::ThreatOp>(a.op), make_threat("/f", a.kind), qm::APP_JUVANE, 77, 0, false,
                        [](threat_ptr_t const&) {});
        io.run();
        EXPECT_EQ(a.calls, delegate.calls);
    }
}

// The caller still gets its one completion, but the history keeps just the detection and no line
// is logged at any level. A caller can therefore tell "nothing to do" from a failed step by the
// missing event.
TEST_F(ThreatNeutralizer, AnOperationThatDoesNotApplyLeavesNoTrace)
{
    auto threat = make_threat("/f", kind_t::archive);
    ask(op_t::cure, threat);
    run();
    ASSERT_EQ(1u, completed.size());
    EXPECT_EQ(1u, threat->history.size());
    EXPECT_TRUE(log.log().entries().empty());
}

TEST_F(ThreatNeutralizer, ACureReportIsJudgedAndRecorded)
{
    struct case_t
    {
        char const* name;
        std::function<void(qm::ScanReport&)> report;
        qm::ErrorCode error;
        bool neutralized;
        std::vector<std::string> notices;
        std::vector<std::string> errors;
    };
    // The cured flag makes a success, whether the file was deleted or moved. Without it the cure
    // has failed: the report's own error gives the code, and a virus left gives
    // EC_CAN_NOT_BE_CURED. A report with neither virus nor error means that nothing was found to
    // cure, recorded as EC_FILE_WAS_CHANGED.
    case_t const cases[] = {
        {"cured", [](qm::ScanReport& r) { r.set_cured(true); }, qm::EC_OK, true, {"Cured: \"/f\""}, {}},
        {"cured by deletion",
         [](qm::ScanReport& r) {
             r.set_cured(true);
             r.set_cured_by_deletion(true);
         },
         qm::EC_OK, true, {"Cured by deletion: \"/f\""}, {}},
        {"cured and moved",
         [](qm::ScanReport& r) {
             r.set_cured(true);
             r.set_new_path("/f.vir");
         },
         qm::EC_OK, true, {"Cured and moved to \"/f.vir\": \"/f\""}, {}},
        {"not cured, moved: not neutralised",
         [](qm::ScanReport& r) {
             // A new path alone is no success. The virus is still there, so the event is a
             // failure, and the log line gives both the reason and the place the file went to.
             infect(r);
             r.set_error(qm::KP_CAN_NOT_BE_CURED);
             r.set_new_path("/f.vir");
         },
         qm::EC_CAN_NOT_BE_CURED, false, {}, {"Cure failed: Object cannot be cured, moved to \"/f.vir\": \"/f\""}},
        {"a virus left", [](qm::ScanReport& r) { infect(r); },
         qm::EC_CAN_NOT_BE_CURED, false, {}, {"Cure failed: Object cannot be cured: \"/f\""}},
        {"the engine's own error",
         [](qm::ScanReport& r) { r.set_error(qm::KP_UNEXPECTED_ERROR); }, qm::EC_UNEXPECTED_ERROR, false, {},
         {"Cure failed: Unexpected error: \"/f\""}},
        {"an error deeper in the tree",
         [](qm::ScanReport& r) {
             // The error sits on a member and the top of the report has none. The result is the
             // general EC_CAN_NOT_BE_CURED; the member's password error is not passed up.
             auto* item = r.add_item();
             item->set_object("member");
             item->set_error(qm::KP_PASSWORD_PROTECTED);
         }, qm::EC_CAN_NOT_BE_CURED,
         false, {}, {"Cure failed: Object cannot be cured: \"/f\""}},
        {"nothing in it", [](qm::ScanReport&) {}, qm::EC_FILE_WAS_CHANGED, false, {},
         {"No virus found during cure: \"/f\""}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_log_capture_t log;
        // Starts from an empty report, so that fields set by one case, such as the new path, do
        // not leak into the next.
        delegate.cure_report = qm::ScanReport();
        delegate.cure_report.set_object("/f");
        c.report(delegate.cure_report);
        auto threat = make_threat("/f");
        ask(op_t::cure, threat);
        run();
        ASSERT_EQ(2u, threat->history.size());
        nb_event_t const& cure = threat->history[1];
        EXPECT_EQ(2, cure.event);
        EXPECT_EQ(c.error, cure.error.code());
        EXPECT_EQ(c.neutralized, cure.neutralized);
        // The event must keep the engine's report unchanged. Protobuf messages have no equality
        // operator, so the serialized forms are compared.
        EXPECT_EQ(delegate.cure_report.SerializeAsString(), cure.report.SerializeAsString());
        // Both levels are compared in full: a success must leave no Error, and a failure no
        // Notice.
        EXPECT_EQ(c.notices, log.log().texts(NB_LOG_NOTICE));
        EXPECT_EQ(c.errors, log.log().texts(NB_LOG_ERROR));
    }
}

// The threat follows the file the engine moved but could not cure: the
// second elimination is of the new name, and the cure stays a failure.
TEST_F(ThreatNeutralizer, ACureThatMovedTheFileStillInfectedIsNotDone)
{
    delegate.cure_report.set_object("/f");
    delegate.cure_report.set_new_path("/f.moved");
    infect(delegate.cure_report);
    auto threat = make_threat("/f");
    ask(op_t::cure, threat);
    run();
    EXPECT_EQ((std::vector<std::string>{"eliminate /f", "cure /f", "eliminate /f.moved"}), delegate.calls);
    ASSERT_EQ(1u, completed.size());
    EXPECT_FALSE(threat->history.back().neutralized);
    EXPECT_EQ(qm::EC_CAN_NOT_BE_CURED, threat->history.back().error.code());
    EXPECT_EQ("/f.moved", threat->current_path());
    // The text after << is evaluated on failure alone, when the list has an entry, so index 0 is
    // valid there.
    EXPECT_TRUE(lines(NB_LOG_NOTICE).empty()) << lines(NB_LOG_NOTICE)[0];
    // The line still ends with the old name "/f", the one the operation was asked for, though
    // current_path() already gives the new one.
    EXPECT_EQ((std::vector<std::string>{"Cure failed: Object cannot be cured, moved to \"/f.moved\": \"/f\""}),
              lines(NB_LOG_ERROR));
}

TEST_F(ThreatNeutralizer, AFailedCureFallsBackToQuarantineOrDeleteAndABusyOneToNothing)
{
    struct case_t
    {
        char const* name;
        op_t op;
        bool cured;
        bool moved;
        std::vector<std::string> calls;
        std::vector<int> events;
        // The cure refused, untried, for want of a turn at the engine.
        bool busy = false;
    };
    // The closing elimination comes once, after the last step, and not between the cure and its
    // fallback. In the moved case the cure is asked for at "/f" and reports "/f.moved", so the
    // quarantine and the second elimination both use the new name. A busy engine has not tried the
    // file, so neither fallback may touch it.
    case_t const cases[] = {
        {"cured: no quarantine", op_t::cure_or_quarantine, true, false,
         {"eliminate /f", "cure /f", "eliminate /f"}, {2}},
        {"not cured: quarantined", op_t::cure_or_quarantine, false, false,
         {"eliminate /f", "cure /f", "quarantine /f", "eliminate /f"}, {2, 3}},
        {"moved by the engine: quarantined at the new path", op_t::cure_or_quarantine, false, true,
         {"eliminate /f", "cure /f", "quarantine /f.moved", "eliminate /f.moved"}, {2, 3}},
        {"cured: no delete", op_t::cure_or_delete, true, false, {"eliminate /f", "cure /f", "eliminate /f"}, {2}},
        {"not cured: deleted for the requester", op_t::cure_or_delete, false, false,
         {"eliminate /f", "cure /f", "delete /f 1000", "eliminate /f"}, {2, 4}},
        {"busy: not quarantined, to be asked again", op_t::cure_or_quarantine, false, false,
         {"eliminate /f", "cure /f", "eliminate /f"}, {2}, true},
        {"busy: not deleted, to be asked again", op_t::cure_or_delete, false, false,
         {"eliminate /f", "cure /f", "eliminate /f"}, {2}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_log_capture_t log;
        delegate.calls.clear();
        // The busy cases also pass an infected report below, which on its own would lead to the
        // fallback. The refusal has to win over it.
        delegate.cure_refused = c.busy ? nb_text_code(qm::EC_LIMIT_REACHED, "the scanning engine is busy")
                                       : boost::system::error_code();
        delegate.cure_report = qm::ScanReport();
        delegate.cure_report.set_object("/f");
        if (c.cured)
            delegate.cure_report.set_cured(true);
        else
            infect(delegate.cure_report);
        if (c.moved)
            delegate.cure_report.set_new_path("/f.moved");
        auto threat = make_threat("/f");
        ask(c.op, threat);
        run();
        EXPECT_EQ(c.calls, delegate.calls);
        EXPECT_EQ(c.events, new_events(*threat));
        // The last event decides. After a fallback that is the quarantine or the delete, which
        // succeeded although the cure's event before it is a failure. In the busy cases the failed
        // cure is the last event.
        EXPECT_EQ(!c.busy, threat->history.back().neutralized);
        // The failure its fallback follows is expected, a Warning; one that
        // ends the operation untried is its Error.
        std::vector<std::string> failed;
        if (!c.cured)
            failed.push_back(c.busy      ? "Cure failed: the scanning engine is busy: \"/f\""
                             : c.moved   ? "Cure failed: Object cannot be cured, moved to \"/f.moved\": \"/f\""
                                         : "Cure failed: Object cannot be cured: \"/f\"");
        // One and the same line is expected at Error when busy and at Warning otherwise, and the
        // other level must be empty. When the cure succeeded both are empty.
        EXPECT_EQ(c.busy ? failed : std::vector<std::string>(), log.log().texts(NB_LOG_ERROR));
        EXPECT_EQ(c.busy ? std::vector<std::string>() : failed, log.log().texts(NB_LOG_WARNING));
    }
    delegate.cure_refused = boost::system::error_code();
}

TEST_F(ThreatNeutralizer, ABootCureSucceedsUnlessTheRecordStaysInfectedOrFailed)
{
    struct case_t
    {
        char const* name;
        std::function<void(qm::ScanReport&)> report;
        bool neutralized;
        qm::ErrorCode error;
        std::string line;
    };
    // An empty report counts as success here, unlike a file's cure, where it means
    // EC_FILE_WAS_CHANGED. Only a virus left or an error in the report makes this cure fail.
    case_t const cases[] = {
        {"cured", [](qm::ScanReport& r) { r.set_cured(true); }, true, qm::EC_OK, "Boot cured: \"/dev/sdz\""},
        {"nothing found", [](qm::ScanReport&) {}, true, qm::EC_OK, "Boot cured: \"/dev/sdz\""},
        {"still infected", [](qm::ScanReport& r) { infect(r); }, false,
         qm::EC_CAN_NOT_BE_CURED, "Boot cure failed: Object cannot be cured: \"/dev/sdz\""},
        {"engine error", [](qm::ScanReport& r) { r.set_error(qm::KP_UNEXPECTED_ERROR); }, false,
         qm::EC_UNEXPECTED_ERROR, "Boot cure failed: Unexpected error: \"/dev/sdz\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_log_capture_t log;
        delegate.calls.clear();
        delegate.cure_report = qm::ScanReport();
        delegate.cure_report.set_object("/dev/sdz");
        delegate.cure_report.set_boot(true);
        c.report(delegate.cure_report);
        auto threat = make_threat("/dev/sdz", kind_t::boot);
        // The last argument is shell_trace. It must reach the delegate unchanged, which shows as "
        // trace" at the end of the recorded call.
        ask(op_t::cure, threat, true);
        run();
        // The single call also shows that no elimination is run around a boot record's cure.
        EXPECT_EQ((std::vector<std::string>{"cure_boot /dev/sdz trace"}), delegate.calls);
        ASSERT_EQ(2u, threat->history.size());
        EXPECT_EQ(c.neutralized, threat->history[1].neutralized);
        EXPECT_EQ(c.error, threat->history[1].error.code());
        auto const level = c.neutralized ? NB_LOG_NOTICE : NB_LOG_ERROR;
        EXPECT_EQ((std::vector<std::string>{c.line}), log.log().texts(level));
    }
}

TEST_F(ThreatNeutralizer, QuarantineDeleteAndIgnoreRecordTheirResults)
{
    struct case_t
    {
        char const* name;
        op_t op;
        error_code result;
        int event;
        bool neutralized;
        qm::ErrorCode error;
        int level;
        std::string line;
    };
    // A delete that finds no file counts as done: the event is neutralised and logged as
    // "Deleted", yet it keeps EC_NO_SUCH_ENTRY as its error. So a neutralised event does not imply
    // EC_OK, and both fields have to be looked at.
    case_t const cases[] = {
        {"quarantined", op_t::quarantine, {}, 3, true, qm::EC_OK, NB_LOG_NOTICE, "Quarantined: \"/f\""},
        {"quarantine failed", op_t::quarantine, errc(boost::system::errc::read_only_file_system), 3, false,
         qm::EC_READ_ONLY_FS, NB_LOG_ERROR, "Quarantine failed: Read-only file system: \"/f\""},
        {"deleted", op_t::delete_, {}, 4, true, qm::EC_OK, NB_LOG_NOTICE, "Deleted: \"/f\""},
        {"already gone", op_t::delete_, errc(boost::system::errc::no_such_file_or_directory), 4, true,
         qm::EC_NO_SUCH_ENTRY, NB_LOG_NOTICE, "Deleted: \"/f\""},
        {"delete refused", op_t::delete_, qm::make_error_code(qm::EC_PERMISSION_DENIED), 4, false,
         qm::EC_PERMISSION_DENIED, NB_LOG_ERROR,
         "Delete failed: " + qm::make_error_code(qm::EC_PERMISSION_DENIED).message() + ": \"/f\""},
        {"ignored", op_t::ignore, {}, 5, true, qm::EC_OK, NB_LOG_NOTICE, "Ignored: \"/f\""},
        {"ignore refused", op_t::ignore, qm::make_error_code(qm::EC_PERMISSION_DENIED), 5, false,
         qm::EC_PERMISSION_DENIED, NB_LOG_ERROR,
         "Ignore failed: " + qm::make_error_code(qm::EC_PERMISSION_DENIED).message() + ": \"/f\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_log_capture_t log;
        // All three results are set alike, since a case runs one operation and just that
        // operation's result is asked for.
        delegate.quarantine_result = delegate.delete_result = delegate.ignore_result = c.result;
        auto threat = make_threat("/f");
        ask(c.op, threat);
        run();
        nb_event_t const& e = threat->history.back();
        EXPECT_EQ(c.event, e.event);
        EXPECT_EQ(c.neutralized, e.neutralized);
        EXPECT_EQ(c.error, e.error.code());
        // The event keeps the message of the delegate's code even where the code itself is
        // recorded as a qm one. A default code stands for success and is recorded with the text of
        // EC_OK.
        EXPECT_EQ((c.result ? c.result : qm::make_error_code(qm::EC_OK)).message(), e.error.what());
        EXPECT_FALSE(e.report.has_object()) << "no report but a cure's";
        EXPECT_EQ((std::vector<std::string>{c.line}), log.log().texts(c.level));
    }
}

TEST_F(ThreatNeutralizer, AnEliminationResultIsOnlyLogged)
{
    // Both eliminations around the quarantine fail with this. Neither may stop the chain or add an
    // event.
    delegate.eliminate_result = qm::make_error_code(qm::EC_NO_MEMORY);
    auto threat = make_threat("/a \"b\"");
    ask(op_t::quarantine, threat);
    run();
    EXPECT_EQ((std::vector<int>{3}), new_events(*threat)) << "the chain went on";
    // The path /a "b" has quotes of its own. In the log each inner quote gets an & before it,
    // giving "/a &"b&"", so it cannot be taken for the end of the quoted path. The line is
    // expected twice, for the elimination before and the one after the quarantine.
    std::string const line = "Elimination: " + delegate.eliminate_result.message() + ": \"/a &\"b&\"\"";
    EXPECT_EQ((std::vector<std::string>{line, line}), lines(NB_LOG_DEBUG));
}

TEST_F(ThreatNeutralizer, AnIgnoreTakesItsAnswerFromTheCheckCompletionAndNotAfterAStop)
{
    delegate.hold = true;
    delegate.ignore_result = qm::make_error_code(qm::EC_PERMISSION_DENIED);
    auto threat = make_threat("/f");
    ask(op_t::ignore, threat);
    // The check is asked for inside the call, before any turn of the loop.
    EXPECT_EQ((std::vector<std::string>{"check_ignore /f 1000 200"}), delegate.calls);
    run();
    EXPECT_EQ(1u, threat->history.size()) << "nothing recorded before the check answers";
    EXPECT_TRUE(completed.empty());
    // The event and the completion both come within this call, with no turn of the loop in
    // between.
    delegate.release();
    EXPECT_EQ((std::vector<int>{5}), new_events(*threat));
    EXPECT_FALSE(threat->history.back().neutralized);
    EXPECT_EQ(1u, completed.size());

    auto late = make_threat("/g");
    ask(op_t::ignore, late);
    // The second check is asked for but unanswered at this point. Its late answer must find the
    // operation given up: no event, no completion and no log line.
    neutralizer.stop();
    delegate.release();  // the answer arrives after the stop
    run();
    EXPECT_EQ(1u, late->history.size()) << "no event after the stop";
    EXPECT_EQ(1u, completed.size());
    EXPECT_EQ(1u, lines(NB_LOG_ERROR).size()) << "only the first ignore's line";
}

// The line an operation waits in is chosen by path and inode together. Of the four requests, the
// first two share "/f" with inode 2, the third has inode 3 and the fourth another path, so three
// can start and one waits.
TEST_F(ThreatNeutralizer, OperationsOnOneFileRunOneAtATime)
{
    delegate.hold = true;
    auto first = make_threat("/f");
    auto second = make_threat("/f");  // another record of the same file
    auto other_inode = make_threat("/f", kind_t::plain, 3);
    auto other_path = make_threat("/g");
    ask(op_t::delete_, first);
    EXPECT_EQ((std::vector<std::string>{"eliminate /f"}), delegate.calls) << "the first starts inside the call";
    ask(op_t::quarantine, second);
    ask(op_t::quarantine, other_inode);
    ask(op_t::quarantine, other_path);
    EXPECT_EQ((std::vector<std::string>{"eliminate /f", "eliminate /f", "eliminate /g"}), delegate.calls)
        << "another inode or another path has a queue of its own";

    // release() ends one step and may put the answer of the next into `held`. run() then gives the
    // loop its turn, in which a waiting operation can start. When `held` is empty after that, all
    // four are done.
    while (!delegate.held.empty()) {
        delegate.release();
        run();
    }
    ASSERT_EQ(4u, completed.size());
    // Both threats are known to be in the list only if all four completions came, hence the ASSERT
    // above. The iterators then compare by position, which is the order of completion.
    EXPECT_LT(std::find(completed.begin(), completed.end(), first),
              std::find(completed.begin(), completed.end(), second));
    EXPECT_EQ(3, second->history.back().event);
}

TEST_F(ThreatNeutralizer, TheNextOperationStartsAfterTheCompletionHasReturned)
{
    delegate.hold = true;
    auto first = make_threat("/f");
    auto second = make_threat("/f");
    std::vector<std::string> order;
    // The delete makes three calls: eliminate, delete, eliminate. Its completion must therefore
    // see 3. A count of 4 would mean that the ignore had asked for its check before the first
    // caller was told of the end.
    neutralizer.run(qm::THREAT_OP_DELETE, first, qm::APP_JUVANE, 77, 0, false, [&](threat_ptr_t const&) {
        order.push_back("first completed, calls " + std::to_string(delegate.calls.size()));
    });
    neutralizer.run(qm::THREAT_OP_IGNORE, second, qm::APP_JUVANE, 77, 0, false,
                    [&](threat_ptr_t const&) { order.push_back("second"); });
    while (!delegate.held.empty()) {
        delegate.release();
        run();
    }
    run();
    EXPECT_EQ((std::vector<std::string>{"first completed, calls 3", "second"}), order);
    EXPECT_EQ("check_ignore /f 0 200", delegate.calls.back());
}

// Operations whose requester has gone: one waiting behind another on the
// file leaves the line uncompleted and gives its place back at once; one at
// work ends its step, records it and runs no further step; the file's next
// operation then runs.
TEST_F(ThreatNeutralizer, ADroppedOperationLeavesItsLineOrStopsAfterItsStep)
{
    delegate.hold = true;
    px_op_places_t places;
    // Runs an operation together with its place, through which it can be dropped. A null place, as
    // given to `next`, leaves no such handle.
    auto const run_with = [&](op_t op, threat_ptr_t const& t, px_op_places_t::place_ptr_t const& place) {
        neutralizer.run(static_cast<qm::ThreatOp>(op), t, qm::APP_JUVANE, 77, 1000, false,
                        [this](threat_ptr_t const& done) { completed.push_back(done); }, place);
    };
    auto working = make_threat("/f");
    auto waiting = make_threat("/f");
    auto next = make_threat("/f");
    auto const working_place = places.admit(1000, true);
    auto const waiting_place = places.admit(1000, true);
    run_with(op_t::cure_or_quarantine, working, working_place);
    run_with(op_t::delete_, waiting, waiting_place);
    run_with(op_t::quarantine, next, nullptr);
    ASSERT_EQ((std::vector<std::string>{"eliminate /f"}), delegate.calls);

    // Two places are taken. The waiting operation has no step under way and gives its place back
    // at once; the working one keeps its place until its elimination has answered. The count thus
    // goes from 2 to 1 here and to 0 after the release below.
    working_place->drop();
    waiting_place->drop();
    EXPECT_EQ(1u, places.ops(1000)) << "the waiting one's place is free at once";
    // The elimination at work ends; the cure is not asked for.
    delegate.cure_report.set_object("/f");
    delegate.release();
    run();
    EXPECT_EQ(0u, places.ops(1000));
    // The dropped operation at work is still completed, but without an event, since an elimination
    // records none. The one that was waiting gets neither event nor completion.
    ASSERT_EQ(1u, completed.size());
    EXPECT_EQ(working, completed[0]);
    EXPECT_TRUE(new_events(*working).empty());
    // Only the operation nobody dropped follows.
    while (!delegate.held.empty()) {
        delegate.release();
        run();
    }
    // The first elimination is the one of `working`; the other three calls all belong to `next`.
    // There is no cure and no delete, so neither dropped operation went further.
    EXPECT_EQ((std::vector<std::string>{"eliminate /f", "eliminate /f", "quarantine /f", "eliminate /f"}),
              delegate.calls);
    ASSERT_EQ(2u, completed.size());
    EXPECT_EQ(next, completed[1]);
    EXPECT_TRUE(new_events(*waiting).empty());
}

TEST_F(ThreatNeutralizer, StopDropsWaitingOperationsAndLateResults)
{
    delegate.hold = true;
    auto running = make_threat("/f");
    auto waiting = make_threat("/f");
    // A delete does not apply to a boot record, so this operation would complete without any step.
    // The stop must hold back a completion of that sort too.
    auto unapplied = make_threat("/f", kind_t::boot);
    ask(op_t::quarantine, running);
    ask(op_t::quarantine, waiting);
    ask(op_t::delete_, unapplied);  // nothing to do: completion posted
    delegate.release();             // first elimination: the quarantine is asked for
    // The held answer is the quarantine's. The operation is thus caught between a step asked for
    // and its result, where a late event could still be written.
    ASSERT_EQ(1u, delegate.held.size());
    neutralizer.stop();
    delegate.release();  // the quarantine result arrives after the stop
    run();
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(1u, running->history.size()) << "no event after the stop";
    EXPECT_EQ(1u, waiting->history.size());
    EXPECT_TRUE(lines(NB_LOG_NOTICE).empty());

    // A request made after the stop must not reach the delegate: the calls stay the two from
    // before it.
    ask(op_t::cure, make_threat("/g"));
    run();
    EXPECT_EQ((std::vector<std::string>{"eliminate /f", "quarantine /f"}), delegate.calls)
        << "nothing starts after the stop";
}

// Logging an elimination's result does not depend on the operation still being alive. The result
// here is a success, so a Debug line is written for that as well and not just for a failure.
TEST_F(ThreatNeutralizer, AnEliminationResultAfterStopStillLogs)
{
    delegate.hold = true;
    auto threat = make_threat("/f");
    ask(op_t::delete_, threat);
    neutralizer.stop();
    delegate.release();
    run();
    EXPECT_EQ(1u, lines(NB_LOG_DEBUG).size());
    EXPECT_TRUE(delegate.held.empty()) << "no next step";
    EXPECT_TRUE(completed.empty());
}

TEST_F(ThreatNeutralizer, TheImplementationOutlivesTheObjectWhileAResultIsAwaited)
{
    delegate.hold = true;
    auto threat = make_threat("/f");
    {
        // The object goes at the end of this block, with the first elimination still unanswered.
        // Unlike stop(), destruction does not give the operation up: it runs on through the
        // quarantine and the second elimination to its completion. The loop and the delegate must
        // therefore live longer than the work, not just longer than the object.
        px_threat_neutralizer_t local(io, &delegate);
        local.run(qm::THREAT_OP_QUARANTINE, threat, qm::APP_JUVANE, 1, 0, false,
                  [&](threat_ptr_t const& t) { completed.push_back(t); });
    }
    while (!delegate.held.empty()) {
        delegate.release();
        run();
    }
    ASSERT_EQ(1u, completed.size());
    EXPECT_EQ(3, threat->history.back().event);
}

// A delegate that throws when a first step is asked for: the operation is
// forgotten, so the file's next operation is not held behind it.
TEST_F(ThreatNeutralizer, AThrowingFirstStepDoesNotBlockTheFile)
{
    struct throwing_t : scripted_delegate_t
    {
        void async_eliminate(threat_ptr_t const& t, std::uint32_t uid, error_callback_t cb) override
        {
            // The counter starts at 1, so the first call throws and the later ones go on to the
            // scripted answer.
            if (throws-- > 0)
                throw std::runtime_error("no thread");
            scripted_delegate_t::async_eliminate(t, uid, std::move(cb));
        }
        int throws = 1;
    } throwing;
    // This delegate is not the fixture's, so SetUp has not given it the loop.
    throwing.io = &io;
    px_threat_neutralizer_t local(io, &throwing);
    auto threat = make_threat("/f");
    // The first step is asked for inside run(), so the delegate's exception comes straight out to
    // the caller.
    EXPECT_THROW(local.run(qm::THREAT_OP_QUARANTINE, threat, qm::APP_JUVANE, 1, 0, false, [](threat_ptr_t const&) {}),
                 std::runtime_error);
    bool done = false;
    // The same threat means the same path and inode. If the operation that threw were still in the
    // line, this one would wait behind it for good, run() would find no work, and `done` would
    // stay false.
    local.run(qm::THREAT_OP_QUARANTINE, threat, qm::APP_JUVANE, 1, 0, false,
              [&](threat_ptr_t const&) { done = true; });
    run();
    EXPECT_TRUE(done);
}

}  // namespace
