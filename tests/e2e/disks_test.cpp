// The disk list end to end: the real daemon, a client on a client socket,
// ENUMERATE_DISKS_REQUEST frames and the stand-in client's disks command.
#include <string>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"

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
        if (line == "no disks")
            continue;
        std::string const device = line.substr(line.rfind("  ", 0) == 0 ? 2 : 0);
        EXPECT_TRUE(under_dev(device.substr(0, device.find(':')))) << line;
        EXPECT_NE(line.find(": "), std::string::npos) << line;
    }
}

} // namespace
