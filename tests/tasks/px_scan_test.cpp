// The task registry: its signals and the engine queue size it reads from the
// configuration.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/monitor_peer.h"
#include "common/registry_fixture.h"
#include "framework/nb_error.h"
#include "tasks/px_scan.h"

namespace {

class Scan : public testing::Test
{
protected:
    void configure_queue(bool set, std::uint32_t value)
    {
        // With set false the field is left out of the configuration, which is a different case
        // from a configured 0.
        qm::PellaxConfig config = px_captured_config();
        if (set)
            config.set_kp_queue_size(value);
        f.configure(config);
    }
    std::vector<std::string> queue_warnings()
    {
        std::vector<std::string> out;
        // The capture keeps the warnings of all earlier cases, so callers compare the number
        // before and after a configuration.
        for (auto const& t : capture.log().texts(NB_LOG_WARNING))
            if (t.find("kp_queue_size") != std::string::npos)
                out.push_back(t);
        return out;
    }

    scoped_log_capture_t capture;
    registry_fixture_t f;
};

} // namespace

TEST_F(Scan, TheMinIntervalIsTheSmallestWishOrZero)
{
    px_scan_t& scan = *f.inventory->scan;
    EXPECT_EQ(0u, scan.min_interval());
    // Each connected slot returns its wish and the result is worked out anew on every call: 500
    // alone gives 500, then 500, 200 and 300 give 200. When the slot with 200 is cut, 300 is the
    // smallest left. Without slots the answer is 0.
    boost::signals2::scoped_connection a = scan.connect_min_interval([] { return 500u; });
    EXPECT_EQ(500u, scan.min_interval());
    boost::signals2::scoped_connection b = scan.connect_min_interval([] { return 200u; });
    boost::signals2::scoped_connection c = scan.connect_min_interval([] { return 300u; });
    EXPECT_EQ(200u, scan.min_interval());
    b.disconnect();
    EXPECT_EQ(300u, scan.min_interval());
}

TEST_F(Scan, EngineQueueSizeOutsideItsRangeIsReadAsTheNearestUsableValue)
{
    struct case_t
    {
        bool set;
        std::uint32_t configured;
        std::uint32_t used;
        char const* warning;  // empty: none
    };
    // A configured 0 gives the default 8, as an unset field does, not the lower bound 1, and only
    // the configured one warns. Values above 1024 are cut to 1024. 4000000000 fits 32 bits only as
    // unsigned, so signed handling would make it negative.
    std::vector<case_t> const cases = {
        {false, 0, 8, ""},
        {true, 0, 8, "Scan: kp_queue_size 0 is out of range (1 to 1024), 8 is used"},
        {true, 1, 1, ""},
        {true, 1024, 1024, ""},
        {true, 1025, 1024, "Scan: kp_queue_size 1025 is out of range (1 to 1024), 1024 is used"},
        {true, 4000000000u, 1024, "Scan: kp_queue_size 4000000000 is out of range (1 to 1024), 1024 is used"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.configured);
        std::size_t const before = queue_warnings().size();
        configure_queue(c.set, c.configured);
        EXPECT_EQ(c.used, f.inventory->scan->engine_queue_size());
        auto const warnings = queue_warnings();
        // An empty text means that this configuration must add no warning.
        if (*c.warning) {
            ASSERT_EQ(before + 1, warnings.size());
            EXPECT_EQ(c.warning, warnings.back());
        } else {
            EXPECT_EQ(before, warnings.size());
        }
    }
}
TEST_F(Scan, UnknownIdsAreRecordNotFound)
{
    px_scan_t& scan = *f.inventory->scan;
    EXPECT_TRUE(scan.task_ids().empty());
    // A generic lambda, because the calls passed to it have different closure types. Each must
    // throw, also the plain lookups.
    auto const expect_not_found = [](auto call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (boost::system::system_error const& e) {
            EXPECT_EQ(qm::make_error_code(qm::EC_RECORD_NOT_FOUND), e.code());
            // The text carries the error category and number after the message.
            EXPECT_EQ("Record not found [qm.Error:80]", std::string(e.what()));
        }
    };
    expect_not_found([&] { scan.interrupt(7, qm::EC_INTERRUPTED_BY_USER); });
    expect_not_found([&] { scan.finish(7); });
    expect_not_found([&] { scan.get_task(7); });
    expect_not_found([&] { scan.task_uid(7); });
}
