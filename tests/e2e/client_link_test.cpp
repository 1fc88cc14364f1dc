// Client links end to end: the real daemon, configured by the test as its
// configuration daemon, and clients on the socket of CREATE_SOCKET_REQUEST.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/proc_status.h"
#include "common/sanitizer.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;
using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::string frame(std::string const& body)
{
    return px_frame_header(static_cast<std::uint32_t>(body.size())) + body;
}

std::string frame(M const& message)
{
    return frame(message.SerializePartialAsString());
}

// A handler's answer with a serial, complete but for a registration.
M handler_response(M::ClientMessageTag tag)
{
    M message = px_client_message(tag);
    message.set_serial(1);
    return message;
}

// Everything the daemon sends until it closes the connection.
testing::AssertionResult read_to_eof(int fd, std::string& got, int timeout_ms = 10000)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t const n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return testing::AssertionSuccess();
        if (n < 0 && errno != EINTR)
            return testing::AssertionSuccess();  // reset by the daemon: closed as well
        if (n > 0)
            got.append(buf, static_cast<std::size_t>(n));
    }
    return testing::AssertionFailure() << "the daemon kept the connection open";
}

// True when the daemon hangs up on `fd` within `timeout_ms`; nothing is read.
bool hung_up(int fd, int timeout_ms)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            return true;
    }
    return false;
}

