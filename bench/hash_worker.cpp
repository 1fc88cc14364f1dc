// Throughput of the digest worker (SHA-1 and SHA-256 from one read pass) on a
// file in the page cache, against the public tools run on the same file in
// the same run: `openssl dgst -sha1` followed by `openssl dgst -sha256`, and
// `sha1sum` followed by `sha256sum`. Prints the ratios, and the ratio against
// the floor of one pass feeding both digests, 1/(1/sha1 + 1/sha256), with
// the digest rates from `openssl speed -evp` at the worker's read block size
// (measured before and after the runs; the higher floor counts), and of the
// fastest worker run against that floor.
//
// The file is 1 GiB; PX_BENCH_HASH_MB sets another size in MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include "rate_reporter.h"
#include "scan/px_file.h"
#include "scan/px_hash.h"

namespace fs = boost::filesystem;

namespace {

fs::path g_path;
std::uint64_t g_size = 0;
// The fastest run of the worker, MiB per second: on a shared machine the mean
// carries the load of the moment, and the floor is the better of two runs.
double g_best_worker = 0;

void make_file()
{
    std::uint64_t mib = 1024;
    if (char const* env = std::getenv("PX_BENCH_HASH_MB"))
        mib = std::strtoull(env, nullptr, 10);
    g_size = mib * 1024 * 1024;
    g_path = fs::temp_directory_path() / fs::unique_path("px-bench-hash-%%%%-%%%%");
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot create " + g_path.string());
    std::vector<unsigned char> block(1 << 20);
    unsigned x = 12345;
    for (auto& b : block) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    for (std::uint64_t done = 0; done < g_size; done += block.size()) {
        block[0] = static_cast<unsigned char>(done >> 20); // no two blocks alike
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);

    // Into the page cache.
    int fd = ::open(g_path.c_str(), O_RDONLY);
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// Bytes per second of `openssl speed -evp <digest>` at the worker's block
// size; 0 when it cannot be run.
double openssl_speed(char const* digest)
{
    std::string const command = "openssl speed -mr -seconds 2 -bytes "
        + std::to_string(px_hash_worker_t::read_block_size) + " -evp " + digest + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string const text(line);
        if (text.rfind("+F:", 0) == 0)
            rate = std::strtod(text.substr(text.rfind(':') + 1).c_str(), nullptr);
    }
    ::pclose(pipe);
    return rate;
}

// MiB per second of one pass through both digests.
double one_pass_floor()
{
    double const sha1 = openssl_speed("sha1"), sha256 = openssl_speed("sha256");
    if (sha1 <= 0 || sha256 <= 0)
        return 0;
    return 1.0 / (1.0 / sha1 + 1.0 / sha256) / (1024.0 * 1024.0);
}

void bm_worker(benchmark::State& state)
{
    boost::asio::io_context io;
    px_hash_worker_t worker(io);
    struct stat st;
    ::stat(g_path.c_str(), &st);
    auto const file = std::make_shared<px_file_t const>(g_path.string(), st);
    bool done = false;
    worker.hashed.connect([&](px_hash_worker_t::key_t const&, std::string const&,
                              std::exception_ptr const& error, px_hash_set_t const& hashes) {
        if (error || hashes.sha256.size() != 32)
            throw std::runtime_error("digest failed");
        done = true;
    });
    auto guard = boost::asio::make_work_guard(io);
    for (auto _ : state) {
        done = false;
        auto const start = std::chrono::steady_clock::now();
        worker.enqueue(file, 0);
        while (!done)
            io.run_one();
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        g_best_worker = std::max(g_best_worker, static_cast<double>(g_size) / seconds / (1024.0 * 1024.0));
    }
    guard.reset();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size));
}

void run_pair(benchmark::State& state, char const* first, char const* second)
{
    std::string const quoted = "'" + g_path.string() + "' > /dev/null";
    std::string const a = std::string(first) + " " + quoted;
    std::string const b = std::string(second) + " " + quoted;
    for (auto _ : state) {
        if (std::system(a.c_str()) != 0 || std::system(b.c_str()) != 0)
            state.SkipWithError("tool failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size));
}

void bm_openssl(benchmark::State& state)
{
    run_pair(state, "openssl dgst -sha1", "openssl dgst -sha256");
}

void bm_coreutils(benchmark::State& state)
{
    run_pair(state, "sha1sum", "sha256sum");
}

BENCHMARK(bm_worker)->Name("worker")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_openssl)->Name("openssl")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_coreutils)->Name("coreutils")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    make_file();
    double const floor_before = one_pass_floor();
    rate_reporter_t reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fs::remove(g_path);
    double const floor = std::max(floor_before, one_pass_floor());

    auto const& r = reporter.rates;
    auto rate = [&r](char const* name) {
        auto it = r.find(name);
        return it == r.end() ? 0.0 : it->second / (1024.0 * 1024.0);
    };
    double const worker = rate("worker"), openssl = rate("openssl"), coreutils = rate("coreutils");
    std::printf("file %llu MiB in the page cache: worker %.0f MiB/s, openssl sha1+sha256 %.0f MiB/s, "
                "sha1sum+sha256sum %.0f MiB/s\n",
        static_cast<unsigned long long>(g_size >> 20), worker, openssl, coreutils);
    if (floor > 0) {
        std::printf("one-pass floor from openssl speed at %zu-byte blocks %.0f MiB/s, "
                    "ratio worker/floor %.2f\n",
            px_hash_worker_t::read_block_size, floor, worker / floor);
        std::printf("fastest worker run %.0f MiB/s, ratio fastest/floor %.2f\n", g_best_worker,
            g_best_worker / floor);
    }
    if (openssl > 0)
        std::printf("ratio worker/openssl %.2f\n", worker / openssl);
    if (coreutils > 0)
        std::printf("ratio worker/coreutils %.2f\n", worker / coreutils);
    benchmark::Shutdown();
    return 0;
}
