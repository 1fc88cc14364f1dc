// The cloud daemon client: the link on its own against a scripted peer, and
// the client inside a real registry against the stand-in cloud daemon.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/aurven_process.h"
#include "common/capture_log.h"
#include "common/local_listener.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "core/px_morvad_tie.h"
#include "flow/px_aurven.h"
#include "framework/nb_error.h"

namespace {

using clock_type = std::chrono::steady_clock;

// One callback or signal, kept for comparison after the loop has turned. The link tests fill sha1
// with the hex text they sent, the client tests with the raw 20 bytes. detail holds the virus name
// for "virus" and the exception text for "disconnected", and is empty otherwise.
struct recorded_t
{
    std::string kind;
    std::string sha1;
    std::string detail;
};

class recorder_t : public px_aurven_tie_t::delegate_t
{
public:
    void on_clean(std::string const& sha1) override { calls.push_back({"clean", sha1, {}}); }
    void on_unknown(std::string const& sha1) override { calls.push_back({"unknown", sha1, {}}); }
    void on_virus(std::string const& sha1, qm::Virus const& virus) override
    {
        calls.push_back({"virus", sha1, virus.name()});
    }
    void on_error(std::string const& sha1) override { calls.push_back({"error", sha1, {}}); }
    // Losing the link concerns no single file, so sha1 stays empty. The error is turned into text
    // here, which lets a test compare wording and code together, as in "Link disconnected
    // [qm.Error:6]".
    void on_disconnected(std::exception_ptr const& error) override
    {
        calls.push_back({"disconnected", {}, nb_exception_ptr_text(error)});
    }
    std::vector<recorded_t> calls;
};

// Puts a header with the body's size in front of the body and sends both in one go. The body is
// not looked at, so a test can frame bytes that are no message at all.
void send_frame(monitor_peer_t& peer, std::string const& body)
{
    peer.send_raw(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
}

// The partial form of serializing skips the check for required fields, so a message that lacks one
// still reaches the link instead of failing here.
void send_message(monitor_peer_t& peer, au::ServerMessage const& message)
{
    send_frame(peer, message.SerializePartialAsString());
}

// Reads one frame body and parses it. The result says which of the two steps failed, so wrap the
// call in ASSERT_TRUE: after a failure, message holds nothing worth checking.
testing::AssertionResult receive(monitor_peer_t& peer, au::ClientMessage& message)
{
    std::string body;
    auto r = peer.receive_raw(body);
    if (!r)
        return r;
    if (!message.ParseFromString(body))
        return testing::AssertionFailure() << "the client sent a message that does not parse";
    return testing::AssertionSuccess();
}

// Builds the answer to the question with this serial. Result and virus are set independently, so a
// test can pair a virus with a result other than EC_OK and see which of them decides.
au::ServerMessage file_response(std::uint32_t serial, qm::ErrorCode result, char const* virus = nullptr)
{
    au::ServerMessage m;
    m.set_tag(au::ServerMessage::CHECK_FILE_RESPONSE);
    m.set_serial(serial);
    m.mutable_file_result()->set_result(result);
    // mutable_virus() creates the submessage merely by being called, so it must not be touched
    // when the answer is meant to carry no virus.
    if (virus) {
        m.mutable_file_result()->mutable_virus()->set_type(qm::KP_KNOWN_VIRUS);
        m.mutable_file_result()->mutable_virus()->set_name(virus);
    }
    return m;
}

// The link passes sha1 on as the text it is given, so a short mark such as "AA" is enough to tell
// questions apart. Path and size are fillers.
au::File file_of(std::string const& hex)
{
    au::File f;
    f.set_sha1(hex);
    f.set_path("/p");
    f.set_size(1);
    return f;
}

// The link with its peer and a recording delegate.
class AurvenLink : public testing::Test
{
protected:
    // The order matters on a single thread: create() connects first, and the connection then waits
    // in the listener until accept() takes it. The delegate is set before io is turned, so no
    // callback can come too early.
    void SetUp() override
    {
        link = px_aurven_tie_t::create(io, listener.path());
        link->set_delegate(&recorder);
        peer.reset(listener.accept());
    }
    // gtest runs this even when SetUp() threw, and link is still null if create() was what failed.
    void TearDown() override
    {
        if (link)
            link->close();
    }
    // Turns io in slices of 5 ms until that many callbacks have been recorded. It gives up
    // silently after 10 seconds, so callers must check the count themselves. It also stops at the
    // first moment the count is reached; a callback that should not come needs turn_a_little()
    // afterwards.
    void turn_until(std::size_t calls)
    {
        auto const deadline = clock_type::now() + std::chrono::seconds(10);
        while (recorder.calls.size() < calls && clock_type::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for() would then return at
            // once without doing anything.
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
    }
    // Runs for a fixed short time: enough for queued messages to be written, or for an unwanted
    // callback to show itself.
    void turn_a_little()
    {
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
    }

    scoped_log_capture_t capture;
    boost::asio::io_context io;
    local_listener_t listener{"aurven-test", "cloud.sock"};
    // Declared after io, and so destroyed before it. It points to recorder, which is destroyed
    // earlier still; TearDown() therefore closes the link while both are alive.
    std::shared_ptr<px_aurven_tie_t> link;
    monitor_peer_t peer;
    recorder_t recorder;
};

} // namespace

TEST(AurvenHex, UpperCaseBothWays)
{
    // The length is given because the first byte is zero: without it the string would end there
    // and be empty.
    std::string const raw("\x00\xab\xff", 3);
    EXPECT_EQ("00ABFF", px_sha1_to_hex(raw));
    EXPECT_EQ(raw, px_sha1_from_hex("00ABFF"));
    EXPECT_EQ(40u, px_sha1_to_hex(std::string(20, '\x7f')).size());
    EXPECT_EQ(raw, px_sha1_from_hex("00abff"));
    EXPECT_EQ("", px_sha1_from_hex(""));
    // Two kinds of bad input: an odd number of digits ("00ABF", "0"), and a character that is no
    // hex digit in the second or first place of a pair ("00AG", "G0"). hex_decode_error is the
    // base of the boost errors for both.
    for (char const* bad : {"00ABF", "0", "00AG", "G0"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(px_sha1_from_hex(bad), boost::algorithm::hex_decode_error);
    }
}

TEST_F(AurvenLink, RequestsAreNumberedFromOneAndDetectionsCarryNoSerial)
{
    link->check_file(file_of("AA"));
    au::Detect detect;
    detect.set_origin(qm::APP_MORVAD);
    detect.set_path("/bad");
    detect.set_sha1("BB");
    detect.set_size(7);
    detect.mutable_virus()->set_type(qm::KP_ADWARE);
    detect.mutable_virus()->set_name("Test.Adware");
    link->notify_detect(detect);
    link->check_file(file_of("CC"));
    // The peer is read on this same thread, so io has to be turned before receive() for the
    // messages to be written.
    turn_a_little();

    au::ClientMessage m;
    ASSERT_TRUE(receive(peer, m));
    EXPECT_EQ(au::ClientMessage::CHECK_FILE_REQUEST, m.tag());
    EXPECT_EQ(1u, m.serial());
    EXPECT_EQ("AA", m.file().sha1());
    ASSERT_TRUE(receive(peer, m));
    EXPECT_EQ(au::ClientMessage::DETECT_NOTIFICATION, m.tag());
    // Nothing answers a detection, so it needs no serial and uses none up: the question sent after
    // it is number 2, not 3. It does not count as pending either.
    EXPECT_FALSE(m.has_serial());
    EXPECT_EQ("Test.Adware", m.detect().virus().name());
    ASSERT_TRUE(receive(peer, m));
    EXPECT_EQ(2u, m.serial());
    EXPECT_EQ("CC", m.file().sha1());
    EXPECT_EQ(2u, link->pending_count());
}

TEST_F(AurvenLink, AnswersMapToDelegateOperations)
{
    struct case_t
    {
        char const* name;
        au::ServerMessage answer;
        char const* kind;
        char const* warning;  // expected Warning line, or null
    };
    // Has the right tag and serial but no file_result at all. Serial 6 belongs to its place in the
    // table below, the sixth.
    au::ServerMessage no_result;
    no_result.set_tag(au::ServerMessage::CHECK_FILE_RESPONSE);
    no_result.set_serial(6);
    std::vector<case_t> const cases = {
        {"result 0 with a virus", file_response(1, qm::EC_OK, "Test.Virus"), "virus", nullptr},
        {"result 0 without a virus", file_response(2, qm::EC_OK), "clean", nullptr},
        {"result 80 with a virus", file_response(3, qm::EC_RECORD_NOT_FOUND, "Test.Virus"), "unknown", nullptr},
        {"result 80", file_response(4, qm::EC_RECORD_NOT_FOUND), "unknown", nullptr},
        {"result 125", file_response(5, qm::EC_UNEXPECTED_ERROR), "error", "Cloud: Unexpected error"},
        // A peer that leaves out the verdict must not get the file called clean.
        {"no file_result", no_result, "error", "Cloud: Answer without a file result for F6"},
    };
    // Serials follow the order of these calls, so question i gets serial i + 1 and the digest "F"
    // plus that number. Row 3, for example, answers serial 4 and must report "F4". A new row must
    // carry the serial of its own position.
    for (std::size_t i = 0; i < cases.size(); ++i)
        link->check_file(file_of("F" + std::to_string(i + 1)));
    for (auto const& c : cases)
        send_message(peer, c.answer);
    turn_until(cases.size());

    ASSERT_EQ(cases.size(), recorder.calls.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].kind, recorder.calls[i].kind);
        EXPECT_EQ("F" + std::to_string(i + 1), recorder.calls[i].sha1);
        if (cases[i].warning) {
            EXPECT_TRUE(capture.log().has(NB_LOG_WARNING, cases[i].warning));
        }
    }
    EXPECT_EQ("Test.Virus", recorder.calls[0].detail);
    EXPECT_EQ(0u, link->pending_count());
}

TEST_F(AurvenLink, AnswersToSerialsNotPendingChangeNothing)
{
    // This is the only question, with serial 1. Of the four answers only the second matches; it
    // uses up the pending entry, so the later virus and "not found" answers to the same serial
    // find nothing to answer.
    link->check_file(file_of("AA"));
    send_message(peer, file_response(7, qm::EC_OK));   // never sent
    send_message(peer, file_response(1, qm::EC_OK));
    send_message(peer, file_response(1, qm::EC_OK, "Late.Virus"));  // a second time
    send_message(peer, file_response(1, qm::EC_RECORD_NOT_FOUND));
    turn_until(1);
    // turn_until(1) returns on the first callback. This extra time is what would let a wrong
    // second one be recorded before the count is checked.
    turn_a_little();
    ASSERT_EQ(1u, recorder.calls.size());
    EXPECT_EQ("clean", recorder.calls[0].kind);
    EXPECT_TRUE(link->is_open());
}

TEST_F(AurvenLink, RefusedMessagesDropTheLink)
{
    struct case_t
    {
        char const* name;
        std::string body;
        char const* text;
    };
    // The tag is a known one, so this message parses and is refused only afterwards. That is why
    // its expected text and code (11) differ from those of the other rows (8).
    au::ServerMessage url;
    url.set_tag(au::ServerMessage::CHECK_URL_RESPONSE);
    au::ServerMessage unnamed_virus = file_response(1, qm::EC_OK);
    unnamed_virus.mutable_file_result()->mutable_virus()->set_type(qm::KP_ADWARE);
    au::ServerMessage no_result_code;
    no_result_code.set_tag(au::ServerMessage::CHECK_FILE_RESPONSE);
    no_result_code.set_serial(1);
    // The call makes file_result present but empty. That is not the same as leaving it out, which
    // only yields an "error" answer in the test above; here the message as a whole is refused and
    // the link drops.
    no_result_code.mutable_file_result();
    // tag 3: field 1 varint 3.
    std::string const tag3("\x08\x03\x10\x01", 4);
    std::vector<case_t> const cases = {
        {"not a message", "\xff\xff\xff", "Aurven: Invalid IPC message format [qm.Error:8]"},
        {"CHECK_URL_RESPONSE", url.SerializePartialAsString(), "Aurven 1: Unexpected IPC message [qm.Error:11]"},
        {"tag outside the enum", tag3, "Aurven: Invalid IPC message format [qm.Error:8]"},
        {"virus without a name", unnamed_virus.SerializePartialAsString(),
         "Aurven: Invalid IPC message format [qm.Error:8]"},
        {"file_result without result", no_result_code.SerializePartialAsString(),
         "Aurven: Invalid IPC message format [qm.Error:8]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.calls.clear();
        // Leaves a question pending, so the test also shows that a refused message is reported as
        // a lost link and not as an answer for "AA".
        link->check_file(file_of("AA"));
        send_frame(peer, c.body);
        turn_until(1);
        ASSERT_EQ(1u, recorder.calls.size());
        EXPECT_EQ("disconnected", recorder.calls[0].kind);
        EXPECT_EQ(c.text, recorder.calls[0].detail);
        // The owner closes the link; a fresh one for the next case.
        link->close();
        // Same order as in SetUp(): connect, set the delegate, accept. The delegate belongs to the
        // link and has to be set again on each new one.
        link = px_aurven_tie_t::create(io, listener.path());
        link->set_delegate(&recorder);
        peer.reset(listener.accept());
    }
}

TEST_F(AurvenLink, PeerClosingIsLinkDisconnectedAndDropsPendingQuestions)
{
    link->check_file(file_of("AA"));
    turn_a_little();
    au::ClientMessage sent;
    ASSERT_TRUE(receive(peer, sent));  // read first: unread data would make it a reset
    peer.close();
    turn_until(1);
    ASSERT_EQ(1u, recorder.calls.size());
    EXPECT_EQ("disconnected", recorder.calls[0].kind);
    EXPECT_EQ("Link disconnected [qm.Error:6]", recorder.calls[0].detail);
    // The pending question is dropped without a callback of its own; "disconnected" is the only
    // sign its asker gets.
    EXPECT_EQ(0u, link->pending_count());
}

TEST(AurvenLinkConnect, ConnectFailuresThrow)
{
    boost::asio::io_context io;
    try {
        px_aurven_tie_t::create(io, "/nonexistent-dir/aurven.sock");
        ADD_FAILURE() << "connected to nothing";
    } catch (boost::filesystem::filesystem_error const& e) {
        EXPECT_EQ(boost::system::errc::no_such_file_or_directory, e.code().value());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("connect"));
    }
    try {
        // The slash and 107 letters make 108 bytes. On Linux sun_path holds 108 bytes including
        // the closing zero, so 107 is the longest path that fits and this is the shortest that
        // does not.
        px_aurven_tie_t::create(io, "/" + std::string(107, 'x'));
        ADD_FAILURE() << "a 108-byte path was taken";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(ENAMETOOLONG, e.code().value());
    }
}

// --- The client in a registry ----------------------------------------------

namespace {

// A raw digest made of one repeated character, as the client takes it. 'a' gives twenty bytes
// 0x61, which appear on the cloud link as "61" twenty times.
std::string sha1_of(char c)
{
    return std::string(20, c);
}

class AurvenClient : public testing::Test
{
protected:
    AurvenClient()
    {
        cloud().clean_signal.connect([this](std::string const& s) { answers.push_back({"clean", s, {}}); });
        cloud().unknown_signal.connect([this](std::string const& s) { answers.push_back({"unknown", s, {}}); });
        cloud().virus_signal.connect([this](std::string const& s, qm::Virus const& v) {
            answers.push_back({"virus", s, v.name()});
        });
        cloud().error_signal.connect([this](std::string const& s) { answers.push_back({"error", s, {}}); });
    }

