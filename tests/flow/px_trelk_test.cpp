// The mesh client: idle in this daemon; its file-channel link against a
// scripted peer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/local_listener.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "flow/px_trelk.h"
#include "framework/nb_error.h"

namespace {

using tk::channel::file::Post;

// Keeps what the link reports, in order, so the tests can compare whole lists and notice a missing
// or repeated call.
class recorder_t : public px_trelk_file_t::delegate_t
{
public:
    void on_clean(std::string const& sha1) override { clean.push_back(sha1); }
    void on_disconnected(std::exception_ptr const& error) override
    {
        // Stored as text, because the tests compare the complete message including the error
        // category and number.
        disconnected.push_back(nb_exception_ptr_text(error));
    }
    std::vector<std::string> clean;
    std::vector<std::string> disconnected;
};

// A link joined to a scripted peer. The tests call the link directly and read or write raw frames
// at the other end; the client's side moves only while the fixture's loop runs.
class TrelkLink : public testing::Test
{
protected:
    void SetUp() override
    {
        // Set before the link exists, so tests that deliver answers start with a known fingerprint
        // to judge them by.
        f.inventory->set_core_fingerprint("FP-1");
        link = px_trelk_file_t::create(*f.inventory, listener.path());
        link->set_delegate(&recorder);
        // Taken after create, since before it there is no connection to accept.
        peer.reset(listener.accept());
    }
    // The link has a pointer to the recorder, which is declared last and so destroyed first.
    // Closing here happens while both still exist.
    void TearDown() override { link->close(); }

