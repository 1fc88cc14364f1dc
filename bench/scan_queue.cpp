// Throughput of the scan queue: 100 000 entries (1000 small files, 100 entries
// each, as a scan task would queue them) pushed through a px_scan_queue_t and
// its owner's engine stage (inode locks, a cap of requests in flight, held
// threat reports) against the stand-in engine, which answers at once; first
// with the cloud off, then with the cloud on (digests, the verdict cache and
// CHECK_FILE_REQUEST to the stand-in cloud daemon, which answers "no record"
// at once, so every file still goes to the engine). The baseline is the
// stand-in engine's own request rate with the same files, named as the
// daemon names them to the engine (by their open descriptors), and the same
// number of requests in flight, measured in the same run through a bare engine
// connector, in turns with the measured runs (two of each per setting, the
// best counts). Prints files per second and the ratio to the baseline.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/scan_queue_driver.h"
#include "common/scratch_dir.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "flow/px_aurven.h"
#include "framework/nb_log.h"
#include "morvad_pellax_ipc.pb.h"
#include "scan/px_kp_connector.h"
#include "stand_in_services.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned file_count = 1000;
constexpr unsigned entries_per_file = 100;
constexpr unsigned total = file_count * entries_per_file;
constexpr std::size_t cap = 16;  // engine requests in flight, as kp_queue_size

// Files per second through the scan queue and its owner. A scan task keeps
// at most 8 x cap files in its scanner's queue, and so does this feed. In the
// daemon the walker stats each path on its own thread and hands the event
// loop a ready record; the feed does the same from stats taken beforehand,
// so the event loop here does only the event loop's work.
double run_pipeline(px_inventory_t& registry, std::string const& engine, std::vector<std::string> const& paths)
{
    scan_queue_driver_t driver(registry, engine, cap);
    std::vector<struct stat> stats;
    for (auto const& path : paths)
        stats.push_back(scan_queue_driver_t::stat_of(path));
    unsigned added = 0;
    std::size_t done = 0;
    auto const start = clock_type::now();
    while (done < total) {
        while (added < total && driver.queue->size() < 8 * cap) {
            std::size_t const i = added++ % paths.size();
            driver.add(std::make_shared<test_file_t>(paths[i], stats[i]));
        }
        registry.io.restart();
        registry.io.run_one();
        if (!driver.outcomes.empty()) {
            for (auto const& o : driver.outcomes)
                if (o.kind != "clean")
                    throw std::runtime_error("unexpected outcome " + o.kind + " for " + o.path);
            done += driver.outcomes.size();
            driver.outcomes.clear();
        }
    }
    return total / std::chrono::duration<double>(clock_type::now() - start).count();
}

// Connects the registry's cloud client to the stand-in cloud daemon: the first
// question makes it look the path up, which this function answers in place of
// the configuration daemon.
void connect_cloud(px_inventory_t& registry, int monitor_peer, std::string const& socket)
{
    bool answered = false;
    boost::signals2::scoped_connection c =
        registry.aurven->unknown_signal.connect([&](std::string const&) { answered = true; });
    registry.aurven->check_file(std::string(20, '\0'), "/warm-up", 0, {});
    registry.io.restart();
    registry.io.poll();
    qm::Morvad2PellaxMessage m;
    m.set_tag(qm::Morvad2PellaxMessage::GET_AURVEN_RESPONSE);
    m.set_socket_path(socket);
    send_frame(monitor_peer, m);
    auto const deadline = clock_type::now() + std::chrono::seconds(20);
    while (!answered && clock_type::now() < deadline) {
        registry.io.restart();
        registry.io.run_one_for(std::chrono::milliseconds(10));
    }
    if (!answered)
        throw std::runtime_error("the cloud stand-in did not answer");
}

} // namespace

int main()
{
    try {
        scratch_dir_t const scratch("bench-scan-queue");
        std::string const& dir = scratch.path();
        std::vector<std::string> paths;
        for (unsigned i = 0; i < file_count; ++i) {
            paths.push_back(dir + "/file-" + std::to_string(i));
            std::ofstream(paths.back()) << "small file number " << i << "\n";
        }
        // Digests are cached only for files changed before the second in
        // which the digest was queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));

        std::string const tools = tools_dir();
        std::string const engine_socket = dir + "/kelpra.sock";
        std::string const cloud_socket = dir + "/aurven.sock";
        std::ofstream(dir + "/table") << "* unknown\n";
        service_t engine(tools + "/kelpra", {"--socket", engine_socket}, "kelpra: listening on");
        service_t cloud(tools + "/aurven", {"--socket", cloud_socket, "--table", dir + "/table"},
                        "aurven: listening on");

        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        std::thread drainer(drain, fds[0]);
        {
            px_inventory_t registry(fds[1]);
            auto config = std::make_unique<qm::PellaxConfig>();
            config->set_log_level(qm::LOG_LEVEL_WARNING);
            config->mutable_actual_log()->set_type(qm::Log::STDERR);
            config->set_max_cache_size(64 * 1024 * 1024);
            config->set_kp_queue_size(cap);
            registry.set_config(std::make_unique<qm::PellaxConfig>(*config));

            // The engine alone gets the paths the daemon gives it.
            descriptor_paths_t const engine_paths(paths);
            engine_baseline_t(registry.io, engine_socket, engine_paths.paths(), cap).run(total / 10);  // warm-up
            // The baseline and the measured runs take turns, neither always
            // first; the best of each counts.
            double baseline = 0;
            auto measure = [&](double& best) {
                for (int round = 0; round < 2; ++round) {
                    for (int turn = 0; turn < 2; ++turn) {
                        if ((turn == 0) == (round == 0))
                            baseline = std::max(baseline,
                                engine_baseline_t(registry.io, engine_socket, engine_paths.paths(), cap).run(total));
                        else
                            best = std::max(best, run_pipeline(registry, engine_socket, paths));
                    }
                }
            };
            double off = 0;
            measure(off);

            config->set_use_cloud(true);
            registry.set_config(std::move(config));
            int const peer = ::dup(fds[0]);
            connect_cloud(registry, peer, cloud_socket);
            ::close(peer);
            double on = 0;
            measure(on);

            std::printf("%u entries of %u small files, %zu engine requests in flight\n", total, file_count, cap);
            std::printf("stand-in engine alone:        %10.0f requests/s\n", baseline);
            std::printf("scan queue, cloud off:        %10.0f files/s, ratio to the engine alone %.2f\n", off,
                        off / baseline);
            std::printf("scan queue, cloud on:         %10.0f files/s, ratio to the engine alone %.2f\n", on,
                        on / baseline);
        }
        ::shutdown(fds[0], SHUT_RDWR);
        drainer.join();
        ::close(fds[0]);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench_scan_queue: %s\n", e.what());
        return 1;
    }
    return 0;
}