    px_aurven_t& cloud() { return *f.inventory->aurven; }

    // Logs through the capturing sink (AUTO keeps the installed one).
    void configure(bool use_cloud)
    {
        qm::PellaxConfig config = px_captured_config();
        config.set_use_cloud(use_cloud);
        f.configure(config);
    }
    // Answers the client's lookup: an empty path stands for a failed lookup and sends
    // EC_NO_AURVEN, anything else is the socket to connect to. The client reacts within deliver(),
    // so tests look at the outcome right after this call without turning the loop.
    void answer_lookup(std::string const& path)
    {
        qm::Morvad2PellaxMessage m = px_morvad_message(qm::Morvad2PellaxMessage::GET_AURVEN_RESPONSE);
        if (path.empty())
            m.mutable_error()->set_code(qm::EC_NO_AURVEN);
        else
            m.set_socket_path(path);
        f.deliver(m);
    }
    // The empty last argument means no source URL. Calling it twice with the same character asks
    // about the same digest twice.
    void check(char c, std::string const& path = "/f", std::uint32_t size = 1)
    {
        cloud().check_file(sha1_of(c), path, size, {});
    }
    // Waits for a total, not for new answers: count in those already recorded, or clear the list
    // first.
    bool wait_answers(std::size_t n)
    {
        return f.run_until([&] { return answers.size() >= n; });
    }
    bool has_debug(std::string const& text) { return capture.log().has(NB_LOG_DEBUG, text); }

