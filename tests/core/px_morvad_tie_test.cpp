// Lookups through the monitor link, on a real registry whose configuration
// daemon is the test.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/registry_fixture.h"
#include "core/px_morvad_tie.h"
#include "kp_appinfo.pb.h"
#include "trelk_appinfo.pb.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

namespace {

struct socket_answer_t
{
    int caller;
    boost::system::error_code ec;
    std::string path;
};

class MorvadTie : public testing::Test
{
protected:
    void SetUp() override { f.configure(px_stderr_config(qm::LOG_LEVEL_ERROR)); }

    px_morvad_tie_t& tie() { return *f.inventory->morvad_tie; }

    // The number given here comes back with the answer, so a test can see which lookup was
    // answered and in what order.
    px_morvad_tie_t::socket_callback_t record(int caller)
    {
        return [this, caller](boost::system::error_code const& ec, boost::filesystem::path const& p) {
            answers.push_back({caller, ec, p.string()});
        };
    }

    registry_fixture_t f;
    std::vector<socket_answer_t> answers;
};

// A null path leaves socket_path unset. An error_code of -1 leaves the error out, while 0 sends an
// error whose code is 0, which SocketAnswerResults needs as a case of its own.
In kp_response(char const* path, int error_code = -1)
{
    auto m = px_morvad_message(In::GET_KP_RESPONSE);
    if (path)
        m.set_socket_path(path);
    if (error_code >= 0)
        m.mutable_error()->set_code(static_cast<qm::ErrorCode>(error_code));
    return m;
}

} // namespace

TEST_F(MorvadTie, WaitingEngineLookupsShareOneRequestAndAreAnsweredInCallOrder)
{
    for (int caller = 1; caller <= 3; ++caller)
        tie().async_get_kp(record(caller));
    f.run();
    ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
    EXPECT_TRUE(f.peer.quiet(50)) << "a second GET_KP_REQUEST went out";
    // The lookups only queue their callbacks; the answers come later, when the response is
    // delivered.
    EXPECT_TRUE(answers.empty()) << "answered inside the call";

    f.deliver(kp_response("/run/kelpra.sock"));
    ASSERT_EQ(3u, answers.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i + 1, answers[i].caller);
        EXPECT_FALSE(answers[i].ec);
        EXPECT_EQ("/run/kelpra.sock", answers[i].path);
    }

    // The next lookup asks again.
    tie().async_get_kp(record(4));
    f.run();
    // The path just answered is not reused; with no request outstanding, a new one has to go out.
    EXPECT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
}