    void send(Post const& post)
    {
        // Partial serialization lets a test send a post that lacks required fields, which the
        // ordinary call is not meant for. The frame is a header with the body's length, then the
        // body.
        std::string const body = post.SerializePartialAsString();
        peer.send_raw(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
    }
    testing::AssertionResult receive(Post& post, std::string* raw = nullptr)
    {
        std::string body;
        auto r = peer.receive_raw(body);
        if (!r)
            return r;
        // The bytes are handed out before parsing, so a caller can compare them even if the post
        // turns out to be malformed.
        if (raw)
            *raw = body;
        if (!post.ParseFromString(body))
            return testing::AssertionFailure() << "the client sent a post that does not parse";
        return testing::AssertionSuccess();
    }
    // Runs until the peer's frames have been handled.
    void settle() { f.run_until([] { return false; }, 100); }

    // Declared first, so it already captures while the registry is built and outlives the other
    // members.
    scoped_log_capture_t capture;
    registry_fixture_t f;
    local_listener_t listener{"trelk-test", "file.sock"};
    std::shared_ptr<px_trelk_file_t> link;
    monitor_peer_t peer;
    recorder_t recorder;
};

std::string sha1_of(char c)
{
    // 20 raw bytes, the length of a binary SHA-1, not the 40 characters of its hex form.
    return std::string(20, c);
}

// A negative argument leaves the field unset, which is not the same as false: the peer's silence
// about a field has a meaning of its own, tested below.
Post extensions(int report_clean, int assist_scan)
{
    Post post;
    auto& e = *post.mutable_extensions();
    if (report_clean >= 0)
        e.set_report_clean(report_clean != 0);
    if (assist_scan >= 0)
        e.set_assist_scan(assist_scan != 0);
    return post;
}

} // namespace

TEST(TrelkClient, StaysIdleWhileMeshLookupsAreOff)
{
    scoped_log_capture_t capture;
    registry_fixture_t f;
    f.configure(px_stderr_config());
    int fired = 0;
    // Counts verdicts reported by the idle client; asking must neither reach the mesh nor make up
    // an answer.
    f.inventory->trelk->clean_signal.connect([&](std::string const&) { ++fired; });
    for (int i = 0; i < 10; ++i) {
        f.inventory->trelk->ask(sha1_of(static_cast<char>(i)));
        f.inventory->trelk->report_clean(sha1_of(static_cast<char>(i)), "FP");
    }
    f.run();
    EXPECT_TRUE(f.peer.quiet(100)) << "the mesh channel was asked for";
    EXPECT_EQ(0, fired);
    // A link failure reported without a link is ignored.
    f.inventory->trelk->on_disconnected(nb_error_code_to_exception_ptr(qm::make_error_code(qm::EC_LINK_DISCONNECTED)));
    EXPECT_TRUE(f.peer.quiet(50));
}

TEST_F(TrelkLink, AsksOfOneTurnTravelInOnePost)
{
    std::string const a = sha1_of('A');
    std::string const b = sha1_of('B');
    // ask() only gathers. The post leaves when the loop runs, so both hashes must be asked before
    // f.run() to share it.
    link->ask(a);
    link->ask(b);
    f.run();
    Post post;
    std::string raw;
    ASSERT_TRUE(receive(post, &raw));
    // The exact bytes are compared, not just the parsed fields. Each hash takes 2 bytes in front
    // of its 20, so two of them make 44, the hex 2c at the start.
    std::string const expected = std::string("\x12\x2c\x0a\x14", 4) + a + std::string("\x0a\x14", 2) + b;
    EXPECT_EQ(expected, raw);

    for (int i = 0; i < 10; ++i)
        link->ask(sha1_of(static_cast<char>('0' + i)));
    link->ask(sha1_of('0'));  // duplicates go too
    f.run();
    ASSERT_TRUE(receive(post));
    // Ten different hashes and the repeated one: 10 + 1 = 11, with the first ten in the order
    // asked.
    ASSERT_EQ(11, post.ask().sha1_size());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(sha1_of(static_cast<char>('0' + i)), post.ask().sha1(i));
    EXPECT_TRUE(peer.quiet(50));
}

TEST_F(TrelkLink, AsksGatheredBeforeTheLinkClosesAreNotSent)
{
    link->ask(sha1_of('A'));
    // Closed before the loop has run, so the gathered hash is still waiting and has to be dropped.
    link->close();
    f.run();
    std::string body;
    EXPECT_FALSE(peer.receive_raw(body, 2000)) << "a post went out after the close";
}

TEST_F(TrelkLink, CleanReportsGoOutOnlyWhileTheMeshDaemonWantsThem)
{
    struct step_t
    {
        char const* name;
        Post extensions;
        char const* debug;
        bool sent;
    };
    // The order matters, since the steps share one link. The empty post follows one that switched
    // reports on and must switch them off again: an unset report_clean counts as off, while an
    // unset assist_scan counts as on.
    std::vector<step_t> const steps = {
        {"report_clean true", extensions(1, -1), "Trelk.File --> Extensions (REPORT_CLEAN ASSIST_SCAN)", true},
        {"empty", extensions(-1, -1), "Trelk.File --> Extensions (ASSIST_SCAN)", false},
        {"both true", extensions(1, 1), "Trelk.File --> Extensions (REPORT_CLEAN ASSIST_SCAN)", true},
        {"both false", extensions(0, 0), "Trelk.File --> Extensions ()", false},
    };
    // Reports are off until the peer asks for them, and this one is dropped, not kept: the first
    // step would otherwise read it in place of its own.
    link->report_clean(sha1_of('x'), "FP-1");  // before any Extensions
    f.run();
    EXPECT_TRUE(peer.quiet(50));
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        send(step.extensions);
        // The Extensions must have been handled before the report is made, or the previous step's
        // setting would decide.
        settle();
        EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, step.debug));
        // A fingerprint unlike the registry's FP-1, to show that the one passed in is what
        // travels.
        link->report_clean(sha1_of('c'), "FP-9");
        f.run();
        if (step.sent) {
            Post post;
            ASSERT_TRUE(receive(post));
            ASSERT_TRUE(post.has_clean());
            EXPECT_EQ(sha1_of('c'), post.clean().sha1());
            EXPECT_EQ("FP-9", post.clean().fingerprint());
        } else {
            EXPECT_TRUE(peer.quiet(50));
        }
    }
    EXPECT_TRUE(recorder.disconnected.empty());
}

