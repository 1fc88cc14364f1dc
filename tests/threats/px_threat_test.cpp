// A threat's current path and latest report come from its newest events.
#include "threats/px_threat.h"

#include <gtest/gtest.h>

#include "framework/nb_error.h"

namespace {

// Builds threats around one detection report for "/home/a/file", adds events, and checks what the
// threat derives from them. With no events, the path falls back to the detection's object;
// otherwise the newest event that carries a report decides.
qm::ScanReport detection()
{
    qm::ScanReport r;
    r.set_object("/home/a/file");
    return r;
}

TEST(Threat, AnEmptyHistoryGivesTheDetection)
{
    px_threat_t t(0, 10, 1, 2, detection());
    EXPECT_EQ("/home/a/file", t.current_path());
    EXPECT_FALSE(t.path_changed());
    EXPECT_FALSE(t.latest_event_report().has_object());
    EXPECT_EQ(1u, t.stat.dev());
    EXPECT_EQ(2u, t.stat.ino());
    EXPECT_EQ(static_cast<std::uint32_t>(qm::APP_GENERIC), t.director);
}

TEST(Threat, TheNewestEventsDecidePathAndReport)
{
    // Events 1 and 3 carry no report, so the lookup has to pass over 3 and stop at 2. Its new path
    // wins over its object, which makes path_changed() true.
    px_threat_t t(-1, 10, 1, 2, detection());
    t.add_event(1);
    auto& cure = t.add_event(2);
    cure.report.set_object("/home/a/file");
    cure.report.set_new_path("/home/a/file.cured");
    t.add_event(3);  // quarantine: no report
    EXPECT_EQ("/home/a/file.cured", t.current_path());
    EXPECT_TRUE(t.path_changed());
    EXPECT_EQ("/home/a/file.cured", t.latest_event_report().new_path()) << "the empty report is skipped";
}

TEST(Threat, ANewEventHasItsDefaults)
{
    px_threat_t t(0, 10, 1, 2, detection());
    nb_event_t& e = t.add_event(5);
    // A history_id of 0 marks an event that is not stored yet.
    EXPECT_EQ(0, e.history_id);
    EXPECT_EQ(qm::APP_GENERIC, e.origin);
    EXPECT_EQ(-1, e.origin_pid);
    EXPECT_FALSE(e.neutralized);
    EXPECT_GT(e.moment, 0);
    e.set_error(qm::make_error_code(qm::EC_FILE_WAS_CHANGED));
    EXPECT_EQ(qm::EC_FILE_WAS_CHANGED, e.error.code());
    EXPECT_EQ("File was changed", e.error.what());
}

}  // namespace
