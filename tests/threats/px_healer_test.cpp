#include "threats/px_healer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/future.hpp>
#include <gtest/gtest.h>

#include "common/cure_request.h"
#include "common/capture_log.h"
#include "common/inode_flags.h"
#include "common/kelpra_process.h"
#include "common/read_file.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_scan_error.h"
#include "kelpra/kelpra_cure.h"
#include "scan/px_cure_reconcile.h"
#include "scan/px_file.h"
#include "threats/px_op_handler_registry.h"

namespace {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

// A cure handler's client link that keeps the requests it would send.
class handler_link_t : public px_op_handler_t::delegate_t
{
public:
    void handle_cure_request(std::uint32_t serial, std::string const& path) override
    {
        cures.emplace_back(serial, path);
    }
    void handle_quarantine_request(std::uint32_t, qm::QEntry) override {}
    void handle_delete_request(std::uint32_t, std::string const&, qm::FileStat) override {}
    void handle_restore_qentry_request(std::uint32_t, qm::QEntry, std::string const&, qm::FileStat) override {}
    void handle_discovery_request(std::uint32_t, px_op_handler_t::paths_t const&,
                                  px_op_handler_t::paths_t const&) override
    {
    }
    void handle_update_qentry_request(std::uint32_t, qm::QEntry) override {}
    std::string const& handler_name() const override { return name_; }

    std::vector<std::pair<std::uint32_t, std::string>> cures;

private:
    std::string name_ = "Client 0x1";
};

int flags_of(std::string const& path)
{
    return px_flags_of(path);
}

bool add_flags(std::string const& path, int bits)
{
    int const flags = px_flags_of(path);
    return flags >= 0 && px_set_flags_of(path, flags | bits);
}

void remove_flags(std::string const& path, int bits)
{
    px_set_flags_of(path, px_flags_of(path) & ~bits);
}

class Healer : public testing::Test
{
protected:
    void SetUp() override { f.configure(px_captured_config()); }

    px_healer_t& healer() { return *f.inventory->healer; }

    // Queues root's cure of `path` (as the file is now); its report lands in
    // reports, the daemon's refusal in refusals.
    void cure(std::string const& path, std::uint32_t uid = 0)
    {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        healer().cure(path, st.st_dev, st.st_ino, uid, [this](px_cure_result_t const& result) {
            reports.push_back(result.report);
            refusals.push_back(result.error);
        });
    }

    // Waits for the engine lookup and answers it with the engine's socket
    // (or with `error`).
    void answer_kp(qm::ErrorCode error = qm::EC_OK) { answer_kp(engine, error); }
    void answer_kp(kelpra_process_t& with, qm::ErrorCode error = qm::EC_OK)
    {
        ASSERT_TRUE(kp_requested());
        In answer = px_morvad_message(In::GET_KP_RESPONSE);
        if (error != qm::EC_OK)
            answer.mutable_error()->set_code(error);
        else
            answer.set_socket_path(with.socket_path());
        f.deliver(answer);
    }

    // Turns the loop until the engine lookup arrives (a lost link, for one,
    // reaches the healer only while the loop turns).
    bool kp_requested()
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            f.run_until([&] {
                pollfd p{f.peer.fd(), POLLIN, 0};
                return ::poll(&p, 1, 0) == 1;
            }, 200);
            Out message;
            if (f.peer.receive(message, 50))
                return message.tag() == Out::GET_KP_REQUEST;
        }
        return false;
    }

    bool reported(std::size_t n) { return f.run_until([&] { return reports.size() >= n; }, 20000); }

    // The healer's own lines at `level`.
    std::vector<std::string> lines(int level)
    {
        std::vector<std::string> out;
        for (auto const& text : capture.log().texts(level))
            if (text.rfind("Cure", 0) == 0)
                out.push_back(text);
        return out;
    }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    kelpra_process_t engine;
    scratch_dir_t dir{"px-healer"};
    std::vector<qm::ScanReport> reports;
    std::vector<boost::system::error_code> refusals;
};

} // namespace