    scoped_log_capture_t capture;
    registry_fixture_t f;
    std::vector<recorded_t> answers;
};

qm::Virus adware()
{
    qm::Virus v;
    v.set_type(qm::KP_ADWARE);
    v.set_name("Test.Adware");
    return v;
}

} // namespace

TEST_F(AurvenClient, WithTheCloudOffQuestionsAreAnsweredUnknownOnTheNextTurn)
{
    configure(false);
    EXPECT_FALSE(cloud().is_available());
    check('a');
    check('a');
    // A detection produces no answer signal, which is why two answers, not three, are expected
    // below. The two equal questions are not merged into one.
    cloud().notify_detect(qm::APP_MORVAD, adware(), sha1_of('a'), "/f", 1, {});
    EXPECT_TRUE(answers.empty()) << "answered inside the call";
    f.run();
    ASSERT_EQ(2u, answers.size());
    for (auto const& a : answers) {
        EXPECT_EQ("unknown", a.kind);
        EXPECT_EQ(sha1_of('a'), a.sha1);
    }
    EXPECT_TRUE(f.peer.quiet(100)) << "the monitor link was asked";
}

TEST_F(AurvenClient, QuestionsWaitForTheLookupAndGoOutInOrderBeforeDetections)
{
    aurven_process_t stand_in("* silent\n");
    configure(true);
    EXPECT_TRUE(cloud().is_available());
    // Starts with a zero byte and bytes above 0x7f, so a digest cut short at the zero or converted
    // with the wrong sign would show in the hex text.
    std::string const digest = std::string("\x00\xab\xff", 3) + std::string(17, '\x01');
    cloud().check_file(digest, "/first", 10, {});
    // Reported between the two questions but expected last in the journal: on connecting, the
    // waiting questions are sent first, then the detections.
    cloud().notify_detect(qm::APP_RENDLE, adware(), sha1_of('d'), "/bad", 99, {});
    cloud().check_file(sha1_of('b'), "/second", 20, "http://example.invalid/x");
    f.run();
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    EXPECT_TRUE(f.peer.quiet(100)) << "one lookup for all waiting questions";
    EXPECT_TRUE(has_debug("Cloud: Connect to Aurven..."));

    answer_lookup(stand_in.socket_path());
    EXPECT_TRUE(has_debug("Cloud: Aurven connected"));
    auto received = stand_in.wait_journal(3);
    ASSERT_EQ(3u, received.size());
    au::ClientMessage const& first = received[0].message;
    EXPECT_EQ(au::ClientMessage::CHECK_FILE_REQUEST, first.tag());
    EXPECT_EQ(1u, first.serial());
    std::string ones;
    for (int i = 0; i < 17; ++i)
        ones += "01";
    EXPECT_EQ("00ABFF" + ones, first.file().sha1());
    EXPECT_EQ("/first", first.file().path());
    EXPECT_EQ(10u, first.file().size());
    EXPECT_FALSE(first.file().has_source_url());
    au::ClientMessage const& second = received[1].message;
    EXPECT_EQ(2u, second.serial());
    EXPECT_EQ("http://example.invalid/x", second.file().source_url());
    au::ClientMessage const& detect = received[2].message;
    EXPECT_EQ(au::ClientMessage::DETECT_NOTIFICATION, detect.tag());
    EXPECT_FALSE(detect.has_serial());
    EXPECT_EQ(qm::APP_RENDLE, detect.detect().origin());
    EXPECT_EQ(px_sha1_to_hex(sha1_of('d')), detect.detect().sha1());
    EXPECT_EQ(99u, detect.detect().size());
    EXPECT_EQ("Test.Adware", detect.detect().virus().name());

    // Connected: a question goes out at once, with the next serial.
    check('c');
    f.run();
    received = stand_in.wait_journal(4);
    ASSERT_EQ(4u, received.size());
    // Serial 3 although it is the fourth message: the detection in between took no number.
    EXPECT_EQ(3u, received[3].message.serial());
    EXPECT_TRUE(f.peer.quiet(50));
}

TEST_F(AurvenClient, AnswersReachTheSignalsWithTheRawDigest)
{
    auto const hex = [](char c) { return px_sha1_to_hex(sha1_of(c)); };
    // The script has one line per digest in upper-case hex, each with a different outcome, so a
    // single connection covers every kind of answer.
    aurven_process_t stand_in(hex('c') + " clean\n" + hex('v') + " virus KP_ADWARE Test.Adware\n" + hex('u')
                              + " unknown\n" + hex('e') + " error EC_UNEXPECTED_ERROR\n" + hex('n')
                              + " no-result\n");
    configure(true);
    for (char c : std::string("cvuen"))
        check(c);
    f.run();
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    answer_lookup(stand_in.socket_path());
    ASSERT_TRUE(wait_answers(5));
    // Keyed by the raw digest, so the test does not depend on the order of the answers. Kind and
    // detail are joined, which gives "virusTest.Adware" for the detection.
    std::map<std::string, std::string> kinds;
    for (auto const& a : answers)
        kinds[a.sha1] = a.kind + a.detail;
    EXPECT_EQ("clean", kinds[sha1_of('c')]);
    EXPECT_EQ("virusTest.Adware", kinds[sha1_of('v')]);
    EXPECT_EQ("unknown", kinds[sha1_of('u')]);
    EXPECT_EQ("error", kinds[sha1_of('e')]);
    EXPECT_EQ("error", kinds[sha1_of('n')]);
    EXPECT_TRUE(capture.log().has(NB_LOG_WARNING, "Cloud: Unexpected error"));
    EXPECT_TRUE(cloud().is_available());
}

TEST_F(AurvenClient, FailedLookupAnswersQueuedQuestionsAndRetriesAfterFiveSeconds)
{
    aurven_process_t stand_in("* clean\n");
    configure(true);
    check('1');
    check('2');
    cloud().notify_detect(qm::APP_MORVAD, adware(), sha1_of('x'), "/x", 1, {});
    check('3');
    cloud().notify_detect(qm::APP_MORVAD, adware(), sha1_of('y'), "/y", 1, {});
    f.run();
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    answer_lookup("");
    auto const failed_at = clock_type::now();
    EXPECT_TRUE(has_debug("Cloud: Cannot get Aurven: Aurven is not available"));
    // No f.run() in between: the questions that waited are answered while the failed lookup is
    // being handled, in the order they were asked. The two detections are dropped without a
    // signal.
    ASSERT_EQ(3u, answers.size());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("unknown", answers[i].kind);
        EXPECT_EQ(sha1_of(static_cast<char>('1' + i)), answers[i].sha1);
    }