std::size_t count_lines(std::vector<std::string> const& lines, std::string const& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Position of the first such line, or the number of lines.
std::size_t find_line(std::vector<std::string> const& lines, std::string const& line)
{
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

std::size_t open_descriptors(pid_t pid)
{
    std::size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

class ClientLink : public daemon_fixture_t
{
protected:
    void SetUp() override { start_serving(client_config()); }

    // A request the link answers at once, and that answer: the link is up
    // and serving.
    static testing::AssertionResult served(client_peer_t& client) { return px_served(client); }

    // The same configuration with `level` and debug_client_ipc `debug`.
    void reconfigure(qm::LogLevel level, bool debug)
    {
        auto config = client_config(level);
        config.set_debug_client_ipc(debug);
        daemon.monitor().send(px_config_response(config, ++revision));
        ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION)) << daemon.stderr_text();
    }

    std::uint32_t revision = 1;
};

struct bad_frame_t
{
    char const* name;
    std::string bytes;
    std::vector<std::string> warnings;
};

void PrintTo(bad_frame_t const& c, std::ostream* out)
{
    *out << c.name;
}

class ClientLinkBadFrame : public ClientLink, public testing::WithParamInterface<bad_frame_t>
{
};

TEST_P(ClientLinkBadFrame, ClosesTheLinkWithoutAnswerAndTheDaemonServesOn)
{
    auto const& c = GetParam();
    {
        client_peer_t client(socket_path);
        client.send_raw(c.bytes);
        std::string got;
        ASSERT_TRUE(read_to_eof(client.fd(), got)) << daemon.stderr_text();
        EXPECT_EQ("", got) << "no answer to a refused frame";
    }
    for (auto const& warning : c.warnings)
        EXPECT_TRUE(daemon.wait_line(warning)) << warning << "\n" << daemon.stderr_text();
    auto const lines = daemon.stderr_lines();
    for (std::size_t i = 1; i < c.warnings.size(); ++i)
        EXPECT_LT(find_line(lines, c.warnings[i - 1]), find_line(lines, c.warnings[i]));
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 Destroyed"));

    client_peer_t other(socket_path);
    EXPECT_TRUE(served(other)) << daemon.stderr_text();
    auto request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
    request.set_uid(4321);
    daemon.monitor().send(request);
    EXPECT_TRUE(daemon.monitor().expect(Out::CREATE_SOCKET_RESPONSE)) << "the monitor link serves on";
    EXPECT_FALSE(daemon.has_line("Warning: Client 0x2: Invalid IPC message format"));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ClientLinkBadFrame,
    testing::Values(
        bad_frame_t{"NotAClientMessage", frame(std::string("\xff\xff\xff", 3)),
                    {"Warning: Client 0x1: Invalid IPC message format [qm.Error:8]",
                     "Warning: Client 0x1: Invalid IPC message format"}},
        bad_frame_t{"TagOutsideTheEnum", frame(std::string("\x08\x06", 2)),
                    {"Warning: Client 0x1: Invalid IPC message format [qm.Error:8]",
                     "Warning: Client 0x1: Invalid IPC message format"}},
        bad_frame_t{"ZeroLength", px_frame_header(0), {"Warning: Client 0x1: Invalid IPC message size"}},
        bad_frame_t{"HandlerResponseWithoutRegistration", frame(handler_response(M::HANDLE_DELETE_RESPONSE)),
                    {"Warning: Client 0x1: HANDLE_DELETE_RESPONSE: Unexpected IPC message [qm.Error:11]",
                     "Warning: Client 0x1: Unexpected IPC message"}},
        bad_frame_t{"RegistrationWithoutHandlers", frame(px_client_message(M::REGISTER_HANDLERS_REQUEST)),
                    {"Warning: Client 0x1: REGISTER_HANDLERS_REQUEST: Protocol violation [qm.Error:12]",
                     "Warning: Client 0x1: Protocol violation"}},
        bad_frame_t{"MissingRequiredField", frame(px_client_message(M::THREAT_SYNC_REQUEST)),
                    {"Warning: Client 0x1: THREAT_SYNC_REQUEST: Invalid argument [qm.Error:60]",
                     "Warning: Client 0x1: Invalid argument"}}),
    [](testing::TestParamInfo<bad_frame_t> const& info) { return std::string(info.param.name); });

TEST_F(ClientLink, DebugLinesOfOneLifeAndLinkNumbersNeverReused)
{
    {
        client_peer_t client(socket_path);
        ASSERT_TRUE(served(client));
    }
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 Destroyed")) << daemon.stderr_text();
    auto lines = daemon.stderr_lines();
    auto const created = find_line(lines, "Debug: Client 0x1 Created");
    auto const disconnected = find_line(lines, "Debug: Client 0x1 Disconnected");
    auto const destroyed = find_line(lines, "Debug: Client 0x1 Destroyed");
    EXPECT_LT(created, disconnected);
    EXPECT_LT(disconnected, destroyed);
    EXPECT_LT(destroyed, lines.size());

    for (int i = 2; i <= 10; ++i) {
        client_peer_t client(socket_path);
        ASSERT_TRUE(served(client));
    }
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0xa Destroyed")) << daemon.stderr_text();
    lines = daemon.stderr_lines();
    EXPECT_EQ(1u, count_lines(lines, "Debug: Client 0x1 Created"));
    EXPECT_EQ(1u, count_lines(lines, "Debug: Client 0xa Created"));
    EXPECT_EQ(0u, count_lines(lines, "Debug: Client 0xb Created"));
    for (auto const& line : lines)
        EXPECT_EQ(std::string::npos, line.find("Warning: Client")) << line;
}

// A client that exits with an answer still unread resets its connection
// rather than ending it: that is how any client that simply exits may end,
// and it leaves no Warning.
TEST_F(ClientLink, AClientThatExitsWithAnAnswerUnreadLeavesNoWarning)
{
    {
        client_peer_t client(socket_path);
        client.send(px_client_message(M::UNSUBSCRIBE_FROM_THREATS));
        // The answer waits in the client's socket, not read.
        pollfd p{client.fd(), POLLIN, 0};
        ASSERT_EQ(1, ::poll(&p, 1, 10000)) << daemon.stderr_text();
    }
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 Destroyed")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Debug: Client 0x1 Disconnected (Connection reset by peer)")) << daemon.stderr_text();
    for (auto const& line : daemon.stderr_lines())
        EXPECT_EQ(std::string::npos, line.find("Warning: Client")) << line;
}

TEST_F(ClientLink, LinkCountInStatisticsAndNoDescriptorLeft)
{
    ASSERT_TRUE(link_count_reaches(0));
    auto const descriptors = open_descriptors(daemon.pid());
    {
        client_peer_t client(socket_path);
        ASSERT_TRUE(served(client));
        EXPECT_TRUE(link_count_reaches(1));
    }
    EXPECT_TRUE(link_count_reaches(0));

    for (int i = 0; i < 100; ++i) {
        client_peer_t client(socket_path);
        ASSERT_TRUE(served(client)) << i;
    }
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x65 Destroyed")) << daemon.stderr_text();
    EXPECT_TRUE(link_count_reaches(0));
    EXPECT_EQ(descriptors, open_descriptors(daemon.pid()));
}

