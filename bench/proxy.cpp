// Answers per second of an open proxy, against the stand-in engine, which
// answers at once: 20 000 requests over 2000 small files, first-time (every
// file goes to the engine, at most 32 requests in flight, the verdict cache
// filled on the way) and then cached (the same files again, answered from the
// cache at intake). The baseline is the stand-in engine's own request rate
// with the same files, named as the daemon names them to the engine (by their
// open descriptors), and 32 requests in flight, measured in the same run
// through a bare engine connector. Prints answers per second and the ratio to
// the baseline.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_dir.h"
#include "core/px_inventory.h"
#include "flow/px_proxy_cmds.h"
#include "morvad_pellax_ipc.pb.h"
#include "threats/px_threats_engine.h"
#include "stand_in_services.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned file_count = 2000;
constexpr unsigned rounds = 10;
constexpr unsigned total = file_count * rounds;
constexpr std::size_t cap = 32;  // an open proxy's engine requests in flight

// The client link: counts answers, fails on anything but a clean report.
class counting_link_t : public px_proxy_link_t
{
public:
    explicit counting_link_t(px_inventory_t& registry)
        : registry_(registry)
        , threats_(registry.threats_engine->create_connection({}))
    {
    }
    px_inventory_t& registry() override { return registry_; }
    void send(px::ServerMessage const& message) override
    {
        if (message.tag() == px::ServerMessage::PROXY_READY) {
            ready = true;
            return;
        }
        if (message.tag() != px::ServerMessage::PROXY_SCAN_RESPONSE || message.has_error())
            throw std::runtime_error("unexpected answer: " + message.ShortDebugString());
        ++answers;
    }
    std::uint32_t uid() const override { return 0; }
    std::string const& prefix() const override { return prefix_; }
    px_threats_connection_t& threats() override { return *threats_; }

    bool ready = false;
    unsigned answers = 0;

private:
    px_inventory_t& registry_;
    std::unique_ptr<px_threats_connection_t> threats_;
    std::string const prefix_ = "Client 0x1";
};

// Answers per second for `total` requests, the requests given in bursts of
// one pass over the files each while fewer than a pass's worth wait.
double run_requests(px_inventory_t& registry, px_proxy_cmds_t& proxy, counting_link_t& link,
                    std::vector<std::string> const& paths, std::uint32_t& serial)
{
    unsigned const first = link.answers;
    unsigned sent = 0;
    auto const start = clock_type::now();
    while (link.answers - first < total) {
        if (sent < total && sent - (link.answers - first) < file_count)
            for (auto const& p : paths) {
                proxy.scan(++serial, p);
                ++sent;
            }
        registry.io.restart();
        registry.io.poll_one();
    }
    return total / std::chrono::duration<double>(clock_type::now() - start).count();
}

} // namespace

int main()
{
    try {
        scratch_dir_t const scratch("bench-proxy");
        std::string const& dir = scratch.path();
        std::vector<std::string> paths;
        for (unsigned i = 0; i < file_count; ++i) {
            paths.push_back(dir + "/file-" + std::to_string(i));
            std::ofstream(paths.back()) << "small file number " << i << "\n";
        }
        // A cached verdict holds only for files changed before the second
        // of their scan.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));

        std::string const engine_socket = dir + "/kelpra.sock";
        service_t engine(tools_dir() + "/kelpra", {"--socket", engine_socket}, "kelpra: listening on");

        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        int const peer = ::dup(fds[0]);
        std::thread drainer(drain, fds[0]);
        {
            px_inventory_t registry(fds[1]);
            auto config = std::make_unique<qm::PellaxConfig>();
            config->set_log_level(qm::LOG_LEVEL_WARNING);
            config->mutable_actual_log()->set_type(qm::Log::STDERR);
            config->set_max_cache_size(64 * 1024 * 1024);
            registry.set_config(std::move(config));

            // The engine alone gets the paths the daemon gives it.
            descriptor_paths_t const engine_paths(paths);
            engine_baseline_t(registry.io, engine_socket, engine_paths.paths(), cap).run(total / 10);  // warm-up
            double const baseline = engine_baseline_t(registry.io, engine_socket, engine_paths.paths(), cap).run(total);

            counting_link_t link(registry);
            px_proxy_cmds_t proxy(link);
            proxy.open(qm::APP_PELLAX, 0);
            registry.io.restart();
            registry.io.poll();
            qm::Morvad2PellaxMessage m;
            m.set_tag(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
            m.set_socket_path(engine_socket);
            send_frame(peer, m);
            auto const deadline = clock_type::now() + std::chrono::seconds(20);
            while (!link.ready && clock_type::now() < deadline) {
                registry.io.restart();
                registry.io.run_one_for(std::chrono::milliseconds(10));
            }
            if (!link.ready)
                throw std::runtime_error("the proxy did not get ready");

            std::uint32_t serial = 0;
            // First pass over the files: every request goes to the engine.
            // The rounds after it are cache hits already, so the first-time
            // rate is measured on its own pass.
            unsigned const before = link.answers;
            auto const start = clock_type::now();
            for (auto const& p : paths)
                proxy.scan(++serial, p);
            while (link.answers - before < file_count) {
                registry.io.restart();
                registry.io.run_one();
            }
            double const first_time =
                file_count / std::chrono::duration<double>(clock_type::now() - start).count();
            double const cached = run_requests(registry, proxy, link, paths, serial);
            proxy.close();

            std::printf("%u small files, %zu engine requests in flight\n", file_count, cap);
            std::printf("stand-in engine alone:        %10.0f requests/s\n", baseline);
            std::printf("proxy, first-time files:      %10.0f answers/s, ratio to the engine alone %.2f\n",
                        first_time, first_time / baseline);
            std::printf("proxy, cached files:          %10.0f answers/s, ratio to the engine alone %.2f\n", cached,
                        cached / baseline);
        }
        ::close(peer);
        ::shutdown(fds[0], SHUT_RDWR);
        drainer.join();
        ::close(fds[0]);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench_proxy: %s\n", e.what());
        return 1;
    }
    return 0;
}