TEST_F(Healer, CuresOverOneLinkWithTheCureOptionsAndClosesItWhenIdle)
{
    std::string const first = dir.write("first", "kelpra: cure\n");
    std::string const second = dir.write("second", "kelpra: cure\n");
    cure(first);
    cure(second);
    answer_kp();
    ASSERT_TRUE(reported(2)) << engine.log();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(i == 0 ? first : second, reports[i].object());
        EXPECT_TRUE(reports[i].cured()) << reports[i].ShortDebugString();
        EXPECT_EQ("Kelpra-Cure-Test", reports[i].virus(0).name());
    }
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(first));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(second));

    auto const journal = engine.wait_journal(2);
    ASSERT_EQ(2u, journal.size());
    for (auto const& entry : journal) {
        EXPECT_EQ(1u, entry.connection) << "one link serves the burst";
        px_expect_cure_request(entry.request);
    }
    // The engine notes the end of a connection.
    EXPECT_TRUE(f.run_until([&] { return engine.log().find("kelpra: #1: at most") != std::string::npos; }))
        << engine.log();
    EXPECT_TRUE(f.peer.quiet(50)) << "no second engine lookup";
}

// A cure whose place is dropped while it waits for the engine leaves its
// lane: it ends with ECANCELED and never reaches the engine; the job behind
// it asks for the engine anew and is cured. One dropped after it went to
// work is cured all the same.
TEST_F(Healer, ACureDroppedBeforeItGoesToWorkLeavesItsLane)
{
    std::string const dropped = dir.write("dropped", "kelpra: cure\n");
    std::string const kept = dir.write("kept", "kelpra: cure\n");
    std::string const late = dir.write("late", "kelpra: cure\n");
    px_op_places_t places;
    auto const queue = [&](std::string const& path, px_op_places_t::place_ptr_t const& place) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        healer().cure(path, st.st_dev, st.st_ino, 0, 0, place, [this](px_cure_result_t const& result) {
            reports.push_back(result.report);
            refusals.push_back(result.error);
        });
    };
    auto const first = places.admit(0, true);
    queue(dropped, first);
    cure(kept);
    // The first waits for the engine's socket.
    first->drop();
    EXPECT_EQ(0u, places.ops(0));
    ASSERT_TRUE(reported(1));
    EXPECT_EQ(boost::system::errc::operation_canceled, refusals[0]);
    EXPECT_EQ(dropped, reports[0].object());

    answer_kp();
    ASSERT_TRUE(reported(2)) << engine.log();
    EXPECT_TRUE(reports[1].cured()) << reports[1].ShortDebugString();
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(dropped));
    EXPECT_EQ(1u, engine.wait_journal(1).size());

    auto const third = places.admit(0, true);
    queue(late, third);
    answer_kp();
    ASSERT_TRUE(f.run_until([&] { return engine.journal().size() == 2; }, 20000));
    third->drop();
    ASSERT_TRUE(reported(3)) << engine.log();
    EXPECT_FALSE(refusals[2]);
    EXPECT_TRUE(reports[2].cured()) << reports[2].ShortDebugString();
}

TEST_F(Healer, AnEngineThatCannotCureGivesItsError)
{
    std::string const file = dir.write("stubborn", "kelpra: cure fails\n");
    cure(file);
    answer_kp();
    ASSERT_TRUE(reported(1));
    EXPECT_EQ(qm::KP_CAN_NOT_BE_CURED, reports[0].error());
    EXPECT_FALSE(reports[0].cured());
    EXPECT_EQ("kelpra: cure fails\n", read_file_or_empty(file));
}

// The engine only reports the cure by deletion; the healer removes the
// file it checked.
TEST_F(Healer, ACureByDeletionRemovesTheCheckedFile)
{
    std::string const file = dir.write("doomed", "kelpra: cure deletes\n");
    cure(file);
    answer_kp();
    ASSERT_TRUE(reported(1)) << engine.log();
    EXPECT_TRUE(reports[0].cured_by_deletion()) << reports[0].ShortDebugString();
    EXPECT_TRUE(reports[0].cured());
    EXPECT_FALSE(reports[0].has_error());
    EXPECT_FALSE(boost::filesystem::exists(file));
}

