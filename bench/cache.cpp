// Verdict-cache lookups per second with 1 million entries, against a plain
// std::unordered_map keyed by (st_dev, st_ino) holding the same data, in the
// same run; and the heap bytes each entry really takes against the cost the
// cache charges to its budget. Prints the ratios.
//
// PX_BENCH_CACHE_ENTRIES sets another number of entries.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/px_inventory.h"
#include "pellax_client_ipc.pb.h"
#include "pellax_config.pb.h"
#include "rate_reporter.h"
#include "scan/px_cache.h"
#include "scan_report.pb.h"

namespace {

// Every entry shares this device number, so only the inode tells two keys apart.
std::uint64_t const dev = 2049;
// Stored with each entry and passed again on lookup; the plain lookups count a hit only when the
// two are equal.
std::int64_t const ctime_s = 1700000000;

std::size_t g_entries = 1000000;
std::vector<std::uint64_t> g_lookups; // inode numbers in random order
// With libstdc++, 20 bytes are more than a std::string holds within itself (15), so each copy
// takes a heap block.
std::string const g_sha1(20, '\x5a');

// Bytes in use from the heap, with the large blocks (bucket arrays) that
// malloc maps on their own.
std::size_t heap_in_use()
{
    // The fields of mallinfo2 are size_t; the int fields of the older mallinfo would overflow past
    // 2 GiB, which a large entry count can reach.
    struct mallinfo2 const m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The report that every entry holds: a clean verdict as the engine gives it.
qm::ScanReport sample_report()
{
    qm::ScanReport r;
    r.set_object("/home/user/documents/report.pdf");
    r.set_size(183456);
    r.set_heuristic_analysis(true);
    r.set_core_fingerprint(std::string("\xAB\x01\x02\x03\x04\x05\x06\x07", 8));
    return r;
}

// Value type of the plain map. The lookups read only ctime and one of the two strings, but both
// times are kept so that they count in the heap bytes.
struct plain_entry_t
{
    std::int64_t ctime = 0;
    std::int64_t scan_time = 0;
    std::string report_bytes;
    std::int64_t sha1_time = 0;
    std::string sha1;
};

struct key_hash_t
{
    std::size_t operator()(std::pair<std::uint64_t, std::uint64_t> const& k) const
    {
        // The device term is the same for all keys here, so distinct inodes give distinct hashes.
        // The product wraps modulo 2^64, which is well defined for unsigned types.
        return std::hash<std::uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
    }
};
using plain_map_t
    = std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, plain_entry_t, key_hash_t>;

// One registry for the whole run, on a socket pair nobody answers.
struct registry_t
{
    registry_t()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            std::abort();
        // This end stays open while the inventory lives, since closing it would show the inventory
        // an end of file on its own end. The destructor closes only this one.
        peer = fds[0];
        inventory.reset(new px_inventory_t(fds[1]));
        std::unique_ptr<qm::PellaxConfig> config(new qm::PellaxConfig());
        config->set_log_level(qm::LOG_LEVEL_ERROR);
        config->mutable_actual_log()->set_type(qm::Log::STDERR);
        // Fits in 32 unsigned bits and leaves about 4000 bytes for each of a million entries. If a
        // larger count does not fit, the size check in main ends the run.
        config->set_max_cache_size(4000000000u);
        inventory->set_config(std::move(config));
        // Taken from sample_report() so that the inventory and the stored reports carry the same
        // fingerprint.
        inventory->set_core_fingerprint(sample_report().core_fingerprint());
    }
    ~registry_t()
    {
        // Reset by hand because members are destroyed only after this body: without it the peer
        // would be closed while the inventory still lives.
        inventory.reset();
        ::close(peer);
    }
    int peer = -1;
    std::unique_ptr<px_inventory_t> inventory;
};

// Both are created by fill() and deleted at the end of main, so the benchmarks may run only
// between the two.
registry_t* g_registry = nullptr;
plain_map_t* g_plain = nullptr;
std::size_t g_cache_heap = 0;
std::size_t g_plain_heap = 0;

// Builds both stores from the same keys and measures each as the growth of the heap around its
// loop. Needs the final g_entries, so main reads the environment first.
void fill()
{
    // The fixed seed gives the same lookup order in each run, and both stores are probed in that
    // order.
    std::mt19937_64 random(42);
    g_lookups.resize(g_entries);
    for (std::size_t i = 0; i < g_entries; ++i)
        g_lookups[i] = i + 1;
    std::shuffle(g_lookups.begin(), g_lookups.end(), random);

    qm::ScanReport const report = sample_report();
    g_registry = new registry_t();
    px_cache_t& cache = *g_registry->inventory->cache;
    // Read after the registry is built, so that its own allocations are not charged to the
    // entries.
    std::size_t const base = heap_in_use();
    for (std::size_t i = 1; i <= g_entries; ++i) {
        // Both times lie after the file's change time, by one and two seconds: the cache trusts a
        // verdict only for a file changed before the second of its scan.
        cache.store_sha1(dev, i, ctime_s, ctime_s + 1, g_sha1);
        cache.store_report(dev, i, ctime_s, ctime_s + 2, report);
    }
    g_cache_heap = heap_in_use() - base;

    qm::ScanReport stored = report;
    stored.clear_object();
    // The partial form skips the check for required fields; bm_plain_report parses with the
    // partial form too.
    std::string const bytes = stored.SerializePartialAsString();
    // Read once the serialised template exists, so only the map, its nodes and their string copies
    // are counted.
    std::size_t const before = heap_in_use();
    g_plain = new plain_map_t();
    for (std::size_t i = 1; i <= g_entries; ++i) {
        plain_entry_t& e = (*g_plain)[{dev, i}];
        e.ctime = ctime_s;
        e.scan_time = ctime_s + 2;
        e.report_bytes = bytes;
        e.sha1_time = ctime_s + 1;
        e.sha1 = g_sha1;
    }
    g_plain_heap = heap_in_use() - before;
}

void bm_cache_sha1(benchmark::State& state)
{
    px_cache_t& cache = *g_registry->inventory->cache;
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        auto const r = cache.find_sha1(dev, g_lookups[i], ctime_s);
        hits += r.result == px_cache_t::hit;
        // Starts over after the last key: with 1000 entries, iteration 1001 looks up the first key
        // again.
        if (++i == g_lookups.size())
            i = 0;
    }
    // Each iteration must hit, as a miss does different work and would distort the rate.
    if (hits != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a lookup missed");
    // The library derives items_per_second from this count, the figure main asks its reporter for.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void bm_cache_report(benchmark::State& state)
{
    px_cache_t& cache = *g_registry->inventory->cache;
    px::ScanRequest const request;
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        auto const r = cache.report(dev, g_lookups[i], ctime_s, request);
        hits += r.result == px_cache_t::hit;
        if (++i == g_lookups.size())
            i = 0;
    }
    if (hits != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a lookup missed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void bm_plain_sha1(benchmark::State& state)
{
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        auto const it = g_plain->find({dev, g_lookups[i]});
        if (it != g_plain->end() && it->second.ctime == ctime_s) {
            // Copies the digest, so the plain side also pays for handing out a string of its own;
            // DoNotOptimize keeps the compiler from dropping the copy.
            std::string sha1 = it->second.sha1;
            benchmark::DoNotOptimize(sha1);
            ++hits;
        }
        if (++i == g_lookups.size())
            i = 0;
    }
    if (hits != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a lookup missed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The plain map returning a parsed report as well, as a report lookup must.
void bm_plain_report(benchmark::State& state)
{
    std::size_t i = 0, hits = 0;
    for (auto _ : state) {
        auto const it = g_plain->find({dev, g_lookups[i]});
        if (it != g_plain->end() && it->second.ctime == ctime_s) {
            std::unique_ptr<qm::ScanReport> report(new qm::ScanReport());
            report->ParsePartialFromString(it->second.report_bytes);
            benchmark::DoNotOptimize(report);
            ++hits;
        }
        if (++i == g_lookups.size())
            i = 0;
    }
    if (hits != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("a lookup missed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// main finds the rates by these names, as "cache/" or "plain/" plus the kind. A renamed benchmark
// would drop out of the ratios without an error.
BENCHMARK(bm_cache_sha1)->Name("cache/sha1");
BENCHMARK(bm_plain_sha1)->Name("plain/sha1");
BENCHMARK(bm_cache_report)->Name("cache/report");
BENCHMARK(bm_plain_report)->Name("plain/report");

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (char const* env = std::getenv("PX_BENCH_CACHE_ENTRIES"))
        g_entries = std::strtoull(env, nullptr, 10);
    fill();
    px_cache_t& cache = *g_registry->inventory->cache;
    // A smaller size means that some entries were not kept, and their lookups would miss.
    if (cache.size() != g_entries) {
        std::fprintf(stderr, "the cache holds %zu entries, not %zu\n", cache.size(), g_entries);
        return 1;
    }

    rate_reporter_t reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto const& r = reporter.rates;
    for (char const* kind : {"sha1", "report"}) {
        auto const c = r.find(std::string("cache/") + kind);
        auto const p = r.find(std::string("plain/") + kind);
        // Either side may be absent, for instance when a benchmark filter left it out; the test on
        // the rate also avoids a division by zero.
        if (c == r.end() || p == r.end() || p->second <= 0)
            continue;
        std::printf("%zu entries, %s lookups: cache %.0f/s, unordered_map %.0f/s, ratio cache/map %.2f\n",
            g_entries, kind, c->second, p->second, c->second / p->second);
    }
    // What the cache charges to its budget, against the measured heap below. With 250 bytes
    // accounted and 300 used the ratio is 1.20: above 1, the entries take more memory than the
    // budget counts.
    double const accounted = static_cast<double>(cache.mem_usage()) / g_entries;
    double const used = static_cast<double>(g_cache_heap) / g_entries;
    double const plain = static_cast<double>(g_plain_heap) / g_entries;
    std::printf("bytes per entry: accounted %.0f, cache heap %.0f (ratio heap/accounted %.2f), "
                "unordered_map heap %.0f\n",
        accounted, used, used / accounted, plain);

    delete g_plain;
    delete g_registry;
    benchmark::Shutdown();
    return 0;
}