    // Unavailable: answered on the next turn, no new lookup.
    EXPECT_FALSE(cloud().is_available());
    check('4');
    // Still three: an unavailable client does not answer inside check_file() but on the next turn,
    // just as when the cloud is off.
    EXPECT_EQ(3u, answers.size());
    f.run();
    ASSERT_EQ(4u, answers.size());
    EXPECT_EQ("unknown", answers[3].kind);

    // The retry comes by itself, without a question waiting.
    ASSERT_TRUE(f.run_until([&] { return !f.peer.quiet(1); }, 20000));
    // The client starts its wait inside answer_lookup(), slightly before failed_at is taken. The
    // 100 ms below five seconds allow for that.
    EXPECT_GE(clock_type::now() - failed_at, std::chrono::milliseconds(4900));
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    answer_lookup(stand_in.socket_path());
    EXPECT_TRUE(cloud().is_available());
    check('5');
    ASSERT_TRUE(wait_answers(5));
    EXPECT_EQ("clean", answers[4].kind);
    // The dropped detections never went out, not even on the new link.
    auto const received = stand_in.journal();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(au::ClientMessage::CHECK_FILE_REQUEST, received[0].message.tag());
    EXPECT_EQ(1u, received[0].message.serial());
}

// A lookup that fails after the cloud was turned off, whose retry falls due
// while the cloud is still off: turning the cloud on again makes it usable,
// and the next question starts a lookup.
TEST_F(AurvenClient, AFailureWhileTheCloudIsOffIsClearedWhenItComesBack)
{
    // Must be set before the lookup fails, so that the retry falls due within the 300 ms this test
    // waits.
    cloud().reconnect_delay = std::chrono::milliseconds(50);
    configure(true);
    check('a');
    f.run();
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    configure(false);
    answer_lookup("");
    // The question was asked while the cloud was on and still gets its answer, although the cloud
    // has been turned off since.
    ASSERT_EQ(1u, answers.size());
    // The condition is never true, so this simply turns the loop for the full 300 ms.
    f.run_until([] { return false; }, 300);  // the retry falls due meanwhile
    EXPECT_TRUE(f.peer.quiet(50)) << "a lookup while the cloud is off";

    configure(true);
    EXPECT_TRUE(cloud().is_available());
    check('b');
    f.run();
    EXPECT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
}