// A client that sends requests and never reads what comes back: once more
// than 128 MiB of answers wait for it, its link is closed; others are served
// on. Listings of a directory of long names make each answer about half a
// MiB, so a few hundred listings reach the bound. Requests beyond the waiting
// listings are refused with a short answer, so the client sends until the
// daemon hangs up.
TEST_F(ClientLink, ClientThatNeverReadsIsClosedOthersAreServed)
{
    ASSERT_NO_FATAL_FAILURE(reconfigure(qm::LOG_LEVEL_WARNING, false));
    std::string const big = daemon.dir() + "/big";
    ASSERT_EQ(0, ::mkdir(big.c_str(), 0755));
    for (int i = 0; i < 2000; ++i) {
        std::string name = std::to_string(i);
        name.resize(240, 'n');
        std::ofstream(big + "/" + name).put('x');
    }
    client_peer_t slow(socket_path);
    client_peer_t other(socket_path);
    ASSERT_TRUE(served(other));

    auto list = px_client_message(M::LIST_DIR_REQUEST);
    list.set_serial(1);
    list.set_path(big);
    std::string const request = frame(list);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        std::size_t done = 0;
        while (done < request.size()) {
            ssize_t const n = ::send(slow.fd(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                closed = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    EXPECT_TRUE(hung_up(slow.fd(), 120000));
    auto const lines = daemon.stderr_lines();
    auto const warning = std::find_if(lines.begin(), lines.end(), [](std::string const& line) {
        return line.rfind("Warning: Client 0x1: Client does not read its answers, ", 0) == 0;
    });
    EXPECT_NE(lines.end(), warning) << daemon.stderr_text();
    EXPECT_TRUE(served(other)) << "the other client is served on";
}

// Frames declared at the largest size, of which only a few bytes arrive:
// memory follows what was received. Untouched pages would not show in the
// resident size, so the address space is checked too.
TEST_F(ClientLink, FramesDeclaredLargeAndNeverSentHoldNoMemory)
{
    auto const rss_before = px_status_kib(daemon.pid(), "VmRSS:");
    auto const size_before = px_status_kib(daemon.pid(), "VmSize:");
    std::vector<std::unique_ptr<client_peer_t>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<client_peer_t>(socket_path));
        clients.back()->send_raw(px_frame_header(64u << 20) + std::string(10, 'x'));
    }
    client_peer_t probe(socket_path);
    ASSERT_TRUE(served(probe)) << "every frame header was read before this answer";
    auto const rss_after = px_status_kib(daemon.pid(), "VmRSS:");
    auto const size_after = px_status_kib(daemon.pid(), "VmSize:");
    // The sanitizer's allocator keeps freed blocks aside and caches per
    // thread, which a busy machine shows as a few MiB more; a frame taken
    // whole would be 64 MiB a client.
#ifdef PX_UNDER_ASAN
    std::size_t const rss_margin_kib = 32 * 1024;
#else
    std::size_t const rss_margin_kib = 8 * 1024;
#endif
    EXPECT_LT(rss_after, rss_before + rss_margin_kib) << rss_before << " KiB before, " << rss_after << " KiB after";
    EXPECT_LT(size_after, size_before + 256 * 1024)
        << size_before << " KiB before, " << size_after << " KiB after (200 x 64 MiB would be 12.5 GiB)";
}

TEST_F(ClientLink, TerminationTearsEveryLinkDownOnce)
{
    std::vector<std::unique_ptr<client_peer_t>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<client_peer_t>(socket_path));
        ASSERT_TRUE(served(*clients.back()));
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    auto const lines = daemon.stderr_lines();
    for (char const* n : {"1", "2", "3"})
        EXPECT_EQ(1u, count_lines(lines, std::string("Debug: Client 0x") + n + " Destroyed")) << n;
    EXPECT_FALSE(boost::filesystem::exists(daemon.dir() + "/.com.quelm.pellax"));
    for (auto& client : clients)
        EXPECT_TRUE(client->wait_eof());
}

TEST_F(ClientLink, StandInClientSendsOneRawMessage)
{
    auto const result = run_program(PX_BINARY_DIR "/tools/pellax-client",
                                    {"pellax-client", "--socket", socket_path, "send",
                                     "tag: UNSUBSCRIBE_FROM_THREATS"},
                                    {});
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("tag: THREATS_ALARM\n", result.out);

    auto const closed = run_program(PX_BINARY_DIR "/tools/pellax-client",
                                    {"pellax-client", "--socket", socket_path, "send",
                                     "tag: REGISTER_HANDLERS_REQUEST"},
                                    {});
    EXPECT_NE(0, closed.status);
    EXPECT_EQ("", closed.out);
    EXPECT_NE(std::string::npos, closed.err.find("closed the connection")) << closed.err;
}

}  // namespace
