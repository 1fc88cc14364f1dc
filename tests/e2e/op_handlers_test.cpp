// Operation-handler registration end to end: the real daemon, root and user
// clients on their sockets, REGISTER_HANDLERS_REQUEST and handler answers.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

M registration(std::vector<std::string> const& hpaths, bool cure = true)
{
    M message = px_client_message(M::REGISTER_HANDLERS_REQUEST);
    message.mutable_handlers()->set_cure(cure);
    for (auto const& p : hpaths)
        message.add_hpath(p);
    return message;
}

class OpHandlersEndToEnd : public daemon_fixture_t
{
protected:
    void SetUp() override { start_serving(client_config(), 0); }

    // Sends the registration and returns the answer's error code (0: none).
    int register_on(client_peer_t& client, M const& message)
    {
        client.send(message);
        S answer;
        EXPECT_TRUE(client.receive(answer)) << daemon.stderr_text();
        EXPECT_EQ(S::REGISTER_HANDLERS_RESPONSE, answer.tag()) << answer.ShortDebugString();
        EXPECT_FALSE(answer.has_serial());
        return answer.has_error() ? answer.error().code() : 0;
    }
};

} // namespace

TEST_F(OpHandlersEndToEnd, RootRegistersAndUpdatesOthersAreRefused)
{
    struct case_t
    {
        char const* name;
        std::vector<std::string> hpaths;
        int error;
        char const* line;
    };
    case_t const cases[] = {
        {"prefixes", {"/p/h", "/srv/"}, 0, "--> REGISTER_HANDLERS_RESPONSE: OK"},
        {"again, updating", {"/p/h"}, 0, "--> REGISTER_HANDLERS_RESPONSE: OK"},
        {"no prefix at all", {}, 0, "--> REGISTER_HANDLERS_RESPONSE: OK"},
        {"an empty prefix", {"/p", ""}, qm::EC_INVALID_ARGUMENT, "--> REGISTER_HANDLERS_RESPONSE: Invalid argument"},
    };
    client_peer_t root(socket_path);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error, register_on(root, registration(c.hpaths)));
        EXPECT_TRUE(daemon.wait_line(std::string("Debug: Client 0x1 ") + c.line)) << daemon.stderr_text();
    }
    EXPECT_TRUE(px_served(root)) << "refusals keep the link";

    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    client_peer_t user(user_socket);
    EXPECT_EQ(qm::EC_PERMISSION_DENIED, register_on(user, registration({"/home/u"})));
    EXPECT_EQ(qm::EC_INVALID_ARGUMENT, register_on(user, registration({""}))) << "the empty path is tested first";
    EXPECT_TRUE(px_served(user));
}

TEST_F(OpHandlersEndToEnd, AnswersThatMatchNoRequestCloseTheLink)
{
    struct case_t
    {
        char const* name;
        M message;
        char const* warning;
    };
    M unknown_cure = px_client_message(M::HANDLE_CURE_RESPONSE);
    unknown_cure.set_serial(7);
    unknown_cure.mutable_scan_report()->set_object("/p/h/f");
    M unknown_delete = px_client_message(M::HANDLE_DELETE_RESPONSE);
    unknown_delete.set_serial(1);
    M entry_without_path = px_client_message(M::HANDLE_QUARANTINE_RESPONSE);
    entry_without_path.set_serial(1);
    qm::QEntry& entry = *entry_without_path.mutable_qentry();
    entry.set_entry_id("e");
    entry.set_chunk_id("c");
    entry.set_quarantine_dir("/q");
    entry.set_restore_path("");
    entry.set_creation_time(1);
    entry.mutable_report()->set_object("/p/h/f");
    entry.mutable_stat()->set_dev(1);
    entry.mutable_stat()->set_ino(2);
    M no_entry_no_error = px_client_message(M::HANDLE_QUARANTINE_RESPONSE);
    no_entry_no_error.set_serial(1);
    case_t const cases[] = {
        {"cure of a serial never sent", unknown_cure, "HANDLE_CURE_RESPONSE: Invalid argument [qm.Error:60]"},
        {"delete of a serial never sent", unknown_delete, "HANDLE_DELETE_RESPONSE: Invalid argument [qm.Error:60]"},
        {"quarantine entry without its path", entry_without_path,
         "HANDLE_QUARANTINE_RESPONSE: Protocol violation [qm.Error:12]"},
        {"quarantine answer without entry or error", no_entry_no_error,
         "HANDLE_QUARANTINE_RESPONSE: Protocol violation [qm.Error:12]"},
    };
    unsigned link = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ++link;
        client_peer_t client(socket_path);
        ASSERT_EQ(0, register_on(client, registration({"/p/h"})));
        client.send(c.message);
        EXPECT_TRUE(client.wait_eof()) << daemon.stderr_text();
        std::string const prefix = "Client 0x" + std::to_string(link);
        EXPECT_TRUE(daemon.wait_line("Warning: " + prefix + ": " + c.warning)) << daemon.stderr_text();
        EXPECT_TRUE(daemon.wait_line("Debug: " + prefix + " Destroyed"));
    }
}

// The stand-in client registers, shows its requests and ends with SIGTERM
// as planned; a user's registration is refused.
TEST_F(OpHandlersEndToEnd, StandInClientRegistersUntilInterrupted)
{
    std::string const tool = PX_BINARY_DIR "/tools/pellax-client";
    program_run_t handler(tool, {"pellax-client", "--socket", socket_path, "handlers", "--cure", "/p/h"}, {});
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 --> REGISTER_HANDLERS_RESPONSE: OK")) << daemon.stderr_text();
    ASSERT_EQ(0, ::kill(handler.pid(), SIGTERM));
    auto const ran = handler.wait();
    EXPECT_EQ(0, ran.status) << ran.out << ran.err;
    EXPECT_EQ("registered\n", ran.out);

    std::string const user_socket = client_socket(1000);
    auto const refused = run_program(tool, {"pellax-client", "--socket", user_socket, "handlers", "/home/u"}, {});
    EXPECT_EQ(2, refused.status) << refused.out << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("registration refused: Permission denied")) << refused.err;
}