TEST_F(TrelkLink, CleanAnswersCountUnderTheCurrentFingerprint)
{
    Post post;
    auto& answer = *post.mutable_answer();
    auto add = [&](char c, std::vector<std::string> const& fingerprints) {
        auto& pair = *answer.add_pair();
        pair.set_sha1(sha1_of(c));
        auto& clean = *pair.mutable_clean();
        for (auto const& fp : fingerprints)
            clean.add_fingerprint(fp);
    };
    // The current fingerprint, FP-1, stands second in the list: a match at one position is enough.
    add('a', {"FP-0", "FP-1"});
    add('b', {"FP-0"});
    auto& detect = *answer.add_pair();
    detect.set_sha1(sha1_of('d'));
    detect.mutable_detect()->set_name("Mesh.Threat");
    auto& unknown = *answer.add_pair();
    unknown.set_sha1(sha1_of('u'));
    unknown.mutable_unknown();
    send(post);
    settle();
    // With FP-1 current, only 'a' counts; 'b' was found clean under FP-0 alone.
    EXPECT_EQ((std::vector<std::string>{sha1_of('a')}), recorder.clean);
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Trelk.File --> Answers n=4"));
    auto const warnings = capture.log().texts(NB_LOG_WARNING);
    // One warning for 'b', whose fingerprint does not match, and two on the next line for the
    // detect and unknown pairs.
    EXPECT_EQ(1, std::count(warnings.begin(), warnings.end(), "TODO: Implement non-sutable clean answer processing"));
    EXPECT_EQ(2, std::count(warnings.begin(), warnings.end(), "TODO: Implement other then clean answer processing"));

    // A new fingerprint of the engine judges the next answer.
    recorder.clean.clear();
    // The same post is judged anew. 'a' and 'b' both list FP-0, so both count now, which shows
    // that the fingerprint is read when the answer comes, not when the link is made.
    f.inventory->set_core_fingerprint("FP-0");
    send(post);
    settle();
    EXPECT_EQ((std::vector<std::string>{sha1_of('a'), sha1_of('b')}), recorder.clean);
}

TEST(TrelkLinkNoFingerprint, WithoutAFingerprintEveryCleanAnswerCounts)
{
    scoped_log_capture_t capture;
    // No core fingerprint is set on this registry. That is why the test does without the fixture,
    // whose SetUp sets one.
    registry_fixture_t f;
    local_listener_t listener{"trelk-test", "file.sock"};
    auto link = px_trelk_file_t::create(*f.inventory, listener.path());
    recorder_t recorder;
    link->set_delegate(&recorder);
    monitor_peer_t peer(listener.accept());
    Post post;
    auto& pair = *post.mutable_answer()->add_pair();
    pair.set_sha1(sha1_of('z'));
    pair.mutable_clean()->add_fingerprint("anything");
    std::string const body = post.SerializeAsString();
    peer.send_raw(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
    f.run_until([&] { return !recorder.clean.empty(); }, 5000);
    EXPECT_EQ((std::vector<std::string>{sha1_of('z')}), recorder.clean);
    // No TearDown does this here, and the recorder is destroyed before the link, so the link is
    // closed by hand.
    link->close();
}

TEST_F(TrelkLink, RefusedPostsDropTheLink)
{
    struct case_t
    {
        char const* name;
        std::string body;
        char const* text;
    };
    Post get_file;
    get_file.mutable_get_file()->set_sha1(sha1_of('g'));
    get_file.mutable_get_file()->set_offset(0);
    get_file.mutable_get_file()->set_size(1);
    // A detect pair with its name left out. It is a known kind of post but incomplete, so it fails
    // on its format and not as unexpected.
    Post unnamed;
    auto& pair = *unnamed.mutable_answer()->add_pair();
    pair.set_sha1(sha1_of('n'));
    pair.mutable_detect();
    // A Post with no member: an empty body cannot be framed, so an unknown field.
    std::string const no_kind("\xa0\x06\x01", 3);
    std::vector<case_t> const cases = {
        {"get_file", get_file.SerializePartialAsString(), "Trelk.File 8: Unexpected IPC message [qm.Error:11]"},
        {"no kind", no_kind, "Trelk.File 0: Unexpected IPC message [qm.Error:11]"},
        {"detect without a name", unnamed.SerializePartialAsString(),
         "Trelk.File: Invalid IPC message format [qm.Error:8]"},
        {"peer closed", {}, "Trelk.File: Link disconnected [qm.Error:6]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.disconnected.clear();
        // An empty body marks the case in which the peer hangs up instead of sending something.
        if (c.body.empty())
            peer.close();
        else
            peer.send_raw(px_frame_header(static_cast<std::uint32_t>(c.body.size())) + c.body);
        f.run_until([&] { return !recorder.disconnected.empty(); }, 5000);
        // Exactly one report for a dropped link, even though the refusal and the end of the
        // connection could each give cause for one.
        ASSERT_EQ(1u, recorder.disconnected.size());
        EXPECT_EQ(c.text, recorder.disconnected[0]);
        // A dropped link is not used again. The next case gets a new one, set up in the same order
        // as in SetUp: create, delegate, accept.
        link->close();
        link = px_trelk_file_t::create(*f.inventory, listener.path());
        link->set_delegate(&recorder);
        peer.reset(listener.accept());
    }
}