TEST_F(Healer, AJobLostWithTheLinkIsSentAgainOnANewOne)
{
    std::string const file = dir.write("shy", "kelpra: cure drops once\n");
    cure(file);
    answer_kp();
    answer_kp();
    ASSERT_TRUE(reported(1)) << engine.log();
    EXPECT_TRUE(reports[0].cured()) << reports[0].ShortDebugString();
    auto const journal = engine.wait_journal(2);
    ASSERT_EQ(2u, journal.size());
    EXPECT_EQ(2u, journal[1].connection);
    auto const debug = lines(NB_LOG_DEBUG);
    EXPECT_EQ(1, std::count_if(debug.begin(), debug.end(), [](std::string const& l) {
                  return l.rfind("Cure: Kelpra disconnected: ", 0) == 0;
              }));
}

// A cure under way when its requester goes runs to its end: the engine may
// have changed the file already. A lost link sends it again, and it is cured.
TEST_F(Healer, ACureUnderWayWhoseRequesterGoesIsSentAgainAfterALostLink)
{
    std::string const file = dir.write("shy", "kelpra: cure drops once\n");
    px_op_places_t places;
    auto const place = places.admit(1000, true);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &st));
    healer().cure(file, st.st_dev, st.st_ino, 0, 0, place, [this](px_cure_result_t const& result) {
        reports.push_back(result.report);
        refusals.push_back(result.error);
    });
    answer_kp();
    // The request goes out on the event loop, after the worker checked the
    // file: the loop turns until the engine has it.
    ASSERT_TRUE(f.run_until([&] { return engine.journal().size() == 1; }, 20000)) << engine.log();
    // The link is lost; the retry waits for the engine's socket.
    place->drop();
    answer_kp();
    ASSERT_TRUE(reported(1)) << engine.log();
    EXPECT_FALSE(refusals[0]) << refusals[0].message();
    EXPECT_TRUE(reports[0].cured()) << reports[0].ShortDebugString();
    EXPECT_EQ(2u, engine.wait_journal(2).size());
}

TEST_F(Healer, AJobThatBringsTheEngineDownIsGivenUpAfterThreeAttempts)
{
    std::string const poison = dir.write("poison", "kelpra: cure drops always\n");
    std::string const next = dir.write("next", "kelpra: cure\n");
    cure(poison);
    cure(next);
    for (unsigned attempt = 0; attempt < px_healer_t::max_attempts; ++attempt)
        answer_kp();
    ASSERT_TRUE(reported(1)) << engine.log() << testing::PrintToString(capture.log().entries());
    EXPECT_EQ(poison, reports[0].object());
    EXPECT_EQ(qm::KP_UNEXPECTED_ERROR, reports[0].error());
    EXPECT_EQ(qm::EC_UNEXPECTED_ERROR, nb_scan_error_to_proto_error(reports[0].error()));
    // The cause, for the caller's answer: the link, in words.
    EXPECT_EQ(qm::EC_LINK_DISCONNECTED, nb_error_code_to_proto_error(refusals[0]));
    EXPECT_EQ("the scanning engine closed the link on every attempt", refusals[0].message());
    EXPECT_EQ(3u, engine.journal().size()) << "no fourth attempt";
    EXPECT_EQ(std::vector<std::string>{"Cure: given up after 3 attempts: \"" + poison + "\""},
              lines(NB_LOG_WARNING));

    answer_kp();
    ASSERT_TRUE(reported(2)) << engine.log();
    EXPECT_TRUE(reports[1].cured()) << "the next job is served";
}

TEST_F(Healer, NoEngineEndsTheWaitingJobsAndALaterOneAsksAgain)
{
    std::string const file = dir.write("waiting", "kelpra: cure\n");
    cure(file);
    cure(file);
    answer_kp(qm::EC_NO_KELPRA);
    // The job behind asks again while the answer is being handed out, and
    // so shares it.
    ASSERT_TRUE(reported(2));
    for (auto const& report : reports) {
        EXPECT_EQ(qm::KP_UNEXPECTED_ERROR, report.error());
        EXPECT_EQ(0, report.virus_size());
    }
    auto const warnings = lines(NB_LOG_WARNING);
    ASSERT_EQ(2u, warnings.size()) << testing::PrintToString(warnings);
    EXPECT_EQ("Cure: Cannot get Kelpra: Kelpra is not available", warnings[0]);
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(file));

    cure(file);
    answer_kp();
    ASSERT_TRUE(reported(3));
    EXPECT_TRUE(reports[2].cured());
}

