// The daemon reports its statistics to the configuration daemon every second,
// from start-up on, configured or not.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/monitor_peer.h"
#include "common/pellax_process.h"

using Out = qm::Pellax2MorvadMessage;

namespace {

std::string const empty_stat = "0c 00 00 00 08 04 22 08 12 06 08 00 10 00 18 00";

TEST(Statistics, EverySecondBeforeAndAfterTheFirstConfiguration)
{
    using clock = std::chrono::steady_clock;
    auto const started = clock::now();
    pellax_process_t daemon;
    auto& monitor = daemon.monitor();
    monitor.skip_stats = false;
    auto frame = [&](std::string& bytes) {
        std::string body;
        auto r = monitor.receive_raw(body);
        bytes = px_spaced_hex(px_frame_header(static_cast<std::uint32_t>(body.size())) + body);
        return r;
    };

    std::string bytes;
    ASSERT_TRUE(frame(bytes)) << daemon.stderr_text();
    EXPECT_EQ("02 00 00 00 08 01", bytes) << "GET_CONFIG_REQUEST comes first";

    // Not configured yet.
    ASSERT_TRUE(frame(bytes)) << daemon.stderr_text();
    EXPECT_EQ(empty_stat, bytes);
    EXPECT_GE(clock::now() - started, std::chrono::seconds(1));

    monitor.skip_stats = true;  // should one come first, the next will do
    monitor.send(px_config_response(px_stderr_config(), 2));
    ASSERT_TRUE(monitor.expect(Out::MY_INFO_NOTIFICATION)) << daemon.stderr_text();
    monitor.skip_stats = false;

    // Each next one a second after the one before was handed over.
    for (int n = 2; n <= 3; ++n) {
        ASSERT_TRUE(frame(bytes)) << daemon.stderr_text();
        EXPECT_EQ(empty_stat, bytes);
        EXPECT_GE(clock::now() - started, std::chrono::seconds(n));
    }

    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
}

}  // namespace
