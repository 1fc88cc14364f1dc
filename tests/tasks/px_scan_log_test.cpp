/*
 * Checks that a task's log lines carry its id as a prefix and that its debug lines follow the
 * debug switch of the current configuration.
 */
#include "tasks/px_scan_log.h"

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/registry_fixture.h"

namespace {

qm::PellaxConfig with_debug_scan(bool on)
{
    qm::PellaxConfig c = px_stderr_config();
    c.set_debug_scan(on);
    return c;
}

TEST(ScanLog, PrefixAndTheDebugSwitchOfRunningTasks)
{
    registry_fixture_t f;
    f.configure(with_debug_scan(false));
    px_scan_log_t const log(*f.inventory, 7);
    EXPECT_EQ(log.prefix, "Scan #7: ");
    {
        scoped_log_capture_t capture;
        for (int level : { NB_LOG_DEBUG, NB_LOG_INFO, NB_LOG_WARNING, NB_LOG_ERROR })
            log.write(level, [level] { return "line " + std::to_string(level); });
        // With the switch off only the debug line is missing; the other levels pass.
        EXPECT_EQ(capture.log().entries(),
                  (std::vector<std::pair<int, std::string>>{ { NB_LOG_INFO, "Scan #7: line 1" },
                                                             { NB_LOG_WARNING, "Scan #7: line 3" },
                                                             { NB_LOG_ERROR, "Scan #7: line 4" } }));
    }
    f.configure(with_debug_scan(true), 2);
    scoped_log_capture_t capture;
    // The log object was built while the switch was off, so this passes only if a later
    // configuration reaches existing logs too.
    log.write(NB_LOG_DEBUG, [] { return std::string("now"); });
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #7: now"));
}

} // namespace