TEST_F(Healer, AnUnreachableEngineSocketEndsTheJob)
{
    cure(dir.write("f", "kelpra: cure\n"));
    ASSERT_TRUE(kp_requested());
    In answer = px_morvad_message(In::GET_KP_RESPONSE);
    answer.set_socket_path(dir.path() + "/no-such-socket");
    f.deliver(answer);
    ASSERT_TRUE(reported(1));
    EXPECT_EQ(qm::KP_UNEXPECTED_ERROR, reports[0].error());
    auto const warnings = lines(NB_LOG_WARNING);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(0u, warnings[0].find("Cure: Cannot connect to Kelpra: ")) << warnings[0];
}

TEST_F(Healer, AnImmutableFileInAnAppendOnlyDirectoryIsCuredAndKeepsItsFlags)
{
    std::string const sub = dir.path() + "/locked";
    ::mkdir(sub.c_str(), 0700);
    std::string const file = dir.write("locked/f", "kelpra: cure\n");
    if (!add_flags(file, FS_IMMUTABLE_FL))
        GTEST_SKIP() << "the file system of " << dir.path() << " keeps no settable inode flags";
    ASSERT_TRUE(add_flags(sub, FS_APPEND_FL));
    cure(file);
    answer_kp();
    bool const done = reported(1);
    // The flags are set again on the healer's worker once the report is out.
    int const both = FS_IMMUTABLE_FL | FS_APPEND_FL;
    f.run_until([&] { return (flags_of(file) & both) != 0 && (flags_of(sub) & both) != 0; });
    int const file_flags = flags_of(file);
    int const dir_flags = flags_of(sub);
    remove_flags(file, FS_IMMUTABLE_FL);
    remove_flags(sub, FS_APPEND_FL);
    ASSERT_TRUE(done);
    EXPECT_TRUE(reports[0].cured()) << reports[0].ShortDebugString();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file));
    EXPECT_EQ(FS_IMMUTABLE_FL, file_flags & both);
    EXPECT_EQ(FS_APPEND_FL, dir_flags & both);
}

TEST_F(Healer, BootRecordsAreCuredEachWithItsShellTraceAndTheDiskReread)
{
    kelpra_options_t options;
    options.rules = "virus */boot-* KP_KNOWN_VIRUS Boot.Test\n";
    kelpra_process_t boot_engine(options);
    // Regular files stand in for the devices: the disk steps fail on them
    // with their Warnings, which shows that they ran.
    std::string const first = dir.write("boot-1", std::string(512, '\0'));
    std::string const second = dir.write("boot-2", std::string(512, '\0'));
    healer().cure_boot(first, true, [this](qm::ScanReport const& r) { reports.push_back(r); });
    healer().cure_boot(second, false, [this](qm::ScanReport const& r) { reports.push_back(r); });
    answer_kp(boot_engine);
    ASSERT_TRUE(reported(2)) << boot_engine.log();
    for (auto const& report : reports) {
        EXPECT_TRUE(report.boot());
        EXPECT_TRUE(report.cured()) << report.ShortDebugString();
    }
    auto const journal = boot_engine.wait_journal(2);
    ASSERT_EQ(2u, journal.size());
    EXPECT_TRUE(journal[0].request.scan_boot_request().cure());
    EXPECT_TRUE(journal[0].request.scan_boot_request().shell_trace());
    EXPECT_TRUE(journal[1].request.scan_boot_request().cure());
    EXPECT_FALSE(journal[1].request.scan_boot_request().shell_trace());
    auto const warnings = capture.log().texts(NB_LOG_WARNING);
    EXPECT_EQ(2, std::count_if(warnings.begin(), warnings.end(), [](std::string const& w) {
                  return w.rfind("Rereading partition tables: ", 0) == 0;
              })) << testing::PrintToString(warnings);
}