TEST_F(AurvenClient, AnUnreachableCloudDaemonDoesNotEndTheDaemon)
{
    std::string stopped_path;
    {
        // Lives only for this block. Its end stops the process and leaves a path at which nothing
        // exists any more, hence "No such file or directory" in the first row.
        aurven_process_t stopped;
        stopped_path = stopped.socket_path();
    }
    struct case_t
    {
        char const* name;
        std::string path;
        std::string warning;
    };
    std::vector<case_t> const cases = {
        {"stopped cloud daemon", stopped_path,
         "Cloud: Cannot connect to Aurven at \"" + stopped_path + "\": connect: No such file or directory"},
        {"path too long", "/" + std::string(120, 'p'),
         "Cloud: Cannot connect to Aurven at \"/" + std::string(120, 'p') + "\": File name too long"},
    };
    configure(true);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        // Make the client available again for the next case.
        configure(false);
        configure(true);
        check('q');
        f.run();
        ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
        // Connecting happens inside this call, and px_aurven_tie_t::create() throws on both paths.
        // The client has to turn that into a warning and an "unknown" answer instead of letting it
        // out.
        ASSERT_NO_THROW(answer_lookup(c.path));
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ("unknown", answers[0].kind);
        EXPECT_FALSE(cloud().is_available());
        bool found = false;
        // Compares only the beginning, so text after the reason does not matter. The log keeps the
        // lines of earlier rows, but each expected warning contains its own path and cannot be met
        // by another row's line.
        for (auto const& w : capture.log().texts(NB_LOG_WARNING))
            found = found || w.compare(0, c.warning.size(), c.warning) == 0;
        EXPECT_TRUE(found) << "no Warning beginning " << c.warning;
    }
    ASSERT_NO_THROW(f.run());
}

