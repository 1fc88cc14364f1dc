// A real registry (px_inventory_t) in the test process, on one end of a
// socketpair; the test plays the configuration daemon on the other end and
// turns the event loop by hand:
//
//     registry_fixture_t f;
//     f.configure(px_stderr_config());        // GET_CONFIG_RESPONSE, loop turned
//     f.inventory->morvad_tie->async_get_kp(...);
//     f.run();                                // the request goes out
//     ASSERT_TRUE(f.peer.expect(qm::Pellax2MorvadMessage::GET_KP_REQUEST));
//
// Handlers that end the daemon (qm::ErrorCode thrown out of the loop) reach
// the test as exceptions from run().
//
// The registry's cures hand the engine their files through handed places
// (core/px_handed_dir.h) in a scratch directory of the fixture's, as a
// daemon's var_lib_dir holds them; a configuration that names a var_lib_dir
// puts that directory's in their place.
//
// The scan registry's disk steps (boot scans, "*") read the tables of
// `disks`, which list no disk: a test that scans disks lists its own, made
// with disk_tables_t, through the disk worker's set_roots().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/disk_tables.h"
#include "common/monitor_peer.h"
#include "common/scratch_dir.h"
#include "core/px_handed_dir.h"
#include "core/px_inventory.h"

class registry_fixture_t
{
public:
    registry_fixture_t();
    ~registry_fixture_t();

    // Runs every handler that is ready, until none is (no waiting).
    void run();
    // Runs handlers until `done` holds or about `timeout_ms` have passed.
    bool run_until(std::function<bool()> const& done, int timeout_ms = 10000);
    // Sends a configuration and handles it; consumes MY_INFO_NOTIFICATION.
    void configure(qm::PellaxConfig const& config, std::uint32_t revision = 1);
    // Sends a message and runs the loop until it has been handled.
    void deliver(qm::Morvad2PellaxMessage const& message);

    disk_tables_t const disks;
    monitor_peer_t peer;
    std::unique_ptr<px_inventory_t> inventory;

private:
    scratch_dir_t handed_dir_{"registry-handed"};
    std::shared_ptr<px_handed_dir_t> handed_;
    int daemon_fd_ = -1;
};