TEST_F(Healer, AThreatBelowACureHandlersPrefixGoesToItsClient)
{
    handler_link_t link;
    px::Handlers flags;
    flags.set_cure(true);
    auto const handler = f.inventory->op_handlers->register_handlers(link, flags, {dir.path() + "/h"});
    std::string const beside = dir.write("hx", "kelpra: cure\n");
    cure(dir.path() + "/h/a");
    ASSERT_EQ(1u, link.cures.size());
    EXPECT_EQ(dir.path() + "/h/a", link.cures[0].second);
    EXPECT_TRUE(f.peer.quiet(50)) << "the engine is not asked for";

    // Jobs behind it wait; the next one, next to the prefix, goes to the engine.
    cure(beside);
    qm::ScanReport answer;
    answer.set_object(dir.path() + "/h/a");
    answer.set_cured(true);
    EXPECT_FALSE(handler->on_cure_response(link.cures[0].first, answer));
    ASSERT_EQ(1u, reports.size());
    EXPECT_TRUE(reports[0].cured()) << "the client's report decides";
    answer_kp();
    ASSERT_TRUE(reported(2));
    EXPECT_TRUE(reports[1].cured());
    EXPECT_EQ(1u, link.cures.size());

    // A quarantined file below the prefix is still cured by the engine.
    auto promise = std::make_shared<boost::promise<px_cure_result_t>>();
    ::mkdir((dir.path() + "/h").c_str(), 0700);
    std::string const kept = dir.write("h/kept", "kelpra: cure\n");
    struct stat st {};
    ASSERT_EQ(0, ::lstat(kept.c_str(), &st));
    px_fd_t const held(::open((dir.path() + "/h").c_str(), O_RDONLY | O_DIRECTORY));
    healer().cure_quarantined_file(held, dir.path() + "/h", "kept", st.st_dev, st.st_ino, 0,
                                   [promise](px_cure_result_t const& r) { promise->set_value(r); });
    answer_kp();
    auto future = promise->get_future();
    ASSERT_TRUE(f.run_until([&] { return future.is_ready(); }));
    px_cure_result_t const result = future.get();
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_TRUE(result.report.cured());
    EXPECT_EQ(kept, result.report.object());
    EXPECT_EQ(1u, link.cures.size());
}

TEST_F(Healer, AHandlerThatGoesAwayEndsTheCureWithItsError)
{
    handler_link_t link;
    px::Handlers flags;
    flags.set_cure(true);
    auto const handler = f.inventory->op_handlers->register_handlers(link, flags, {"/p/h"});
    cure("/p/h/f");
    ASSERT_EQ(1u, link.cures.size());
    f.inventory->op_handlers->unregister(handler, qm::make_error_code(qm::EC_LINK_DISCONNECTED));
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("/p/h/f", reports[0].object());
    EXPECT_EQ(qm::KP_UNEXPECTED_ERROR, reports[0].error());
    EXPECT_EQ(std::vector<std::string>{"Cure: Link disconnected"}, lines(NB_LOG_WARNING));
}

// The engine gets the checked file as the healer's own descriptor, and the
// report comes back with real paths; the new name the engine asks for is
// given to that very file.
TEST_F(Healer, TheEngineGetsAPrivateLinkAndTheReportRealPaths)
{
    std::string const file = dir.write("kept", "kelpra: cure renames\n");
    struct stat before {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &before));
    cure(file);
    answer_kp();
    ASSERT_TRUE(reported(1)) << engine.log();
    EXPECT_FALSE(refusals[0]) << refusals[0].message();
    EXPECT_EQ(file, reports[0].object());
    EXPECT_TRUE(reports[0].cured()) << reports[0].ShortDebugString();
    EXPECT_EQ(file + ".vir", reports[0].new_path());
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file + ".vir"));
    struct stat after {};
    ASSERT_EQ(0, ::lstat((file + ".vir").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino) << "the cured file itself took the name";
    EXPECT_EQ(1u, after.st_nlink) << "no other link of it is left";
    EXPECT_FALSE(boost::filesystem::exists(file));
    auto const journal = engine.wait_journal(1);
    ASSERT_EQ(1u, journal.size());
    std::string const handed = journal[0].request.scan_file_request().path();
    EXPECT_TRUE(std::regex_match(handed, px_staged_path("kept"))) << handed;
    // The stage went with the answer.
    std::string const stage = handed.substr(0, handed.rfind('/'));
    EXPECT_FALSE(boost::filesystem::exists(stage)) << stage;
}