TEST_F(AurvenClient, LostLinkMakesTheCloudUnavailableThenReconnects)
{
    aurven_process_t stand_in("* unknown\n");
    configure(true);
    check('a');
    f.run();
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    answer_lookup(stand_in.socket_path());
    ASSERT_TRUE(wait_answers(1));

    stand_in.close_connections();
    ASSERT_TRUE(f.run_until([&] { return !cloud().is_available(); }));
    auto const lost_at = clock_type::now();
    EXPECT_TRUE(has_debug("Cloud: Aurven disconnected: Link disconnected [qm.Error:6]"));
    // Asked after the loss, so it is answered "unknown" on the next turn and not kept for the new
    // link. The journal at the end therefore holds only 'a' and 'c'.
    check('b');
    f.run();
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(sha1_of('b'), answers[1].sha1);

    ASSERT_TRUE(f.run_until([&] { return !f.peer.quiet(1); }, 20000));
    EXPECT_GE(clock_type::now() - lost_at, std::chrono::milliseconds(4900));
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    answer_lookup(stand_in.socket_path());
    check('c');
    ASSERT_TRUE(wait_answers(3));
    auto const received = stand_in.journal();
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(2u, received[1].connection);
    EXPECT_EQ(1u, received[1].message.serial()) << "a new link numbers from 1";
}

