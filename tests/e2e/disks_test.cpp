// The disk list end to end: the real daemon, a client on a client socket,
// ENUMERATE_DISKS_REQUEST frames and the stand-in client's disks command.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/monitor_peer.h"
#include "client/px_disk_lister.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

bool under_dev(std::string const& path)
{
    return path.rfind("/dev/", 0) == 0 && path.size() > 5;
}

class DisksEndToEnd : public daemon_fixture_t
{
protected:
    void SetUp() override { start_serving(client_config()); }
};

TEST_F(DisksEndToEnd, EveryDiskAndPartitionIsADeviceAndTheLinkStays)
{
    client_peer_t client(socket_path);
    M request = px_client_message(M::ENUMERATE_DISKS_REQUEST);
    request.set_serial(5);
    // Two requests in a row: both answered, in order, on the same link.
    for (int round = 0; round < 2; ++round) {
        client.send(request);
        S answer;
        ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
        EXPECT_EQ(answer.tag(), S::ENUMERATE_DISKS_RESPONSE) << answer.ShortDebugString();
        EXPECT_FALSE(answer.has_serial());
        EXPECT_FALSE(answer.has_error());
        for (auto const& disk : answer.disks()) {
            EXPECT_TRUE(under_dev(disk.dev_path())) << disk.ShortDebugString();
            EXPECT_GT(disk.heads(), 0u) << disk.ShortDebugString();
            EXPECT_GT(disk.sectors(), 0u) << disk.ShortDebugString();
            EXPECT_GT(disk.sector_size(), 0u) << disk.ShortDebugString();
            for (auto const& part : disk.partitions())
                EXPECT_TRUE(under_dev(part.dev_path())) << part.ShortDebugString();
        }
    }
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- ENUMERATE_DISKS_REQUEST")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 --> ENUMERATE_DISKS_RESPONSE")) << daemon.stderr_text();
    EXPECT_EQ(daemon.stderr_text().find("Disks enumeration"), std::string::npos);
}

TEST_F(DisksEndToEnd, StandInClientPrintsOneLinePerDisk)
{
    auto const result = run_program(PX_BINARY_DIR "/tools/pellax-client",
                                    {"pellax-client", "--socket", socket_path, "disks"}, {});
    EXPECT_EQ(0, result.status) << result.err;
    ASSERT_FALSE(result.out.empty());
    std::string::size_type start = 0;
    while (start < result.out.size()) {
        auto const end = result.out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << result.out;
        std::string const line = result.out.substr(start, end - start);
        start = end + 1;
        if (line.rfind("no disks", 0) == 0)
            continue;
        std::string const device = line.substr(line.rfind("  ", 0) == 0 ? 2 : 0);
        EXPECT_TRUE(under_dev(device.substr(0, device.find(':')))) << line;
        EXPECT_NE(line.find(": "), std::string::npos) << line;
    }
}

// A client that writes a stream of disk-list requests and reads only
// afterwards: each request is answered once, listed or refused with its
// serial, and the link stays up; the daemon serves another client.
TEST_F(DisksEndToEnd, AFloodOfRequestsIsAnsweredOnceEachWithoutClosingTheLink)
{
    std::uint32_t const sent = 2000;
    std::string flood;
    for (std::uint32_t serial = 1; serial <= sent; ++serial) {
        M m = px_client_message(M::ENUMERATE_DISKS_REQUEST);
        m.set_serial(serial);
        flood += px_frame_of(m);
    }
    client_peer_t client(socket_path);
    client.send_raw(flood);

    std::set<std::uint32_t> refused;
    std::uint32_t listed = 0;
    for (std::uint32_t i = 0; i < sent; ++i) {
        S answer;
        ASSERT_TRUE(client.receive(answer)) << i << " answers\n" << daemon.stderr_text();
        ASSERT_EQ(answer.tag(), S::ENUMERATE_DISKS_RESPONSE);
        if (answer.has_error()) {
            EXPECT_EQ(answer.error().code(), qm::EC_LIMIT_REACHED) << answer.ShortDebugString();
            EXPECT_TRUE(refused.insert(answer.serial()).second) << "twice: " << answer.serial();
        } else {
            EXPECT_FALSE(answer.has_serial());
            ++listed;
        }
    }
    EXPECT_EQ(listed + refused.size(), sent);
    EXPECT_GE(listed, px_disk_lister_t::max_pending);
    EXPECT_GT(refused.size(), 0u);
    EXPECT_TRUE(client.quiet(200)) << "an answer too many";

    client.send(px_client_message(M::ENUMERATE_DISKS_REQUEST));
    S answer;
    ASSERT_TRUE(client.receive(answer));
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    client_peer_t other(socket_path);
    other.send(px_client_message(M::ENUMERATE_DISKS_REQUEST));
    ASSERT_TRUE(other.receive(answer));
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
}

} // namespace