// What the engine's report asks of the file is done to the checked file
// only, and a name that no longer holds it fails the cure: the engine
// (--swap-on-cure) exchanges the file's name with a link to a file outside
// the directory as it receives the request.
TEST_F(Healer, AReportsDeletionOrNewNameIsMadeOnTheCheckedFileOnly)
{
    std::string const outside = dir.write("outside", "kelpra: cure\n");
    struct case_t
    {
        char const* name;
        char const* mark;
        bool swapped;
        char const* taken;  // a file already at the new name
        boost::system::error_code refusal;
        char const* at_name;  // what the name holds after (a name not swapped)
        char const* at_new;   // what "<name>.kelpra" holds after
    } const cases[] = {
        {"deletion of a name swapped for a link", "kelpra: cure deletes\n", true, nullptr,
         qm::make_error_code(qm::EC_FILE_WAS_CHANGED), nullptr, ""},
        {"a cure of a name swapped for a link", "kelpra: cure\n", true, nullptr,
         qm::make_error_code(qm::EC_FILE_WAS_CHANGED), nullptr, ""},
        {"a deletion said while the cured file is at a new name, which is taken",
         "kelpra: cure deletes, new path\n", false, "mine\n",
         px_cure_refusal_code(px_cure_refusal_t::not_deleted_changed),
         kelpra_cured_text, "mine\n"},
        {"a deletion said while the file is kept at its own name", "kelpra: cure deletes, file kept\n", false,
         nullptr, px_cure_refusal_code(px_cure_refusal_t::not_deleted), "kelpra: cure deletes, file kept\n", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string const sub = dir.path() + "/case" + std::to_string(i);
        ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
        std::string const file = dir.write("case" + std::to_string(i) + "/f", c.mark);
        std::string const link = sub + "/link";
        ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));
        if (c.taken)
            dir.write("case" + std::to_string(i) + "/f.kelpra", c.taken);
        kelpra_options_t options;
        if (c.swapped)
            options.swap_on_cure = {file, link};
        kelpra_process_t swapping(options);
        std::size_t const n = reports.size();
        cure(file);
        answer_kp(swapping);
        ASSERT_TRUE(reported(n + 1)) << swapping.log();
        EXPECT_EQ(c.refusal, refusals[n]) << refusals[n].message();
        EXPECT_EQ(file, reports[n].object());
        EXPECT_EQ(!c.refusal, reports[n].cured()) << reports[n].ShortDebugString();
        if (c.refusal)
            EXPECT_FALSE(reports[n].has_new_path()) << reports[n].new_path();
        else
            EXPECT_EQ(file, reports[n].new_path());
        EXPECT_EQ("kelpra: cure\n", read_file_or_empty(outside)) << "the link's target is untouched";
        if (c.swapped) {
            char target[4096] = {};
            ASSERT_LT(0, ::readlink(file.c_str(), target, sizeof target - 1)) << "the link stays";
            EXPECT_EQ(outside, target);
            // The checked file, now at the link's name: cured in place, or
            // left for the healer to remove.
            EXPECT_EQ(std::string(c.mark) == "kelpra: cure\n" ? kelpra_cured_text : c.mark,
                      read_file_or_empty(link));
        } else {
            EXPECT_EQ(c.at_name, read_file_or_empty(file));
        }
        EXPECT_EQ(c.at_new, read_file_or_empty(file + ".kelpra"));
    }
}

// An engine that names a new path outside the file's directory: the cure
// fails, and its report names no new path for anything to take.
TEST_F(Healer, ANewPathOutsideTheFilesDirectoryFailsTheCure)
{
    std::string const sub = dir.path() + "/sub";
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
    std::string const mark = "kelpra: cure deletes, new path outside\n";
    std::string const file = dir.write("sub/kept", mark);
    cure(file);
    answer_kp();
    ASSERT_TRUE(reported(1)) << engine.log();
    EXPECT_EQ(px_cure_refusal_code(px_cure_refusal_t::new_path_outside), refusals[0]);
    EXPECT_EQ(qm::EC_PROTOCOL_VIOLATION, nb_error_code_to_proto_error(refusals[0]));
    EXPECT_EQ("the engine's new path is outside the file's directory", refusals[0].message());
    EXPECT_EQ(file, reports[0].object());
    EXPECT_FALSE(reports[0].cured());
    EXPECT_FALSE(reports[0].has_new_path()) << reports[0].new_path();
    EXPECT_EQ(mark, read_file_or_empty(file));
    auto const warnings = lines(NB_LOG_WARNING);
    ASSERT_EQ(1u, warnings.size()) << testing::PrintToString(warnings);
    std::regex const line("Cure: New path outside the file's directory: \"(.*)/\\.\\./kept\\.kelpra\": \"" + file
                          + "\"");
    std::smatch got;
    ASSERT_TRUE(std::regex_match(warnings[0], got, line)) << warnings[0];
    EXPECT_TRUE(std::regex_match(got[1].str() + "/kept", px_staged_path("kept"))) << got[1];
}

