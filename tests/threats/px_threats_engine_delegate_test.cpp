// The daemon's threats-engine delegate on a real registry: neutralising
// operations without and with their components, the ignore check (as the
// requester, on a worker) and the owner lookup on real files, digests
// through the digest worker, token checks through the monitor link and the
// configuration slot.
#include "threats/px_threats_engine_delegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/optional.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/child_run.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "common/user_db.h"
#include "framework/nb_error.h"
#include "threats/px_threat_neutralizer.h"

namespace {

using threat_ptr_t = px_threat_neutralizer_t::threat_ptr_t;
using error_callback_t = px_threat_neutralizer_t::error_callback_t;
using report_callback_t = px_threat_neutralizer_t::report_callback_t;
using cure_callback_t = px_threat_neutralizer_t::cure_callback_t;
using place_ptr_t = px_threat_neutralizer_t::place_ptr_t;
using helpers_t = px_threats_engine_delegate_t::helpers_t;

// The event added last becomes history[0], the detection, so the tests that look at neutralisation
// steps start at history[1]. The defaults dev 1 and ino 2 belong to no real file and reappear as
// "1:2" where a component is handed the identity.
threat_ptr_t make_threat(std::string const& path, std::uint64_t dev = 1, std::uint64_t ino = 2)
{
    qm::ScanReport report;
    report.set_object(path);
    auto* virus = report.add_virus();
    virus->set_type(qm::KP_KNOWN_VIRUS);
    virus->set_name("Test.File");
    auto threat = std::make_shared<px_threat_t>(-1, 10, dev, ino, report);
    threat->add_event(1);
    return threat;
}

// The threat of a file as it is on disk now.
threat_ptr_t threat_of(std::string const& path)
{
    // lstat takes a symbolic link's own identity, not its target's. When the path cannot be looked
    // up, the threat falls back to the placeholder identity 1:2, so a caller that needs the real
    // inode has to call this while the file exists.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return make_threat(path);
    return make_threat(path, st.st_dev, st.st_ino);
}

// The loop variable has to be unsigned: a plain char holding 0xa9 may be negative, would be
// widened to ffffffa9 for %02x, and the buffer would keep only "ff". The three bytes of the buffer
// are two digits and the terminator.
std::string hex(std::string const& bytes)
{
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// The delegate is built on the fixture's inventory, so it is declared after the registry fixture
// and is destroyed before it. TearDown stops it first; tests that never call make() leave the
// pointer null.
class ThreatsEngineDelegate : public testing::Test
{
protected:
    void SetUp() override { f.configure(px_stderr_config(qm::LOG_LEVEL_ERROR)); }
    void TearDown() override
    {
        if (delegate)
            delegate->stop();
    }

    // Builds the delegate that TearDown will stop. The reference stays good until the next make()
    // or the end of the test; without an argument the delegate gets an empty set of components.
    px_threats_engine_delegate_t& make(helpers_t helpers = helpers_t())
    {
        delegate = std::make_unique<px_threats_engine_delegate_t>(*f.inventory, std::move(helpers));
        return *delegate;
    }

    registry_fixture_t f;
    std::unique_ptr<px_threats_engine_delegate_t> delegate;
};

TEST_F(ThreatsEngineDelegate, WithoutItsComponentsEveryNeutralisingStepFailsLater)
{
    // A local delegate rather than the fixture's, so TearDown does not know it and the test itself
    // stops it on its last line.
    px_threats_engine_delegate_t registry_delegate(*f.inventory, helpers_t());
    auto threat = make_threat("/f");
    // The second event moves the file, so the current path differs from the detected one. The two
    // cures below answer with a report, and its object shows which of the two was used:
    // "/f.moved".
    threat->add_event(2).report.set_new_path("/f.moved");

    std::vector<std::string> results;
    // Makes a callback labelled with the operation's name. The inner lambda outlives this call, so
    // it copies the name pointer, which refers to a string literal, and takes only the results
    // vector by reference.
    auto error = [&](char const* name) {
        return [&results, name](boost::system::error_code const& ec) {
            results.push_back(std::string(name) + " " + ec.category().name() + " " + std::to_string(ec.value()));
        };
    };
    auto report = [&](char const* name) {
        return [&results, name](qm::ScanReport const& r) {
            results.push_back(std::string(name) + " " + r.object() + (r.boot() ? " boot" : "") + " error " +
                              std::to_string(r.error()));
        };
    };
    registry_delegate.async_eliminate(threat, 0, error("eliminate"));
    // A cure's callback receives an error code and a report; this adapter drops the code and
    // passes the report on, so that both cures can be recorded by the same kind of callback.
    registry_delegate.async_cure(threat, 0, nullptr, [report = report("cure")](boost::system::error_code const&,
                                                                       qm::ScanReport const& r) { report(r); });
    registry_delegate.async_cure_boot(threat, true, report("cure_boot"));
    registry_delegate.async_quarantine(threat, 0, error("quarantine"));
    registry_delegate.async_delete(threat, 0, error("delete"));
    // With no component to call, the delegate still has to answer through the event loop. A caller
    // may therefore rely on its callback not being run before the request returns.
    EXPECT_TRUE(results.empty()) << "never inside the call";
    f.run();
    std::string const enosys = "generic " + std::to_string(ENOSYS);
    // The answers come in the order of the requests. Steps with a plain error callback get ENOSYS
    // in the generic category, while the two cures carry their failure inside the report, the boot
    // cure with its boot flag set.
    EXPECT_EQ((std::vector<std::string>{"eliminate " + enosys, "cure /f.moved error 100",
                                        "cure_boot /f.moved boot error 100", "quarantine " + enosys,
                                        "delete " + enosys}),
              results);
    registry_delegate.stop();
}

// What the neutraliser makes of those failures: recorded failures, never a
// silent success.
TEST_F(ThreatsEngineDelegate, ANeutralisationWithoutItsComponentsIsRecordedAsFailed)
{
    // The delegate serves the neutraliser as it does in the engine.
    px_threat_neutralizer_t neutralizer(f.inventory->io, &make());
    scoped_log_capture_t log;

    struct case_t
    {
        char const* name;
        // Wraps one neutraliser operation, so the loop below can run the cases alike and supply
        // its own threat and completion.
        std::function<void(threat_ptr_t const&, px_threat_neutralizer_t::completion_t)> ask;
        std::vector<int> events;
        std::string error_line;
    };
    // The events are those expected after the detection: 2 for a cure, 3 for a quarantine, 4 for a
    // delete. "Cure or delete" expects {2, 4}, because the failed cure is recorded and the delete
    // is then tried and recorded too; its error line is the delete's.
    case_t const cases[] = {
        {"cure", [&](threat_ptr_t const& t, auto done) { neutralizer.run(qm::THREAT_OP_CURE, t, qm::APP_GENERIC, 1, 0, false, done); },
         {2}, "Cure failed: Unexpected error: \"/nowhere/f\""},
        {"quarantine", [&](threat_ptr_t const& t, auto done) { neutralizer.run(qm::THREAT_OP_QUARANTINE, t, qm::APP_GENERIC, 1, 0, false, done); },
         {3}, "Quarantine failed: Function not implemented: \"/nowhere/f\""},
        {"delete", [&](threat_ptr_t const& t, auto done) { neutralizer.run(qm::THREAT_OP_DELETE, t, qm::APP_GENERIC, 1, 0, false, done); },
         {4}, "Delete failed: Function not implemented: \"/nowhere/f\""},
        {"cure or delete",
         [&](threat_ptr_t const& t, auto done) { neutralizer.run(qm::THREAT_OP_CURE_OR_DELETE, t, qm::APP_GENERIC, 1, 0, false, done); },
         {2, 4}, "Delete failed: Function not implemented: \"/nowhere/f\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh threat for each case, since the history grows with every step and would
        // otherwise carry over the events of the case before.
        auto threat = make_threat("/nowhere/f");
        bool completed = false;
        c.ask(threat, [&](threat_ptr_t const&) { completed = true; });
        ASSERT_TRUE(f.run_until([&] { return completed; }));
        std::vector<int> events;
        // Index 0 is the detection event from make_threat, not a neutralisation step, so it is
        // left out of the comparison.
        for (std::size_t i = 1; i < threat->history.size(); ++i) {
            events.push_back(threat->history[i].event);
            EXPECT_FALSE(threat->history[i].neutralized);
            // The history holds EC_UNEXPECTED_ERROR for a delete or quarantine as well, although
            // the log line gives the more exact "Function not implemented".
            EXPECT_EQ(qm::EC_UNEXPECTED_ERROR, threat->history[i].error.code());
        }
        EXPECT_EQ(c.events, events);
        EXPECT_TRUE(log.log().has(NB_LOG_ERROR, c.error_line));
    }
    // A failed elimination is reported at debug level, unlike the failures above, which are
    // errors.
    EXPECT_TRUE(log.log().has(NB_LOG_DEBUG, "Elimination: Function not implemented: \"/nowhere/f\""));
    // The neutraliser holds a pointer to the delegate, so it is stopped and destroyed here, before
    // TearDown stops the delegate.
    neutralizer.stop();
}

// The healer's lane of a cure: the requester's; for root's (a flow's own
// action, a stored or a registered threat) the file owner's.
TEST_F(ThreatsEngineDelegate, ACureGoesToTheRequestersLaneOrRootsToTheFileOwners)
{
    std::vector<std::string> lanes;
    helpers_t helpers;
    // Stands in for the healer and notes the requester's uid and the lane chosen for it. It
    // answers inside the call, so the list is complete without running the event loop.
    helpers.cure = [&](std::string const&, std::uint64_t, std::uint64_t, std::uint32_t uid, std::uint32_t lane,
                       place_ptr_t const&, cure_callback_t cb) {
        lanes.push_back(std::to_string(uid) + " in " + std::to_string(lane));
        cb({}, qm::ScanReport());
    };
    auto& d = make(helpers);
    // A threat whose file belongs to uid 1000. The ids 0, 7 and -1 used below show that the choice
    // of lane does not depend on the threat's id.
    auto const threat = [](std::int64_t id) {
        auto t = make_threat("/g");
        t->threat_id = id;
        t->stat.set_uid(1000);
        return t;
    };
    auto const ignore = [](boost::system::error_code const&, qm::ScanReport const&) {};
    // The same threat, but with the file owned by root.
    auto const roots = [&](std::int64_t id) {
        auto t = threat(id);
        t->stat.set_uid(0);
        return t;
    };
    // Requester 0 with a file of uid 1000 gives "0 in 1000": the work is still root's, only the
    // lane is the owner's. Requester 1000 stays in lane 1000 even for root's file, and root with
    // root's own file gives "0 in 0".
    d.async_cure(threat(0), 0, nullptr, ignore);
    d.async_cure(threat(7), 0, nullptr, ignore);
    d.async_cure(threat(-1), 0, nullptr, ignore);
    d.async_cure(threat(7), 1000, nullptr, ignore);
    d.async_cure(roots(7), 0, nullptr, ignore);
    d.async_cure(roots(7), 1000, nullptr, ignore);
    EXPECT_EQ((std::vector<std::string>{"0 in 1000", "0 in 1000", "0 in 1000", "1000 in 1000", "0 in 0",
                                        "1000 in 1000"}),
              lanes);
}

TEST_F(ThreatsEngineDelegate, ComponentsGetTheCurrentPathAndTheirResultsPassUnchanged)
{
    std::vector<std::string> calls;
    helpers_t helpers;
    // The cure component is given a bare path with the device and inode, not the threat, so the
    // delegate has to work out the current path itself; the expected call therefore names
    // "/f.moved".
    helpers.cure = [&](std::string const& path, std::uint64_t dev, std::uint64_t ino, std::uint32_t uid,
                       std::uint32_t lane, place_ptr_t const&, cure_callback_t cb) {
        calls.push_back("cure " + path + " " + std::to_string(dev) + ":" + std::to_string(ino) + " "
                        + std::to_string(uid) + " lane " + std::to_string(lane));
        qm::ScanReport r;
        r.set_object(path);
        r.set_cured(true);
        cb({}, r);
    };
    helpers.cure_boot = [&](std::string const& path, bool trace, report_callback_t cb) {
        calls.push_back("cure_boot " + path + (trace ? " trace" : ""));
        qm::ScanReport r;
        r.set_object(path);
        // A failure set by the component has to reach the caller as it is: this code comes out as
        // "/f.moved 26" in the results.
        r.set_error(qm::KP_CAN_NOT_BE_CURED);
        cb(r);
    };
    // Quarantine and delete receive the whole threat, so what is noted here is the detected path
    // "/f"; the later path is in the threat's history.
    helpers.quarantine = [&](threat_ptr_t const& t, std::uint32_t uid, error_callback_t cb) {
        calls.push_back("quarantine " + t->report.object() + " " + std::to_string(uid));
        cb(qm::make_error_code(qm::EC_FILE_EXISTS));
    };
    // The uid comes before the threat here, the other way round from quarantine. The underscore in
    // the member's name is there because delete is a keyword.
    helpers.delete_ = [&](std::uint32_t uid, threat_ptr_t const& t, error_callback_t cb) {
        calls.push_back("delete " + std::to_string(uid) + " " + t->report.object());
        cb(boost::system::error_code());
    };
    // Elimination gets a target filled in by the delegate: the current path, the file's identity
    // and the requester.
    helpers.eliminate = [&](px_elimination_target_t const& target, error_callback_t cb) {
        calls.push_back("eliminate " + target.path.string() + " " + std::to_string(target.dev) + ":" +
                        std::to_string(target.ino) + " as " + std::to_string(target.uid));
        cb(qm::make_error_code(qm::EC_NO_MEMORY));
    };
    auto& d = make(helpers);
    scoped_log_capture_t log;
    auto threat = make_threat("/f");
    threat->add_event(2).report.set_new_path("/f.moved");

    std::vector<std::string> results;
    auto error = [&](boost::system::error_code const& ec) { results.push_back(ec.message()); };
    auto report = [&](qm::ScanReport const& r) {
        results.push_back(r.object() + (r.cured() ? " cured" : "") +
                          (r.has_error() ? " " + std::to_string(r.error()) : ""));
    };
    // The components answer at once and the delegate passes that on within the call, so no loop is
    // run before the checks. Only a missing component is answered later.
    d.async_cure(threat, 1000, nullptr, [&](boost::system::error_code const&, qm::ScanReport const& r) { report(r); });
    d.async_cure_boot(threat, true, report);
    d.async_quarantine(threat, 1000, error);
    d.async_delete(threat, 1000, error);
    d.async_eliminate(threat, 1000, error);
    std::string const file = std::to_string(threat->stat.dev()) + ":" + std::to_string(threat->stat.ino());
    EXPECT_EQ((std::vector<std::string>{"cure /f.moved " + file + " 1000 lane 1000", "cure_boot /f.moved trace",
                                        "quarantine /f 1000", "delete 1000 /f", "eliminate /f.moved 1:2 as 1000"}),
              calls);
    // Each component returned a different outcome, so a result that was swapped, replaced or lost
    // between component and caller would show up here.
    EXPECT_EQ((std::vector<std::string>{"/f.moved cured", "/f.moved 26",
                                        qm::make_error_code(qm::EC_FILE_EXISTS).message(),
                                        boost::system::error_code().message(),
                                        qm::make_error_code(qm::EC_NO_MEMORY).message()}),
              results);
    auto const debug = log.log().texts(NB_LOG_DEBUG);
    // One timing line is expected for each operation, not one for the whole series.
    for (std::string name : {"async_cure", "async_cure_boot", "async_quarantine", "async_delete", "async_eliminate"})
        EXPECT_EQ(1, std::count_if(debug.begin(), debug.end(), [&](std::string const& line) {
                      std::string const head = name + ": elapsed ";
                      return line.compare(0, head.size(), head) == 0 && line.size() > head.size() + 3 &&
                             line.compare(line.size() - 3, 3, " mS") == 0;
                  }))
            << name;
}

TEST_F(ThreatsEngineDelegate, TimingLinesOnlyAtDebug)
{
    helpers_t helpers;
    helpers.quarantine = [](threat_ptr_t const&, std::uint32_t, error_callback_t cb) { cb(boost::system::error_code()); };
    auto& d = make(helpers);
    scoped_log_capture_t log;
    // Set after the capture is in place: the other tests find debug lines in their captures
    // although the fixture configures the error level, so a threshold set earlier might not hold.
    nb_log_threshold = NB_LOG_INFO;
    bool called = false;
    d.async_quarantine(make_threat("/f"), 0, [&](boost::system::error_code const&) { called = true; });
    // Shows that the operation did run, without which an empty log would prove nothing.
    EXPECT_TRUE(called);
    EXPECT_TRUE(log.log().entries().empty());
}

TEST_F(ThreatsEngineDelegate, AnIgnoreIsCheckedAgainstTheFileAndTheOrigin)
{
    scratch_dir_t dir("ignore");
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));  // reachable for uid 1000
    // This is root's file only because the test process is root, which the chown calls below need
    // as well. Mode 0644 lets uid 1000 read it but not write it.
    std::string const root_file = dir.write("root", "x");
    std::string const user_file = dir.write("user", "x");
    ASSERT_EQ(0, ::chmod(root_file.c_str(), 0644));
    ASSERT_EQ(0, ::chown(user_file.c_str(), 1000, 1000));
    ASSERT_EQ(0, ::chmod(user_file.c_str(), 0644));
    // Owned by uid 1000 but without any write bit, to tell a check of real write access from a
    // mere comparison of owners.
    std::string const read_only_file = dir.write("read-only", "x");
    ASSERT_EQ(0, ::chown(read_only_file.c_str(), 1000, 1000));
    ASSERT_EQ(0, ::chmod(read_only_file.c_str(), 0444));
    auto& d = make();

    enum class kind_t { known, modification, adware, none, archive, mail };
    struct case_t
    {
        char const* name;
        std::string path;
        std::uint32_t uid;
        qm::Application origin;
        kind_t kind;
        int refused;  // 0: allowed; else the errno, or 24 in the qm.Error category
    };
    int const denied = qm::EC_PERMISSION_DENIED;
    // The cases combine two rules. A requester other than root needs write access to the file,
    // whatever the origin; a missing path (ENOENT, or ENOTDIR below a plain file) is allowed. The
    // Juvane origin is also refused, even for root, when the existing file itself is a known virus
    // or a modification of one; adware, an empty report and a virus inside an archive or mail
    // pass.
    case_t const cases[] = {
        {"root may ignore anything", root_file, 0, qm::APP_GENERIC, kind_t::known, 0},
        {"the owner may ignore its file", user_file, 1000, qm::APP_GENERIC, kind_t::known, 0},
        {"a user may not ignore root's file", root_file, 1000, qm::APP_GENERIC, kind_t::known, denied},
        {"even with another origin", root_file, 1000, qm::APP_JUVANE, kind_t::adware, denied},
        {"a gone file may be ignored", dir.path() + "/gone", 1000, qm::APP_JUVANE, kind_t::known, 0},
        {"so may a path below a file", root_file + "/x", 1000, qm::APP_JUVANE, kind_t::known, 0},
        {"Juvane may not ignore a known virus", user_file, 1000, qm::APP_JUVANE, kind_t::known, denied},
        {"nor a modification of one", root_file, 0, qm::APP_JUVANE, kind_t::modification, denied},
        {"but root's gone file may be ignored", dir.path() + "/gone", 0, qm::APP_JUVANE, kind_t::known, 0},
        {"so may root's path below a file", root_file + "/x", 0, qm::APP_JUVANE, kind_t::modification, 0},
        {"Juvane: adware is fine", user_file, 1000, qm::APP_JUVANE, kind_t::adware, 0},
        {"Juvane: a report without a virus", user_file, 1000, qm::APP_JUVANE, kind_t::none, 0},
        {"Juvane: a known virus in an archive", user_file, 1000, qm::APP_JUVANE, kind_t::archive, 0},
        {"Juvane: a known virus in a mail", user_file, 1000, qm::APP_JUVANE, kind_t::mail, 0},
        {"root's file part is not looked at", "/" + std::string(5000, 'a'), 0, qm::APP_GENERIC, kind_t::known, 0},
        {"another failure of the check answers with its errno", "/" + std::string(5000, 'a'), 1000,
         qm::APP_GENERIC, kind_t::known, ENAMETOOLONG},
        {"the kernel's rule: no write bit for the owner either", read_only_file, 1000, qm::APP_GENERIC,
         kind_t::adware, denied},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto threat = make_threat(c.path);
        // Drops the known virus that make_threat put in, so that the case's kind alone decides
        // what the report holds.
        threat->report.clear_virus();
        auto add = [&](qm::VirusType type) {
            auto* v = threat->report.add_virus();
            v->set_type(type);
            v->set_name("Test.File");
        };
        if (c.kind == kind_t::modification)
            add(qm::KP_VIRUS_MODIFICATION);
        else if (c.kind == kind_t::adware)
            add(qm::KP_ADWARE);
        else if (c.kind != kind_t::none)
            add(qm::KP_KNOWN_VIRUS);
        // The container type is what sets these two cases apart from "known": the virus entry is
        // the same, but it lies inside the file.
        if (c.kind == kind_t::archive || c.kind == kind_t::mail)
            threat->report.mutable_archive()->set_type(c.kind == kind_t::archive ? qm::KP_ARCHIVE : qm::KP_MAIL);
        // The new path is a file that uid 1000 may write, so a check of the current path would
        // wrongly allow the cases that refuse root's file.
        threat->add_event(2).report.set_new_path(user_file);  // the detection path counts, not the current one
        // Empty means "no answer yet", which a default error code could not express because it
        // already means success.
        boost::optional<boost::system::error_code> answer;
        d.async_check_ignore(threat, c.uid, c.origin, [&](boost::system::error_code const& ec) { answer = ec; });
        EXPECT_FALSE(answer) << "never inside the call";
        ASSERT_TRUE(f.run_until([&] { return static_cast<bool>(answer); }));
        EXPECT_EQ(c.refused, answer->value()) << answer->message();
        if (c.refused) {
            // The value alone is ambiguous, since 24 is also a valid errno. Categories are single
            // objects, so comparing addresses tells a refusal by rule from a system failure such
            // as ENAMETOOLONG, which the path of 5000 characters provokes.
            EXPECT_EQ(c.refused == denied ? &qm::nb_proto_error_category() : &boost::system::system_category(),
                      &answer->category());
        }
    }
}

TEST_F(ThreatsEngineDelegate, AnIgnoreCheckAnswersNothingAfterStop)
{
    auto& d = make();
    bool answered = false;
    d.async_check_ignore(make_threat("/nowhere/f"), 1000, qm::APP_GENERIC,
                         [&](boost::system::error_code const&) { answered = true; });
    // The stop comes before the loop has run, so the check's answer has had no chance to be
    // delivered. TearDown stops the same delegate again, so stop() has to bear being called twice.
    d.stop();
    // The condition is never met, so this simply runs the loop for its limited time and gives a
    // late answer the chance to appear.
    f.run_until([] { return false; }, 100);
    EXPECT_FALSE(answered);
}


TEST_F(ThreatsEngineDelegate, TheOwnerLookupFillsTheStatAndTheUserName)
{
    scratch_dir_t dir("owner");
    std::string const known = dir.write("known", "x");
    std::string const unknown = dir.write("unknown", "x");
    ASSERT_EQ(0, ::chown(known.c_str(), 1000, 1000));
    ASSERT_EQ(0, ::chown(unknown.c_str(), 54321, 54321));
    auto& d = make();

    struct stat st;
    ASSERT_EQ(0, ::lstat(known.c_str(), &st));
    qm::FileStat stat;
    stat.set_size(99);  // left as it was
    std::string user = "before";
    // The user name is not checked after this call, because it depends on the password database of
    // the machine; the child below checks names against a database of its own.
    d.get_owner(known, stat, user);
    EXPECT_EQ(st.st_dev, stat.dev());
    EXPECT_EQ(st.st_ino, stat.ino());
    EXPECT_EQ(1000u, stat.uid());
    EXPECT_EQ(st.st_ctim.tv_sec, static_cast<time_t>(stat.ctime()));
    EXPECT_EQ(99u, stat.size());

    // The names, from a password database of the test's own: uid 1000 is
    // "ann", uid 54321 has no entry and its name stays as it was.
    scratch_dir_t db("owner-db");
    // The password database is replaced in a child process, so the test process keeps its own. The
    // child hands its findings back as printed text, which the parent then compares.
    auto const names = run_in_child([&] {
        std::string const problem = px_use_user_db(db.path(), "ann:x:1000:1000::/nonexistent:/bin/sh\n", "");
        // A non-empty text means that the database could not be put in place; the child passes it
        // on behind "skip: ", and the parent skips the test instead of failing it.
        if (!problem.empty()) {
            std::printf("skip: %s\n", problem.c_str());
            return;
        }
        for (std::string const& file : {known, unknown}) {
            qm::FileStat s;
            std::string name = "before";
            d.get_owner(file, s, name);
            std::printf("%u %s\n", static_cast<unsigned>(s.uid()), name.c_str());
        }
    });
    // The exit status is checked first, so a crashed child counts as a failure and cannot be taken
    // for a skip.
    ASSERT_EQ(0, names.status) << names.err;
    if (names.out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << names.out;
    EXPECT_EQ("1000 ann\n54321 before\n", names.out);

    // A missing file is reported by exception, not by an untouched stat. Reaching the line after
    // the call is therefore a failure in itself.
    try {
        d.get_owner(dir.path() + "/gone", stat, user);
        ADD_FAILURE() << "no exception";
    } catch (boost::filesystem::filesystem_error const& e) {
        // The right side is a portable error condition, so the comparison holds for ENOENT in the
        // system category too.
        EXPECT_EQ(boost::system::errc::no_such_file_or_directory, e.code());
        EXPECT_EQ(dir.path() + "/gone", e.path1().string());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("lstat"));
    }
}

TEST_F(ThreatsEngineDelegate, DigestsOfOneInodeAnswerEveryRequestInOrder)
{
    scratch_dir_t dir("digests");
    std::string const path = dir.write("f", "abc");
    auto& d = make();
    scoped_log_capture_t log;
    std::vector<std::string> got;
    auto request = [&](char const* name) {
        // The file's identity is read anew for each request; as the file is not touched in
        // between, both threats name the same inode.
        d.async_compute_hashes(threat_of(path), 0, [&got, name](boost::system::error_code const& ec,
                                                             px_hash_set_t const& h) {
            got.push_back(std::string(name) + " " + std::to_string(ec.failed()) + " " + hex(h.sha1) + " " +
                          hex(h.sha256));
        });
    };
    request("first");
    // Asked before the loop has run, so both requests are pending together and the first result
    // can answer the two of them.
    request("second");
    ASSERT_TRUE(f.run_until([&] { return got.size() == 2; }));
    std::string const digests =
        " 0 a9993e364706816aba3e25717850c26c9cd0d89d ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ((std::vector<std::string>{"first" + digests, "second" + digests}), got);
    f.run_until([] { return false; }, 100);  // the second job's result finds nothing pending
    // Still two: the second result must not call either callback again.
    EXPECT_EQ(2u, got.size());
    EXPECT_TRUE(log.log().texts(NB_LOG_WARNING).empty());
}

TEST_F(ThreatsEngineDelegate, AFailedDigestWarnsUnlessTheFileIsGone)
{
    scratch_dir_t dir("digests");
    std::string const gone = dir.write("gone", "abc");
    std::string const replaced = dir.write("replaced", "abc");
    // Both identities are taken before the files are changed, so the threats describe files that
    // are no longer at their paths.
    auto gone_threat = threat_of(gone);
    auto replaced_threat = threat_of(replaced);
    ASSERT_EQ(0, ::unlink(gone.c_str()));
    // Made while the old file exists: another inode for certain.
    ASSERT_EQ(0, ::rename(dir.write("new", "other").c_str(), replaced.c_str()));
    auto& d = make();
    scoped_log_capture_t log;

    std::vector<boost::system::error_code> codes;
    // Shared by both requests. A failed digest has to come with empty hashes, so that no partial
    // value can be taken for a digest.
    auto collect = [&](boost::system::error_code const& ec, px_hash_set_t const& h) {
        codes.push_back(ec);
        EXPECT_TRUE(h.sha1.empty() && h.sha256.empty());
    };
    // The requests run one after the other, so codes[0] belongs to the missing file and the log
    // can be checked before the second one may add its warning.
    d.async_compute_hashes(gone_threat, 0, collect);
    ASSERT_TRUE(f.run_until([&] { return codes.size() == 1; }));
    EXPECT_EQ(boost::system::errc::no_such_file_or_directory, codes[0]);
    EXPECT_TRUE(log.log().texts(NB_LOG_WARNING).empty());

    d.async_compute_hashes(replaced_threat, 0, collect);
    ASSERT_TRUE(f.run_until([&] { return codes.size() == 2; }));
    // The path can be opened, but its inode is not the one the threat was made with. Hashing it
    // would give the digest of another file, "other" instead of "abc".
    EXPECT_EQ(qm::make_error_code(qm::EC_FILE_WAS_CHANGED), codes[1]);
    auto const warnings = log.log().texts(NB_LOG_WARNING);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(0u, warnings[0].find("Cannot compute hash: ")) << warnings[0];
    EXPECT_NE(std::string::npos, warnings[0].find(": \"" + replaced + "\"")) << warnings[0];
}

TEST_F(ThreatsEngineDelegate, ATokenIsValidWhenTheConfigurationDaemonNamesItsOwner)
{
    using Out = qm::Pellax2MorvadMessage;
    using In = qm::Morvad2PellaxMessage;
    auto& d = make();
    std::vector<std::string> got;
    // Both checks are open at the same time; nothing is answered until the responses are delivered
    // below.
    d.async_check_token("good", [&](bool ok) { got.push_back(std::string("good ") + (ok ? "valid" : "invalid")); });
    d.async_check_token("bad", [&](bool ok) { got.push_back(std::string("bad ") + (ok ? "valid" : "invalid")); });
    f.run();
    ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST));
    ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST));

    // The response repeats the token and carries a passport naming its owner, which is what makes
    // the token valid. The second response has an error and no passport, so its token counts as
    // invalid.
    auto valid = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    valid.set_token("good");
    valid.mutable_token_passport()->set_app(qm::APP_JUVANE);
    valid.mutable_token_passport()->set_pid(5);
    f.deliver(valid);
    auto refused = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    refused.set_token("bad");
    refused.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
    f.deliver(refused);
    // No further run of the loop is needed: the callbacks have been called by the time the
    // delivery returns.
    EXPECT_EQ((std::vector<std::string>{"good valid", "bad invalid"}), got);
}

TEST_F(ThreatsEngineDelegate, TheConfigurationSlotRunsAfterEveryAppliedConfiguration)
{
    auto& d = make();
    int calls = 0;
    // SetUp has already applied a configuration, but before this connection, so the count starts
    // at 0 and reaches 2 after the next two.
    boost::signals2::connection c = d.connect_config([&] { ++calls; });
    f.configure(px_stderr_config(qm::LOG_LEVEL_ERROR), 2);
    f.configure(px_stderr_config(qm::LOG_LEVEL_ERROR), 3);
    EXPECT_EQ(2, calls);
    // The slot refers to a local counter, and a plain signals2 connection does not disconnect when
    // it goes out of scope, so it is cut here while the counter exists. The configuration that
    // follows then leaves the count at 2.
    c.disconnect();
    f.configure(px_stderr_config(qm::LOG_LEVEL_ERROR), 4);
    EXPECT_EQ(2, calls);
}

}  // namespace