TEST_F(MorvadTie, SocketAnswerResults)
{
    struct case_t
    {
        char const* name;
        In response;
        int value;          // expected error value, 0 for success
        char const* path;
    };
    // An error with a nonzero code drops the path even when the response carries one; code 0
    // counts as success, even with no path.
    case_t const cases[] = {
        {"path", kp_response("/k"), 0, "/k"},
        {"error wins over path", kp_response("/k", qm::EC_NO_KELPRA), qm::EC_NO_KELPRA, ""},
        {"error only", kp_response(nullptr, qm::EC_NO_KELPRA), qm::EC_NO_KELPRA, ""},
        {"error code 0 is success without a path", kp_response(nullptr, 0), 0, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        tie().async_get_kp(record(1));
        f.run();
        ASSERT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
        f.deliver(c.response);
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(c.value, answers[0].ec.value());
        // The category is compared by address, so a matching number from another category would
        // not pass. Success rows skip this check.
        if (c.value != 0) {
            EXPECT_EQ(&qm::nb_proto_error_category(), &answers[0].ec.category());
        }
        EXPECT_EQ(c.path, answers[0].path);
    }
}

// The second lookup is made while the first answer is still being handed out. It joins that
// answer: one delivery gives two entries, and no second request follows. MeshLookupsPerChannel
// shows the opposite for async_get_trelk.
TEST_F(MorvadTie, CallbackThatAsksAgainSharesTheSameAnswer)
{
    tie().async_get_aurven([this](boost::system::error_code const& ec, boost::filesystem::path const& p) {
        answers.push_back({1, ec, p.string()});
        tie().async_get_aurven(record(2));
    });
    f.run();
    ASSERT_TRUE(f.peer.expect(Out::GET_AURVEN_REQUEST));
    auto response = px_morvad_message(In::GET_AURVEN_RESPONSE);
    response.set_socket_path("/run/aurven.sock");
    f.deliver(response);
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(2, answers[1].caller);
    EXPECT_EQ("/run/aurven.sock", answers[1].path);
    EXPECT_TRUE(f.peer.quiet(50)) << "the callback's lookup sent a request of its own";
}

TEST_F(MorvadTie, AnswerWithoutWaitersChangesNothing)
{
    // No lookup is waiting, so the path "/k" is dropped; the lookup after it still sends a request
    // and stays unanswered.
    f.deliver(kp_response("/k"));
    tie().async_get_kp(record(1));
    f.run();
    EXPECT_TRUE(f.peer.expect(Out::GET_KP_REQUEST));
    EXPECT_TRUE(answers.empty());
}

// Waiters are grouped by channel: the first three lookups, on two channels, send two requests,
// CHANNEL_FILE first.
TEST_F(MorvadTie, MeshLookupsPerChannel)
{
    tie().async_get_trelk(qm::CHANNEL_FILE, record(1));
    tie().async_get_trelk(qm::CHANNEL_FILE, [this](boost::system::error_code const& ec,
                                                   boost::filesystem::path const& p) {
        answers.push_back({2, ec, p.string()});
        tie().async_get_trelk(qm::CHANNEL_FILE, record(3));  // a new request
    });
    tie().async_get_trelk(qm::CHANNEL_AUTH, record(4));
    f.run();
    Out request;
    ASSERT_TRUE(f.peer.expect(Out::GET_TRELK_REQUEST, &request));
    EXPECT_EQ(qm::CHANNEL_FILE, request.trelk_channel());
    ASSERT_TRUE(f.peer.expect(Out::GET_TRELK_REQUEST, &request));
    EXPECT_EQ(qm::CHANNEL_AUTH, request.trelk_channel());

    auto response = px_morvad_message(In::GET_TRELK_RESPONSE);
    response.set_trelk_channel(qm::CHANNEL_FILE);
    response.set_socket_path("/run/trelk-file");
    f.deliver(response);
    // Callers 1 and 2 are answered. Caller 3 asked during the answer and gets a new request
    // instead, and caller 4 waits on CHANNEL_AUTH, which this response does not name.
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(1, answers[0].caller);
    EXPECT_EQ(2, answers[1].caller);
    EXPECT_EQ("/run/trelk-file", answers[1].path);
    ASSERT_TRUE(f.peer.expect(Out::GET_TRELK_REQUEST, &request));
    EXPECT_EQ(qm::CHANNEL_FILE, request.trelk_channel());
}

TEST_F(MorvadTie, TokenChecks)
{
    std::vector<std::pair<int, boost::optional<qm::Application>>> got;
    auto check = [&](std::string const& token, int caller) {
        tie().async_check_token(token, [&got, caller](boost::optional<qm::Application> const& app) {
            got.emplace_back(caller, app);
        });
    };
    check("tok-a", 1);
    check("tok-a", 2);
    // The length 5 is given because a constructor from a plain C string would stop at the zero
    // byte and leave "tok". Tokens have to be matched and sent as bytes with their length.
    check(std::string("tok\0b", 5), 3);
    f.run();
    Out request;
    ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST, &request));
    EXPECT_EQ("tok-a", request.token());
    ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST, &request));
    EXPECT_EQ(std::string("tok\0b", 5), request.token());
    EXPECT_TRUE(f.peer.quiet(50));

    auto valid = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    valid.set_token("tok-a");
    valid.mutable_token_passport()->set_app(qm::APP_KELPRA);
    valid.mutable_token_passport()->set_pid(42);
    f.deliver(valid);
    ASSERT_EQ(2u, got.size());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(i + 1, got[i].first);
        ASSERT_TRUE(got[i].second);
        EXPECT_EQ(qm::APP_KELPRA, *got[i].second);
    }

    // A token nobody waits for is ignored.
    f.deliver(valid);
    EXPECT_EQ(2u, got.size());

    auto refused = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    refused.set_token(std::string("tok\0b", 5));
    refused.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
    f.deliver(refused);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(3, got[2].first);
    // An error without a passport still calls back, with an empty optional, so the caller is not
    // left waiting.
    EXPECT_FALSE(got[2].second);
}