// Refusals: no request reaches the engine and the files stay as they are.
TEST_F(Healer, AFileThatIsNoLongerTheRecordedOneOrThatTheUserMayNotChangeIsNotCured)
{
    ::chmod(dir.path().c_str(), 0755);  // searchable by the user
    std::string const other = dir.write("other", "kelpra: cure\n");
    std::string const swapped = dir.write("swapped", "kelpra: cure\n");
    std::string const linked = dir.write("linked", "kelpra: cure\n");
    ASSERT_EQ(0, ::link(other.c_str(), (dir.path() + "/second-name").c_str()));
    std::string const locked = dir.write("locked", "kelpra: cure\n");
    ::chown(locked.c_str(), 1000, 1000);
    bool const flags = add_flags(locked, FS_IMMUTABLE_FL);

    cure(swapped);  // recorded as it is now, then swapped for a link
    ASSERT_EQ(0, ::unlink(swapped.c_str()));
    ASSERT_EQ(0, ::symlink(other.c_str(), swapped.c_str()));
    cure(other, 1000);  // root's, with a second name
    if (flags)
        cure(locked, 1000);  // the user's own, immutable
    answer_kp();
    std::size_t const n = flags ? 3 : 2;
    bool const done = reported(n);
    if (flags)
        remove_flags(locked, FS_IMMUTABLE_FL);
    ASSERT_TRUE(done) << engine.log();
    // Root's job and the user's run in lanes of their own: in either order.
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(reports[i].object());
        EXPECT_FALSE(reports[i].cured());
        if (reports[i].object() == swapped) {
            EXPECT_EQ(qm::make_error_code(qm::EC_FILE_WAS_CHANGED), refusals[i]);
        } else {
            EXPECT_EQ(qm::make_error_code(qm::EC_PERMISSION_DENIED), refusals[i]);
            EXPECT_EQ(qm::KP_NO_ACCESS, reports[i].error());
        }
    }
    EXPECT_TRUE(engine.journal().empty()) << "no request went out";
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(other));
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(locked));
}

// A report that arrives when the name holds another file is not this
// threat's cure.
TEST_F(Healer, AFileSwappedWhileTheEngineCuresFailsTheCure)
{
    kelpra_options_t options;
    options.rules = "delay */slow 1500\n";
    kelpra_process_t slow(options);
    std::string const file = dir.write("slow", "kelpra: cure\n");
    std::string const replacement = dir.write("replacement", "kelpra: cure\n");
    cure(file);
    answer_kp(slow);
    ASSERT_TRUE(f.run_until([&] { return !slow.journal().empty(); }, 20000)) << slow.log();
    ASSERT_EQ(0, ::rename(replacement.c_str(), file.c_str()));
    ASSERT_TRUE(reported(1)) << slow.log();
    EXPECT_EQ(qm::make_error_code(qm::EC_FILE_WAS_CHANGED), refusals[0]);
    EXPECT_FALSE(reports[0].cured());
    EXPECT_EQ(file, reports[0].object());
}

