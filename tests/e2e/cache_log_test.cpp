// The verdict cache's budget and engine fingerprint, as the daemon's log shows
// them under its configuration daemon.
#include <signal.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/monitor_peer.h"
#include "common/pellax_process.h"
#include "kp_appinfo.pb.h"

// Starts a daemon with a cache limit, sends it the same engine notification twice and reads its
// stderr: the limit is reported, and the fingerprint is logged as changed for the first
// notification only.
TEST(CacheLog, BudgetAndFingerprintChangesAreLogged)
{
    pellax_process_t daemon;
    qm::PellaxConfig config = px_stderr_config(qm::LOG_LEVEL_DEBUG);
    config.set_debug_cache(true);
    config.set_max_cache_size(1000000);
    ASSERT_TRUE(daemon.configure(config));
    EXPECT_TRUE(daemon.wait_line("Debug: Cache: using MaxCacheSize = 1000000"));
    EXPECT_TRUE(daemon.wait_line("Debug: Cache: size 0 mem usage 0 of 1000000"));

    auto notification = px_morvad_message(qm::Morvad2PellaxMessage::APPINFO_NOTIFICATION);
    qm::AppInfo* engine = notification.add_appinfo();
    engine->set_app(qm::APP_KELPRA);
    engine->set_pid(4242);
    // The explicit length makes this exactly two bytes, 0xAB and 0x01, which the expected line
    // shows as the hex digits AB01.
    engine->MutableExtension(qm::kp_info)->set_core_fingerprint(std::string("\xAB\x01", 2));
    std::string const changed = "Debug: Cache: core fingerprint changed to (AB01)";

    daemon.monitor().send(notification);
    EXPECT_TRUE(daemon.wait_line(changed));
    daemon.monitor().send(notification);
    // The signal's line shows that the repeated notification was handled.
    daemon.signal(SIGUSR1);
    ASSERT_TRUE(daemon.wait_line("Notice: SIGUSR1 received, info will be printed"));
    auto const lines = daemon.stderr_lines();
    // Waiting for the line again would prove nothing, since the first notification already logged
    // it; a count of 1 shows the repeat added no second one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), changed), 1);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 107);
}
