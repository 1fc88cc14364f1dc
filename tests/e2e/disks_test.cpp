// The disk list end to end: the real daemon, a client on a client socket,
// ENUMERATE_DISKS_REQUEST frames and the stand-in client's disks command.
// The daemon sees one disk, a loop device of the test's own, and none of the
// machine's.
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/disk_tables.h"
#include "common/loop_device.h"
#include "common/monitor_peer.h"
#include "client/px_disk_lister.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// A loop device of 1 MiB (2048 sectors, no partition table) and disk tables
// that list it, alone or followed by disks that have no device node,
// made before the daemon that is handed them.
struct own_disk_t
{
    explicit own_disk_t(std::vector<std::string> const& missing = {})
        : tables(loop.valid() ? std::make_unique<disk_tables_t>(std::vector<std::string>{loop.path()}, missing)
                              : std::make_unique<disk_tables_t>())
    {
    }

    pellax_options_t daemon_options() const
    {
        pellax_options_t options;
        options.proc_partitions = tables->partitions();
        return options;
    }

    loop_device_t const loop{false};
    std::unique_ptr<disk_tables_t const> tables;
};

class DisksEndToEnd : private own_disk_t, public daemon_fixture_t
{
protected:
    explicit DisksEndToEnd(std::vector<std::string> const& missing = {})
        : own_disk_t(missing), daemon_fixture_t(daemon_options())
    {
    }

    void SetUp() override
    {
        if (!loop.valid())
            GTEST_SKIP() << "no loop device: " << loop.reason();
        start_serving(client_config());
    }

    std::string const& disk() const { return loop.path(); }
};

TEST_F(DisksEndToEnd, TheDiskIsListedWithItsGeometryAndTheLinkStays)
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
        ASSERT_EQ(1, answer.disks_size()) << answer.ShortDebugString();
        qm::Disk const& d = answer.disks(0);
        EXPECT_EQ(disk(), d.dev_path());
        EXPECT_EQ(2048u, d.size()) << d.ShortDebugString();
        EXPECT_EQ(512u, d.sector_size()) << d.ShortDebugString();
        EXPECT_GT(d.heads(), 0u) << d.ShortDebugString();
        EXPECT_GT(d.sectors(), 0u) << d.ShortDebugString();
        EXPECT_EQ(0, d.partitions_size()) << d.ShortDebugString();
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
    auto const lines = px_split_lines(result.out);
    ASSERT_EQ(1u, lines.size()) << result.out;
    std::string const start = disk() + ": 2048 sectors of 512 bytes, sector size 512, geometry ";
    EXPECT_EQ(0u, lines[0].rfind(start, 0)) << lines[0];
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

// The tables list a second disk after the loop device, with no device
// node: the daemon cannot open it.
class DisksOneUnopened : public DisksEndToEnd
{
protected:
    DisksOneUnopened() : DisksEndToEnd({unopened_name}) {}

    static constexpr char const* unopened_name = "px-unopened-disk";
    std::string const unopened = std::string("/dev/") + unopened_name;
};

// A disk that cannot be opened is in the list with its path and why, and
// nothing else of it; the stand-in client prints a line for it with the
// reason and ends with status 2.
TEST_F(DisksOneUnopened, ADiskThatCannotBeOpenedIsListedWithWhy)
{
    client_peer_t client(socket_path);
    client.send(px_client_message(M::ENUMERATE_DISKS_REQUEST));
    S answer;
    ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    ASSERT_EQ(2, answer.disks_size()) << answer.ShortDebugString();
    EXPECT_EQ(disk(), answer.disks(0).dev_path());
    EXPECT_FALSE(answer.disks(0).has_error()) << answer.disks(0).ShortDebugString();
    EXPECT_EQ(2048u, answer.disks(0).size());
    qm::Disk const& d = answer.disks(1);
    EXPECT_EQ(unopened, d.dev_path());
    ASSERT_TRUE(d.has_error()) << d.ShortDebugString();
    EXPECT_EQ(qm::EC_NO_SUCH_ENTRY, d.error().code());
    EXPECT_EQ("No such file or directory", d.error().what());
    EXPECT_EQ(0u, d.size());
    EXPECT_EQ(0, d.partitions_size());
    EXPECT_TRUE(daemon.wait_line("Warning: cannot open the disk: No such file or directory: \"" + unopened + "\""))
        << daemon.stderr_text();

    auto const result = run_program(PX_BINARY_DIR "/tools/pellax-client",
                                    {"pellax-client", "--socket", socket_path, "disks"}, {});
    EXPECT_EQ(2, result.status) << result.out << result.err;
    auto const lines = px_split_lines(result.out);
    ASSERT_EQ(2u, lines.size()) << result.out;
    EXPECT_EQ(0u, lines[0].rfind(disk() + ": 2048 sectors of 512 bytes, ", 0)) << lines[0];
    EXPECT_EQ(unopened + ": could not be opened: No such file or directory", lines[1]);
}

} // namespace