TEST_F(MorvadTie, TokenAnswerWithPassportAndErrorIsRefused)
{
    scoped_log_capture_t log;
    // Starts with a value, so that an empty result can only have been written by the callback.
    boost::optional<qm::Application> result = qm::APP_MORVAD;
    int calls = 0;
    tie().async_check_token("t", [&](boost::optional<qm::Application> const& app) {
        result = app;
        ++calls;
    });
    f.run();
    ASSERT_TRUE(f.peer.expect(Out::CHECK_TOKEN_REQUEST));
    auto response = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    response.set_token("t");
    response.mutable_token_passport()->set_app(qm::APP_KELPRA);
    response.mutable_token_passport()->set_pid(1);
    // Passport and error contradict each other; the error wins, the caller gets an empty optional,
    // and one Warning is logged.
    response.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
    f.deliver(response);
    EXPECT_EQ(1, calls);
    EXPECT_FALSE(result) << "a token reported as failed was accepted";
    EXPECT_EQ(1u, log.log().texts(NB_LOG_WARNING).size());
}

namespace {

qm::AppInfo kelpra_info(std::string const& fingerprint)
{
    qm::AppInfo info;
    info.set_app(qm::APP_KELPRA);
    info.set_pid(10);
    info.MutableExtension(qm::kp_info)->set_core_fingerprint(fingerprint);
    return info;
}

qm::AppInfo trelk_info(std::string const& fingerprint)
{
    qm::AppInfo info;
    info.set_app(qm::APP_TRELK);
    info.set_pid(11);
    info.MutableExtension(qm::trelk_info)->mutable_kp_adaptor_info()->set_core_fingerprint(fingerprint);
    return info;
}

} // namespace

TEST_F(MorvadTie, FingerprintOfTheLastMatchingEntryWinsAndOnlyChangesAreSignalled)
{
    std::vector<std::string> signalled;
    f.inventory->fingerprint_signal.connect([&](std::string const& fp) { signalled.push_back(fp); });

    auto notify = [&](std::vector<qm::AppInfo> const& entries) {
        auto m = px_morvad_message(In::APPINFO_NOTIFICATION);
        for (auto const& e : entries)
            *m.add_appinfo() = e;
        f.deliver(m);
    };

    qm::AppInfo unrelated = kelpra_info("X");
    unrelated.set_app(qm::APP_PELLAX);  // kp_info on another application
    qm::AppInfo kelpra_without_fingerprint = kelpra_info("");
    // Clearing gives an entry whose fingerprint is absent, as distinct from the empty string in
    // the third entry of the next notification.
    kelpra_without_fingerprint.MutableExtension(qm::kp_info)->clear_core_fingerprint();

    // None of the three may change the held value: the first has the wrong application for
    // kp_info, the second has no fingerprint, and the third equals the empty value held at the
    // start.
    notify({unrelated, kelpra_without_fingerprint, kelpra_info("")});
    EXPECT_TRUE(signalled.empty()) << "an empty fingerprint while none is held was signalled";

    // Entries are applied one by one, so the held value goes from empty to A to B and each change
    // is signalled, not just the last.
    notify({kelpra_info("A"), trelk_info("B")});
    EXPECT_EQ((std::vector<std::string>{"A", "B"}), signalled);
    EXPECT_EQ("B", f.inventory->core_fingerprint);

    // B equals the held value, so nothing is signalled. The entry after it would bring in "X" if
    // the application were not checked.
    notify({trelk_info("B"), unrelated});
    EXPECT_EQ(2u, signalled.size()) << "an unchanged fingerprint was signalled";
    EXPECT_EQ("B", f.inventory->core_fingerprint);
}
