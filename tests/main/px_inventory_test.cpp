// The registry: configuration signal, fingerprint changes, and the order in
// which it goes down.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/registry_fixture.h"
#include "scan/px_inode_lock.h"

TEST(Inventory, ConfigSignalFollowsEachAppliedConfiguration)
{
    registry_fixture_t f;
    // Collects the value of use_cloud at each signal, so both the number of signals and their
    // order are compared at the end.
    std::vector<bool> seen;
    f.inventory->config_signal.connect([&](px_config_t const& c) { seen.push_back(c.use_cloud()); });
    auto config = px_stderr_config(qm::LOG_LEVEL_ERROR);
    config.set_use_cloud(true);
    f.configure(config, 1);
    // Clearing the field brings back its default, which the second signal must report as false.
    config.clear_use_cloud();
    f.configure(config, 2);
    EXPECT_EQ((std::vector<bool>{true, false}), seen);
}

TEST(Inventory, BadConfigurationIsHeldButNotSignalled)
{
    registry_fixture_t f;
    int signalled = 0;
    f.inventory->config_signal.connect([&](px_config_t const&) { ++signalled; });
    auto config = std::make_unique<qm::PellaxConfig>(px_stderr_config(qm::LOG_LEVEL_ERROR));
    // A log file in a directory that does not exist makes the configuration fail when it is
    // applied. The queue size of 5 marks it, so that the test can tell afterwards that this
    // configuration is the one held.
    config->mutable_actual_log()->set_type(qm::Log::FILE);
    config->mutable_actual_log()->set_path("/nonexistent-dir/x.log");
    config->set_kp_queue_size(5);
    try {
        f.inventory->set_config(std::move(config));
        ADD_FAILURE() << "no error";
    } catch (qm::ErrorCode code) {
        EXPECT_EQ(qm::EC_BAD_CONFIG, code);
    }
    EXPECT_EQ(0, signalled);
    EXPECT_TRUE(f.inventory->config.has_config());
    EXPECT_EQ(5u, f.inventory->config.kp_queue_size());
    // Puts a configuration with a usable log in place of the bad one before the fixture goes down.
    f.inventory->set_config(std::make_unique<qm::PellaxConfig>(px_stderr_config(qm::LOG_LEVEL_ERROR)));
}

TEST(Inventory, FingerprintSignalledOnlyOnChange)
{
    registry_fixture_t f;
    std::vector<std::string> signalled;
    f.inventory->fingerprint_signal.connect([&](std::string const& fp) { signalled.push_back(fp); });
    // The fingerprint starts out empty, so the first "" is no change, and neither is the second
    // "A". Five calls give three signals.
    for (char const* fp : {"", "A", "A", "B", ""})
        f.inventory->set_core_fingerprint(fp);
    EXPECT_EQ((std::vector<std::string>{"A", "B", ""}), signalled);
}

namespace {

// Holds an inode key like a flow of a client link, and lives as long as a
// pending operation of the event loop holds it, like such a link does.
struct key_holder_t
{
    key_holder_t(px_inventory_t& inv, std::vector<std::string>& events)
        : inventory(inv), events(events)
    {
        inventory.inode_locks->lock(1, 2);
    }
    ~key_holder_t()
    {
        // Looks before unlocking: "lost" would mean that the key was no longer held when its
        // holder went away.
        events.push_back(inventory.inode_locks->is_locked(1, 2) ? "released" : "lost");
        inventory.inode_locks->unlock(1, 2);
    }
    px_inventory_t& inventory;
    std::vector<std::string>& events;
};

} // namespace

TEST(Inventory, KeyHoldersKeptByPendingHandlersAreGoneBeforeTheLockSet)
{
    // Declared before the fixture so that it outlives the registry, whose destruction still writes
    // to it.
    std::vector<std::string> events;
    registry_fixture_t f;
    {
        auto holder = std::make_shared<key_holder_t>(*f.inventory, events);
        // The handler holds both the holder and the timer, and the hour does not pass during the
        // test. Once this block ends, the pending handler alone keeps them alive, until the event
        // loop drops it.
        auto timer = std::make_shared<boost::asio::steady_timer>(f.inventory->io, std::chrono::hours(1));
        timer->async_wait([holder, timer](boost::system::error_code const&) {});
    }
    f.inventory->connect_stop([&] { events.push_back("stop"); });
    f.run();
    // Records the unlock made by the destructor of the holder, which is why "signal" must come
    // right after "released".
    f.inventory->inode_locks->released.connect(
        [&](unsigned long, unsigned long) { events.push_back("signal"); });
    f.inventory.reset();
    EXPECT_EQ((std::vector<std::string>{"stop", "released", "signal"}), events);
}