// A file on a mount point a user controls gets no private link (logged at
// Info with the reason): the engine is handed the checked file itself,
// bound at its name in a place of its own in the handed places, and the binding is gone once the engine
// answered, so that the path names nothing when the answer is passed on.
TEST_F(Healer, WithoutAPrivateLinkTheFileItselfIsHandedAndItsBindingGoesWithTheAnswer)
{
    std::string const home = dir.path() + "/home";
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, ::chown(home.c_str(), 1000, 1000));
    ASSERT_EQ(0, ::mkdir((home + "/mnt").c_str(), 0755));
    if (::mount("tmpfs", (home + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    std::string const file = home + "/mnt/a.com";
    std::ofstream(file) << "kelpra: cure\n";
    struct stat st {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &st));
    std::string at_answer;
    std::string handed;
    healer().cure(file, st.st_dev, st.st_ino, 0, [&](px_cure_result_t const& result) {
        reports.push_back(result.report);
        refusals.push_back(result.error);
        std::smatch got;
        std::string const log = engine.log();
        if (std::regex_search(log, got, std::regex("cure of (\\S+)\n"))) {
            handed = got[1];
            struct stat now {};
            at_answer = ::stat(handed.c_str(), &now) == 0 ? "present" : "nothing";
        }
    });
    answer_kp();
    bool const done = reported(1);
    ::umount2((home + "/mnt").c_str(), MNT_DETACH);
    ASSERT_TRUE(done) << engine.log();
    EXPECT_FALSE(refusals[0]) << refusals[0].message();
    EXPECT_TRUE(reports[0].cured());
    EXPECT_EQ(file, reports[0].object());
    ASSERT_TRUE(px_handed_places());
    // At its own name in a place of its own.
    EXPECT_TRUE(std::regex_match(handed, px_handed_stage_path(px_handed_places()->path().string(), "a.com")))
        << handed;
    EXPECT_EQ("nothing", at_answer);
    std::string const why = "Cure: no private link of " + nb_log_quoted(file) + ": the top directory "
                            + nb_log_quoted(home + "/mnt") + " of the file's file system: ";
    bool logged = false;
    for (auto const& text : capture.log().texts(NB_LOG_INFO))
        logged = logged
                 || (text.rfind(why, 0) == 0 && text.find("; the engine is handed the file itself") != std::string::npos);
    EXPECT_TRUE(logged) << why;
}

// A directory on the way replaced by a file is a changed file, for a user
// as for root; only a link refuses a user.
TEST_F(Healer, ADirectoryReplacedByAFileIsAChangedFileNotARefusal)
{
    ::chmod(dir.path().c_str(), 0755);
    std::string const sub = dir.path() + "/d";
    ASSERT_EQ(0, ::mkdir(sub.c_str(), 0755));
    std::string const file = dir.write("d/f", "kelpra: cure\n");
    struct stat st {};
    ASSERT_EQ(0, ::lstat(file.c_str(), &st));
    ASSERT_EQ(0, ::unlink(file.c_str()));
    ASSERT_EQ(0, ::rmdir(sub.c_str()));
    dir.write("d", "a file now\n");
    for (std::uint32_t const uid : {0u, 1000u})
        healer().cure(file, st.st_dev, st.st_ino, uid, [this](px_cure_result_t const& result) {
            reports.push_back(result.report);
            refusals.push_back(result.error);
        });
    answer_kp();
    ASSERT_TRUE(reported(2)) << engine.log();
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(qm::make_error_code(qm::EC_FILE_WAS_CHANGED), refusals[i]) << i;
}

namespace {

// Without handed places (no var_lib_dir held, the kernel refusing mounts)
// no cure goes to the engine: each is refused with EC_INVALID_STATE and a
// text that says why, said once at Warning for the lane; the descriptor of
// the daemon is never handed instead.
TEST_F(Healer, WithoutHandedPlacesNothingIsHandedToTheEngine)
{
    px_set_handed_places(nullptr);
    std::string const file = dir.write("a.com", "kelpra: cure\n");
    cure(file);
    answer_kp();
    ASSERT_TRUE(reported(1)) << engine.log();
    cure(file);
    answer_kp();
    ASSERT_TRUE(reported(2)) << engine.log();
    for (auto const& refusal : refusals) {
        EXPECT_EQ(qm::EC_INVALID_STATE, nb_error_code_to_proto_error(refusal)) << refusal.message();
        EXPECT_NE(std::string::npos, refusal.message().find("no private place to hand the file to the scanning engine"))
            << refusal.message();
    }
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(file));
    EXPECT_TRUE(engine.journal().empty()) << "no request went out";
    std::size_t said = 0;
    for (auto const& text : capture.log().texts(NB_LOG_WARNING))
        said += text.find(" is not handed to the engine: ") != std::string::npos;
    EXPECT_EQ(1u, said) << testing::PrintToString(capture.log().texts(NB_LOG_WARNING));
}

} // namespace
