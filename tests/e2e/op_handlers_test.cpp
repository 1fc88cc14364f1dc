// Operation-handler registration end to end: the real daemon, root and user
// clients on their sockets, REGISTER_HANDLERS_REQUEST and handler answers.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "core/px_config.h"
#include "scan/px_quarantine_path.h"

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

// Discovery handed to the clients registered for it: a root client that
// registered for `discovery` is asked, with the roots and the quarantine
// directories found so far, and the directories of its answer are visited
// and answered too.
namespace {

enum class behaviour_t
{
    extra,   // answers the extra qdir
    error,   // answers an error
    silent,  // never answers
};

struct discovery_case_t
{
    char const* name;
    std::vector<behaviour_t> handlers;
    bool extra_answered;
    char const* warning;  // a Warning line that begins so, or none
};

std::ostream& operator<<(std::ostream& out, discovery_case_t const& c) { return out << c.name; }

unsigned const wait_limit_ms = 1500;

pellax_options_t short_wait_limit()
{
    pellax_options_t options;
    options.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(wait_limit_ms);
    return options;
}

class DiscoveryHandlersEndToEnd : public daemon_fixture_t, public testing::WithParamInterface<discovery_case_t>
{
protected:
    DiscoveryHandlersEndToEnd() : daemon_fixture_t(short_wait_limit()) {}

    void SetUp() override
    {
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        start_serving(config, 0);
    }

    // The qdir below `root`, root's own 0700.
    static std::string qdir(std::string const& root)
    {
        std::string const q = root + "/" + px_qdir_name;
        EXPECT_EQ(0, ::mkdir(q.c_str(), 0700));
        return q;
    }

    std::string persistent() const
    {
        return px_sqlite_shell(lib.path() + "/" + px_config_t::quarantine_db_name + ".db",
                               "SELECT CAST(path AS TEXT) FROM persistent ORDER BY path;");
    }

    scratch_dir_t lib{"discovery-lib"};
    scratch_dir_t area{"discovery-area"};
    scratch_dir_t share{"discovery-share"};
};

} // namespace

TEST_P(DiscoveryHandlersEndToEnd, TheHandlersAnswersAreVisitedAndAnswered)
{
    discovery_case_t const& c = GetParam();
    std::string const own = qdir(area.path());
    std::string const extra = qdir(share.path());

    // The daemon's first discovery of the new database, which would ask the
    // handlers too, is over once an earlier discovery is answered.
    client_peer_t requester(socket_path);
    M discovery = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
    discovery.add_qpath(area.path());
    requester.send(discovery);
    S first;
    ASSERT_TRUE(requester.receive(first, 30000)) << daemon.stderr_text();
    ASSERT_EQ(S::DISCOVERY_QUARANTINE_RESPONSE, first.tag()) << first.ShortDebugString();

    std::vector<std::unique_ptr<client_peer_t>> handlers;
    for (std::size_t i = 0; i < c.handlers.size(); ++i) {
        handlers.push_back(std::make_unique<client_peer_t>(socket_path));
        M message = px_client_message(M::REGISTER_HANDLERS_REQUEST);
        message.mutable_handlers()->set_discovery(true);
        handlers.back()->send(message);
        S answer;
        ASSERT_TRUE(handlers.back()->receive(answer));
        ASSERT_EQ(S::REGISTER_HANDLERS_RESPONSE, answer.tag()) << answer.ShortDebugString();
        ASSERT_FALSE(answer.has_error()) << answer.ShortDebugString();
    }

    requester.send(discovery);

    // Each handler is asked once, in the order they registered, with the
    // roots and the directories found below them.
    for (std::size_t i = 0; i < c.handlers.size(); ++i) {
        SCOPED_TRACE(i);
        S request;
        ASSERT_TRUE(handlers[i]->receive(request, 20000)) << daemon.stderr_text();
        ASSERT_EQ(S::HANDLE_DISCOVERY_REQUEST, request.tag()) << request.ShortDebugString();
        ASSERT_EQ(1, request.site_size());
        EXPECT_EQ(area.path(), request.site(0));
        ASSERT_EQ(1, request.qpath_size());
        EXPECT_EQ(own, request.qpath(0));
        M response = px_client_message(M::HANDLE_DISCOVERY_RESPONSE);
        response.set_serial(request.serial());
        switch (c.handlers[i]) {
        case behaviour_t::extra:
            response.add_qpath(extra);
            handlers[i]->send(response);
            break;
        case behaviour_t::error:
            response.mutable_error()->set_code(qm::EC_NO_LORVIK);
            response.mutable_error()->set_what("no share here");
            handlers[i]->send(response);
            break;
        case behaviour_t::silent:
            break;
        }
    }

    S answer;
    ASSERT_TRUE(requester.receive(answer, 30000)) << daemon.stderr_text();
    ASSERT_EQ(S::DISCOVERY_QUARANTINE_RESPONSE, answer.tag()) << answer.ShortDebugString();
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    std::vector<std::string> const got(answer.qpath().begin(), answer.qpath().end());
    std::vector<std::string> expected{own};
    if (c.extra_answered)
        expected.push_back(extra);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, got);
    std::string rows;
    for (auto const& q : expected)
        rows += q + "\n";
    EXPECT_EQ(rows, persistent());

    if (c.warning)
        EXPECT_TRUE(daemon.has_line_starting(std::string("Warning: Quarantine: Discovery: ") + c.warning))
            << daemon.stderr_text();
    else
        EXPECT_FALSE(daemon.has_line_starting("Warning: Quarantine: Discovery: ")) << daemon.stderr_text();
    bool const silent = std::count(c.handlers.begin(), c.handlers.end(), behaviour_t::silent) > 0;
    EXPECT_EQ(silent, daemon.has_line_starting("Warning: Client 0x2: request 1 to the operation handler unanswered "
                                               "after " + std::to_string(wait_limit_ms) + " ms: cancelled"))
        << "a silent handler is given up only after the wait limit";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryHandlersEndToEnd,
    testing::Values(discovery_case_t{"an extra qdir", {behaviour_t::extra}, true, nullptr},
                    discovery_case_t{"an extra qdir and an error", {behaviour_t::extra, behaviour_t::error}, true,
                                     "no share here"},
                    discovery_case_t{"a silent handler", {behaviour_t::silent}, false, ""},
                    discovery_case_t{"no handler", {}, false, nullptr}),
    [](testing::TestParamInfo<discovery_case_t> const& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });
