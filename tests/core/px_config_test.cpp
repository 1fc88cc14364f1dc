// The configuration holder: accessors, derived paths, log threshold.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/monitor_peer.h"
#include "core/px_config.h"
#include "framework/nb_log.h"

namespace {

// Restores the threshold and a standard-error sink after each test.
class PxConfig : public testing::Test
{
protected:
    // The threshold is global and set() writes it, so a level chosen by one test would otherwise
    // carry over into the next.
    ~PxConfig() override
    {
        nb_log_set_sink(nb_create_console_log());
        nb_log_threshold = saved_;
    }

    void apply(qm::PellaxConfig const& record)
    {
        auto copy = std::make_unique<qm::PellaxConfig>(record);
        // A record that names its own log keeps it; the failing-sink test depends on this.
        if (!copy->has_actual_log())
            copy->mutable_actual_log()->set_type(qm::Log::STDERR);
        config.set(std::move(copy));
    }

    // Read while the fixture is being built, which gtest does afresh for each test, so it holds
    // the value from before any set() of that test.
    int saved_ = nb_log_threshold.load();
    px_config_t config;
};

} // namespace

TEST_F(PxConfig, EmptyUntilTheFirstConfiguration)
{
    EXPECT_FALSE(config.has_config());
    EXPECT_FALSE(config.use_trelk());
    EXPECT_FALSE(config.use_cloud());
    // has_config() tells whether a record was set, not whether it has fields: an empty one counts.
    apply(qm::PellaxConfig());
    EXPECT_TRUE(config.has_config());
}

TEST_F(PxConfig, OnlyUseCloudSetReadsEverythingElseUnset)
{
    qm::PellaxConfig record;
    record.set_use_cloud(true);
    apply(record);
    EXPECT_TRUE(config.use_cloud());
    EXPECT_FALSE(config.debug_client_ipc());
    EXPECT_FALSE(config.debug_scan());
    EXPECT_FALSE(config.debug_flow_scan());
    EXPECT_FALSE(config.debug_proxy_scan());
    EXPECT_FALSE(config.debug_cache());
    EXPECT_EQ(0u, config.max_cache_size());
    EXPECT_EQ(0u, config.rescan_interval());
    EXPECT_EQ(0u, config.kp_queue_size());
    EXPECT_FALSE(config.use_trelk());
    EXPECT_EQ(NB_LOG_DEBUG, nb_log_threshold.load());

    // The next configuration replaces the whole record.
    qm::PellaxConfig next;
    // use_cloud is absent from this record, so its return to false below shows that fields of the
    // old record are not merged in.
    next.set_kp_queue_size(16);
    next.set_rescan_interval(2500);
    next.set_max_cache_size(1 << 20);
    next.set_debug_cache(true);
    apply(next);
    EXPECT_FALSE(config.use_cloud());
    EXPECT_EQ(16u, config.kp_queue_size());
    EXPECT_EQ(2500u, config.rescan_interval());
    EXPECT_EQ(1u << 20, config.max_cache_size());
    EXPECT_TRUE(config.debug_cache());
}

TEST_F(PxConfig, ThresholdFromLogLevel)
{
    struct case_t
    {
        int level;  // 0: unset
        int threshold;
    };
    for (auto c : {case_t{0, NB_LOG_DEBUG}, case_t{1, NB_LOG_DEBUG}, case_t{3, NB_LOG_NOTICE},
                   case_t{5, NB_LOG_ERROR}}) {
        SCOPED_TRACE(c.level);
        qm::PellaxConfig record;
        // Level 0 skips the setter, so that row covers an absent field, not a field that holds 0.
        if (c.level)
            record.set_log_level(static_cast<qm::LogLevel>(c.level));
        apply(record);
        EXPECT_EQ(c.threshold, nb_log_threshold.load());
    }
}

TEST_F(PxConfig, DerivedPaths)
{
    struct case_t
    {
        char const* dir;  // nullptr: unset
        char const* socket_dir;
        char const* threats;
        char const* quarantine;
    };
    // The name is joined with one separator: "/var/run" gains a slash, "/var/lib/" does not get a
    // second. With no directory the result is the bare relative name.
    case_t const cases[] = {
        {nullptr, ".com.quelm.pellax", "com.quelm.pellax.threats", "com.quelm.pellax.quarantine"},
        {"/var/run", "/var/run/.com.quelm.pellax", "/var/run/com.quelm.pellax.threats",
         "/var/run/com.quelm.pellax.quarantine"},
        {"/var/lib/", "/var/lib/.com.quelm.pellax", "/var/lib/com.quelm.pellax.threats",
         "/var/lib/com.quelm.pellax.quarantine"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.dir ? c.dir : "unset");
        qm::PellaxConfig record;
        if (c.dir) {
            record.set_run_dir(c.dir);
            record.set_var_lib_dir(c.dir);
        }
        apply(record);
        EXPECT_EQ(c.socket_dir, config.socket_dir().string());
        EXPECT_EQ(c.threats, config.threats_db_path().string());
        EXPECT_EQ(c.quarantine, config.quarantine_db_path().string());
    }
}

TEST_F(PxConfig, SinkThatCannotBeBuiltKeepsRecordAndThreshold)
{
    qm::PellaxConfig record;
    record.set_log_level(qm::LOG_LEVEL_WARNING);
    record.set_kp_queue_size(3);
    record.mutable_actual_log()->set_type(qm::Log::FILE);
    // The parent directory does not exist, so the log file cannot be created and building the sink
    // fails.
    record.mutable_actual_log()->set_path("/nonexistent-dir/pellax.log");
    try {
        apply(record);
        ADD_FAILURE() << "no error";
    } catch (qm::ErrorCode code) {
        // The error is thrown as a bare qm::ErrorCode value; another exception type would pass
        // this handler and fail the test.
        EXPECT_EQ(qm::EC_BAD_CONFIG, code);
    }
    // The new record and threshold stay in force although set() threw, so a caller that catches
    // the error goes on with the new settings.
    EXPECT_EQ(3u, config.kp_queue_size());
    EXPECT_EQ(NB_LOG_WARNING, nb_log_threshold.load());
}

// One Info line each, from the first configuration on, when the verdict cache
// is off and when no absolute var_lib_dir places the databases; a later
// configuration repeats it only when it turns the setting off again.
TEST_F(PxConfig, SaysWhenTheCacheIsOffAndWhenNoDatabasesArePlaced)
{
    std::string const cache_off = "Cache: the verdict cache is off (max_cache_size is unset or 0)";
    std::string const no_lib = "var_lib_dir is unset or not absolute: the threats and quarantine "
                               "databases are not opened until a configuration names one";
    struct step_t
    {
        bool set_cache;
        std::uint32_t cache;
        char const* lib;  // null: unset
        std::vector<std::string> lines;
    };
    // In the first run both lines come at once, the repeat is silent, step 2 turns both settings
    // on without a line, step 3 turns them off and says so again, and step 4 stays silent because
    // an empty path is no more absolute than "relative/dir". In the second run only the directory
    // goes, so only its line comes.
    std::vector<std::vector<step_t>> const runs = {
        {
            {false, 0, nullptr, {cache_off, no_lib}},
            {false, 0, nullptr, {}},
            {true, 1 << 20, "/var/lib/px", {}},
            {true, 0, "relative/dir", {cache_off, no_lib}},
            {true, 0, "", {}},
        },
        {
            {true, 1 << 20, "/var/lib/px", {}},
            {true, 1 << 20, nullptr, {no_lib}},
        },
    };
    for (std::size_t r = 0; r < runs.size(); ++r) {
        // One holder serves a whole run, because whether a line is due depends on the
        // configuration before it.
        px_config_t held;
        for (std::size_t i = 0; i < runs[r].size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(r) + ", configuration " + std::to_string(i));
            step_t const& step = runs[r][i];
            auto record = std::make_unique<qm::PellaxConfig>(px_captured_config(qm::LOG_LEVEL_INFO));
            if (step.set_cache)
                record->set_max_cache_size(step.cache);
            if (step.lib)
                record->set_var_lib_dir(step.lib);
            // A capture per step, opened before set(), limits the comparison to the lines of this
            // one configuration.
            scoped_log_capture_t capture;
            held.set(std::move(record));
            EXPECT_EQ(step.lines, capture.log().texts(NB_LOG_INFO));
        }
    }
}