TEST_F(AurvenClient, CheckUrlResponseDropsTheLink)
{
    aurven_process_t stand_in("* clean\n");
    configure(true);
    check('a');
    f.run();
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    answer_lookup(stand_in.socket_path());
    ASSERT_TRUE(wait_answers(1));
    // Sent with no question pending: the tag alone is enough to make the client give up the link.
    stand_in.send_url_response();
    ASSERT_TRUE(f.run_until([&] { return !cloud().is_available(); }));
    EXPECT_TRUE(has_debug("Cloud: Aurven disconnected: Aurven 1: Unexpected IPC message [qm.Error:11]"));
}

TEST_F(AurvenClient, TurningTheCloudOffClosesTheLink)
{
    auto const hex = px_sha1_to_hex(sha1_of('s'));
    // Only the answer for 's' is held back by 300 ms, which leaves time to turn the cloud off in
    // between; other digests are answered at once.
    aurven_process_t stand_in(hex + " clean delay=300\n* clean\n");
    configure(true);
    check('s');
    f.run();
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    answer_lookup(stand_in.socket_path());
    ASSERT_EQ(1u, stand_in.wait_journal(1).size());

    configure(false);
    EXPECT_FALSE(cloud().is_available());
    // Twice the delay of the answer, so a late "clean" would have had time to arrive.
    f.run_until([] { return false; }, 600);
    EXPECT_TRUE(answers.empty()) << "a question sent before was answered";

    // On again: the next question needs a new lookup and a new link.
    configure(true);
    EXPECT_TRUE(cloud().is_available());
    check('t');
    f.run();
    ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_AURVEN_REQUEST));
    answer_lookup(stand_in.socket_path());
    ASSERT_TRUE(wait_answers(1));
    // The list was never cleared, so 't' in first place also shows that nothing came for 's' later
    // on.
    EXPECT_EQ(sha1_of('t'), answers[0].sha1);
    auto const received = stand_in.journal();
    ASSERT_EQ(2u, received.size());
    EXPECT_EQ(2u, received[1].connection);
    EXPECT_EQ(1u, received[1].message.serial());
}
