// A small owner of a px_path_producer_t, built the way a scan task uses it:
// the task's log, a wake function posted to the registry's loop that takes
// every queued path and every directory the walk could not walk (unless
// taking is off), and the paths in the order they were taken, with what came
// along. Header-only, so that the benchmarks can use it too.
//
//     path_producer_driver_t driver(*f.inventory, request, uid);
//     driver.finish();                 // turns the loop until it is done
//     for (auto const& p : driver.paths) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/run_until.h"
#include "core/px_inventory.h"
#include "pellax_client_ipc.pb.h"
#include "tasks/px_path_producer.h"
#include "tasks/px_scan_log.h"

class path_producer_driver_t
{
    px_inventory_t& registry_;
    bool take_;
    std::shared_ptr<char> const alive_ = std::make_shared<char>();

public:
    path_producer_driver_t(px_inventory_t& registry, px::ScanRequest const& request,
                           std::uint32_t uid, bool take = true, std::uint32_t task_id = 7)
        : registry_(registry)
        , take_(take)
        , log(std::make_shared<px_scan_log_t>(registry, task_id))
    {
        auto identity = uid == 0 ? nullptr : std::make_shared<nb_fs_identity_t const>(uid);
        // A wake posted before the driver went may run under the next one's
        // loop: it finds the driver gone and does nothing.
        std::weak_ptr<char> const alive = alive_;
        producer.reset(new px_path_producer_t(registry, log, request, uid, identity, [this, alive] {
            if (!alive.expired())
                on_wake();
        }));
    }

    // Turns the loop until the producer is done and the queue drained.
    bool finish(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        take_ = true;
        return px_run_until(registry_.io, [this] {
            take_all();
            return producer->is_done();
        }, timeout);
    }

    void take_all()
    {
        while (auto p = producer->next_path()) {
            paths.push_back(p->path);
            found.push_back(std::move(*p));
        }
        while (auto failure = producer->next_failure())
            failures.push_back(std::move(*failure));
    }

    std::shared_ptr<px_scan_log_t> log;
    std::unique_ptr<px_path_producer_t> producer;
    std::vector<std::string> paths;
    // What was taken, statuses included.
    std::vector<px_path_producer_t::path_t> found;
    // Directories (and roots) the walk could not walk, with their errno.
    std::vector<px_path_producer_t::failure_t> failures;
    int wakes = 0;

private:
    void on_wake()
    {
        ++wakes;
        if (take_)
            take_all();
    }
};

inline px::ScanRequest px_scan_request(std::vector<std::string> const& included,
                                       std::vector<std::string> const& excluded = {},
                                       bool follow_symlinks = false, bool scan_processes = false)
{
    px::ScanRequest r;
    for (auto const& p : included)
        r.add_included_path(p);
    for (auto const& p : excluded)
        r.add_excluded_path(p);
    r.set_follow_symlinks(follow_symlinks);
    r.set_scan_processes(scan_processes);
    return r;
}
