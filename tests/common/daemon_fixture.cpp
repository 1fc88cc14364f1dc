/*
 * Plays the configuration daemon towards a real daemon process, over its monitor link.
 * start_serving() must come first: it sends the configuration, then requests a client socket for a
 * uid and keeps its path. After that the answer helpers each wait for one kind of request from the
 * daemon and send the matching response, so a test calls them in the order in which its actions
 * cause those requests. The px_ functions do the same for a daemon outside the fixture.
 */
#include "common/daemon_fixture.h"

#include "common/monitor_peer.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

qm::PellaxConfig daemon_fixture_t::client_config(qm::LogLevel level) const
{
    qm::PellaxConfig config = px_stderr_config(level);
    config.set_run_dir(daemon.dir());
    config.set_debug_client_ipc(true);
    return config;
}

void daemon_fixture_t::start_serving(qm::PellaxConfig const& config, std::uint32_t uid)
{
    // The skip and the assertions return from this function only. Called from SetUp(), they still
    // keep the test body from running, but later statements of SetUp() itself would run.
    if (!daemon.not_started().empty())
        GTEST_SKIP() << daemon.not_started();
    ASSERT_TRUE(daemon.configure(config)) << daemon.stderr_text();
    socket_path = client_socket(uid);
    ASSERT_FALSE(socket_path.empty());
}

std::string daemon_fixture_t::client_socket(std::uint32_t uid) { return px_client_socket(daemon, uid); }

std::string px_client_socket(pellax_process_t& daemon, std::uint32_t uid)
{
    auto request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
    request.set_uid(uid);
    daemon.monitor().send(request);
    Out answer;
    // These checks are non-fatal because a fatal one cannot be used in a function that returns a
    // value; start_serving() makes an empty path fatal.
    EXPECT_TRUE(daemon.monitor().expect(Out::CREATE_SOCKET_RESPONSE, &answer)) << daemon.stderr_text();
    EXPECT_TRUE(answer.has_client_socket()) << answer.ShortDebugString();
    return answer.client_socket();
}

testing::AssertionResult daemon_fixture_t::answer_token(std::string const& token)
{
    if (auto r = daemon.monitor().expect(Out::CHECK_TOKEN_REQUEST); !r)
        return r << "\n" << daemon.stderr_text();
    In checked = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    // The token is the caller's and is not compared with the one in the request.
    checked.set_token(token);
    checked.mutable_token_passport()->set_app(qm::APP_MORVAD);
    checked.mutable_token_passport()->set_pid(1);
    daemon.monitor().send(checked);
    return testing::AssertionSuccess();
}

testing::AssertionResult daemon_fixture_t::refuse_token(std::string const& token)
{
    if (auto r = daemon.monitor().expect(Out::CHECK_TOKEN_REQUEST); !r)
        return r << "\n" << daemon.stderr_text();
    In refused = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    refused.set_token(token);
    // The error takes the place of the passport that answer_token() sends.
    refused.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
    daemon.monitor().send(refused);
    return testing::AssertionSuccess();
}

testing::AssertionResult daemon_fixture_t::link_count_reaches(std::uint64_t n)
{
    std::uint64_t count = 0;
    for (int i = 0; i < 15; ++i) {
        Out stat;
        auto r = daemon.monitor().expect(Out::MY_STAT_NOTIFICATION, &stat);
        if (!r)
            return r;
        auto const& c = stat.stat().clients();
        // Links open now are the base plus those opened less those closed: base 1, in 4 and out 2
        // give 3.
        count = c.base() + c.in() - c.out();
        if (count == n)
            return testing::AssertionSuccess();
    }
    // Only the last count seen is reported; a report that fails to arrive has already returned its
    // own failure above.
    return testing::AssertionFailure() << "the link count stays at " << count;
}

testing::AssertionResult daemon_fixture_t::answer_kp(std::string const& engine_socket, qm::ErrorCode error)
{
    return px_answer_kp(daemon, engine_socket, error);
}

testing::AssertionResult px_answer_kp(pellax_process_t& daemon, std::string const& engine_socket, qm::ErrorCode error)
{
    if (auto r = daemon.monitor().expect(Out::GET_KP_REQUEST); !r)
        return r << "\n" << daemon.stderr_text();
    In answer = px_morvad_message(In::GET_KP_RESPONSE);
    // The response carries either an error or a socket path, never both, so `engine_socket` is
    // ignored when an error is given.
    if (error != qm::EC_OK)
        answer.mutable_error()->set_code(error);
    else
        answer.set_socket_path(engine_socket);
    daemon.monitor().send(answer);
    return testing::AssertionSuccess();
}

testing::AssertionResult daemon_fixture_t::answer_aurven(std::string const& cloud_socket)
{
    if (auto r = daemon.monitor().expect(Out::GET_AURVEN_REQUEST); !r)
        return r << "\n" << daemon.stderr_text();
    In answer = px_morvad_message(In::GET_AURVEN_RESPONSE);
    answer.set_socket_path(cloud_socket);
    daemon.monitor().send(answer);
    return testing::AssertionSuccess();
}

// Being static, this can be called in a derived fixture's initializer list, before the base is
// constructed. The options have to be ready by then, because the environment is handed over with
// the daemon's construction. A value of 500 becomes the text "500".
pellax_options_t daemon_fixture_t::short_engine_grace(unsigned ms)
{
    pellax_options_t options;
    options.env["COM_QUELM_ENGINE_GRACE_MS"] = std::to_string(ms);
    return options;
}
