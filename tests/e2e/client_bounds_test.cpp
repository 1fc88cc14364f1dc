// The bounds client links keep end to end: the links one user may have at
// once, the bytes all links hold for unfinished frames, and the event loop
// that a large frame does not hold.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/px_link_quota.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/proc_status.h"


namespace {

// Whether the peer of `fd` has read everything sent on it, within 30 s.
bool all_read(int fd)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0)
            return false;
        if (unread == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Sends `size` bytes on `fd`; false once the daemon closed the connection.
bool send_all(int fd, std::string const& bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        std::size_t const n = std::min(bytes.size(), size - done);
        ssize_t const sent = ::send(fd, bytes.data(), n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

class ClientBounds : public daemon_fixture_t
{
protected:
    void SetUp() override { start_serving(client_config(qm::LOG_LEVEL_WARNING)); }

    // A request the link answers at once, and that answer: the link is up.
    static testing::AssertionResult served(client_peer_t& client) { return px_served(client); }

    bool has_line_containing(std::string const& text) const
    {
        auto const lines = daemon.stderr_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](std::string const& line) { return line.find(text) != std::string::npos; });
    }
};

} // namespace

TEST_F(ClientBounds, AUserBeyondItsLinksIsRefusedUntilOneOfThemCloses)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to make the socket of another uid";
    std::string const user_socket = client_socket(1000);
    std::vector<std::unique_ptr<client_peer_t>> links;
    for (unsigned i = 0; i < px_link_quota_t::max_links_per_uid; ++i) {
        links.push_back(std::make_unique<client_peer_t>(user_socket));
        ASSERT_TRUE(served(*links.back())) << i << "\n" << daemon.stderr_text();
    }
    client_peer_t refused(user_socket);
    EXPECT_TRUE(refused.wait_eof()) << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line(
        "Warning: Server: uid 1000 has 64 client links, the most one user may have; connection refused"));

    client_peer_t root(socket_path);
    EXPECT_TRUE(served(root)) << "uid 0 has no such bound";

    links.front()->close();
    // The closed link is torn down on the daemon's next turns.
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        client_peer_t again(user_socket);
        admitted = served(again);
        if (!admitted)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(admitted) << daemon.stderr_text();
}

// Links that each hold most of a 64 MiB frame: together they would take the
// daemon past the budget, so the ones beyond are closed and the memory
// stays near it; the daemon serves on.
TEST_F(ClientBounds, UnfinishedFramesOfAllLinksStayWithinTheBudget)
{
    std::size_t const rss_before = px_status_kib(daemon.pid(), "VmRSS:");
    std::size_t const part = 40u << 20;
    std::string const filler(1u << 20, 'x');
    int const n = 16;  // 640 MiB in all
    std::vector<std::unique_ptr<client_peer_t>> links;
    int cut = 0;
    for (int i = 0; i < n; ++i) {
        links.push_back(std::make_unique<client_peer_t>(socket_path));
        int const fd = links.back()->fd();
        std::string const header = px_frame_header(64u << 20);
        if (!send_all(fd, header, header.size()) || !send_all(fd, filler, part))
            ++cut;
    }
    client_peer_t probe(socket_path);
    ASSERT_TRUE(served(probe)) << daemon.stderr_text();
    std::size_t const rss_after = px_status_kib(daemon.pid(), "VmRSS:");
    EXPECT_GT(cut, 0) << "every link kept its frame";
    EXPECT_TRUE(has_line_containing(": Client links would hold more than 536870912 bytes of unfinished frames "
                                    "and unread answers, this one "))
        << daemon.stderr_text();
    EXPECT_LT(rss_after, rss_before + (512u + 64u) * 1024)
        << rss_before << " KiB before, " << rss_after << " KiB after";
}

// A frame whose parse takes long (millions of fields the protocol does not
// know) is checked off the event loop: a client asking meanwhile is served
// before that frame's verdict, and the frame after it on its own link is
// read only then, in order.
TEST_F(ClientBounds, AFrameSlowToCheckDoesNotHoldOtherClients)
{
    std::size_t const body = 24u << 20;
    client_peer_t big(socket_path);
    client_peer_t probe(socket_path);
    ASSERT_TRUE(served(probe));
    std::string const frame = px_frame_header(static_cast<std::uint32_t>(body)) + std::string(body, 'x');
    ASSERT_TRUE(send_all(big.fd(), frame, frame.size()));
    ASSERT_TRUE(all_read(big.fd())) << "the daemon has the whole frame, its check has begun";
    ASSERT_TRUE(served(probe)) << daemon.stderr_text();
    std::string const verdict = "Warning: Client 0x1: Invalid IPC message format [qm.Error:8]";
    EXPECT_FALSE(daemon.has_line(verdict)) << "the other client waited for the check";
    // The check is background work, slow under the sanitizers on a busy
    // machine: only a bound for a daemon that never ends it.
    EXPECT_TRUE(daemon.wait_line(verdict, 240000)) << daemon.stderr_text();
    EXPECT_TRUE(big.wait_eof());
    EXPECT_TRUE(served(probe));
}

// A length past the limit is refused from the length field alone.
TEST_F(ClientBounds, ALengthPastTheLimitIsRefusedBeforeItsBody)
{
    client_peer_t over(socket_path);
    over.send_raw(px_frame_header((64u << 20) + 1));
    EXPECT_TRUE(over.wait_eof()) << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line("Warning: Client 0x1: Invalid IPC message size"));
}
