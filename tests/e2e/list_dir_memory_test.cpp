// The memory directory listings take in the running daemon: a directory whose
// answer is larger than a frame is refused without the daemon holding more
// than a frame for it, and listings of many links at once stay within the
// daemon's listing budget.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/px_listing_budget.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/sanitizer.h"
#include "common/scratch_dir.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// The peak resident memory of a process, in bytes (VmHWM).
std::uint64_t peak_resident(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    std::uint64_t kib = 0;
    while (in >> key) {
        if (key == "VmHWM:") {
            in >> kib;
            return kib * 1024;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

class ListDirMemory : public daemon_fixture_t
{
protected:
    void SetUp() override { start_serving(client_config(qm::LOG_LEVEL_INFO)); }

    scratch_dir_t dir{ "list-memory" };
};

} // namespace

// 380 000 entries of long names make an answer above the 64 MiB frame. Six
// links list the directory at once: each is refused (the size error, or the
// budget's when it waited too long for room), and the daemon's resident memory never passes the listing budget by more
// than what it holds besides.
TEST_F(ListDirMemory, ListingsLargerThanAFrameStayWithinTheBudget)
{
#if defined(PX_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks and copies on growth";
#endif
    std::string const big = dir.path() + "/big";
    ASSERT_EQ(0, ::mkdir(big.c_str(), 0755));
    std::string const stem = big + "/" + std::string(180, 'n');
    for (int i = 0; i < 380000; ++i) {
        int const fd = ::open((stem + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_NE(-1, fd) << i;
        ::close(fd);
    }
    std::uint64_t const before = peak_resident(daemon.pid());

    std::vector<std::unique_ptr<client_peer_t>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<client_peer_t>(socket_path));
        M m = px_client_message(M::LIST_DIR_REQUEST);
        m.set_serial(static_cast<std::uint32_t>(i + 1));
        m.set_path(big);
        clients.back()->send(m);
    }
    for (auto& client : clients) {
        S answer;
        ASSERT_TRUE(client->receive(answer, 60000)) << daemon.stderr_text();
        EXPECT_EQ(answer.tag(), S::LIST_DIR_RESPONSE);
        ASSERT_TRUE(answer.has_error()) << answer.ShortDebugString().substr(0, 200);
        // On a loaded machine a listing may wait for room longer than it may.
        EXPECT_TRUE(answer.error().code() == qm::EC_BAD_MESSAGE_SIZE
                    || answer.error().code() == qm::EC_LIMIT_REACHED)
            << answer.error().ShortDebugString();
        EXPECT_EQ(answer.direntry_size(), 0);
    }
    std::uint64_t const peak = peak_resident(daemon.pid());
    EXPECT_LT(peak, before + px_listing_budget_t::default_limit + (32u << 20))
        << "peak " << (peak >> 20) << " MiB, " << (before >> 20) << " MiB before";
}
