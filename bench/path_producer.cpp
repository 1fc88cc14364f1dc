// Files per second found under /usr (warm cache) by the path producer of a
// scan (producer and counter threads, a consumer on the event loop taking
// every path as soon as it is woken), by the plain walker alone, and by
// `find /usr -type f` in the same run. Prints producer/find and walker/find.
// Another root may be given with --root=DIR.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "common/path_producer_driver.h"
#include "core/px_inventory.h"
#include "framework/nb_log.h"
#include "framework/px_user_access.h"
#include "rate_reporter.h"
#include "tasks/px_path_mask.h"
#include "tasks/px_scan_log.h"
#include "tasks/px_traverse.h"

namespace {

std::string root = "/usr";

// A registry on one end of a socketpair nobody answers.
class registry_t
{
public:
    registry_t()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
            throw std::runtime_error("socketpair");
        registry.reset(new px_inventory_t(fds_[1]));
    }
    ~registry_t()
    {
        registry.reset();
        ::close(fds_[0]);
    }
    std::unique_ptr<px_inventory_t> registry;

private:
    int fds_[2];
};

std::int64_t find_once()
{
    std::string const cmd = "find '" + root + "' -type f";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f)
        throw std::runtime_error("popen");
    std::int64_t lines = 0;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        for (std::size_t i = 0; i < n; ++i)
            lines += buf[i] == '\n';
    ::pclose(f);
    return lines;
}

void bm_find(benchmark::State& state)
{
    std::int64_t files = 0;
    for (auto _ : state)
        files += find_once();
    state.SetItemsProcessed(files);
}

void bm_producer(benchmark::State& state)
{
    registry_t r;
    std::int64_t files = 0;
    for (auto _ : state) {
        path_producer_driver_t driver(*r.registry, px_scan_request({ root }), 0);
        if (!driver.finish(std::chrono::minutes(10)))
            state.SkipWithError("the producer did not finish");
        files += static_cast<std::int64_t>(driver.paths.size());
        state.counters["wakes"] = driver.wakes;
    }
    state.SetItemsProcessed(files);
}

void bm_walker(benchmark::State& state)
{
    registry_t r;
    px_scan_log_t log(*r.registry, 1);
    px_path_mask_t const mask({ root }, {});
    px_user_access_t const access(0);
    std::int64_t files = 0;
    for (auto _ : state)
        px_traverse_roots(mask, access, log, [&files](px_found_file_t const&) { ++files; });
    state.SetItemsProcessed(files);
}

BENCHMARK(bm_find)->Name("find")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_producer)->Name("producer")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_walker)->Name("walker")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--root=", 0) == 0)
            root = std::string(argv[i]).substr(7);
    nb_log_threshold = NB_LOG_ERROR;
    benchmark::Initialize(&argc, argv);
    find_once(); // warm the cache
    rate_reporter_t reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const find = reporter.rates.find("find");
    if (find != reporter.rates.end() && find->second > 0) {
        for (char const* name : { "producer", "walker" }) {
            auto const it = reporter.rates.find(name);
            if (it != reporter.rates.end())
                std::printf("%s %.0f files/s, find %.0f files/s, ratio %s/find %.2f\n", name,
                            it->second, find->second, name, it->second / find->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
