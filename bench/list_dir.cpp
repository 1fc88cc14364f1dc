// Entries per second of a directory listing for a client (the whole
// LIST_DIR_RESPONSE built, as root and as another user) on a directory of
// 200 000 files, against `ls -f DIR | wc -l` on it in the same run. Prints
// listing/ls ratios.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "client/px_list_dir.h"
#include "common/scratch_dir.h"
#include "framework/nb_log.h"
#include "rate_reporter.h"

namespace {

int const entry_count = 200000;
std::string dir;

// Returns the number wc prints, or 0 if none can be read. ls -f also lists . and .., so the count
// is two above entry_count.
std::int64_t ls_once()
{
    FILE* f = ::popen(("ls -f '" + dir + "' | wc -l").c_str(), "r");
    if (!f)
        throw std::runtime_error("popen");
    long n = 0;
    if (std::fscanf(f, "%ld", &n) != 1)
        n = 0;
    ::pclose(f);
    return n;
}

void bm_ls(benchmark::State& state)
{
    std::int64_t entries = 0;
    for (auto _ : state)
        entries += ls_once();
    state.SetItemsProcessed(entries);
}

void bm_list(benchmark::State& state)
{
    std::uint32_t const uid = static_cast<std::uint32_t>(state.range(0));
    std::int64_t entries = 0;
    for (auto _ : state) {
        px::ServerMessage const m = px_list_directory(1, uid, dir, px_list_dir_log_t{});
        if (m.has_error())
            state.SkipWithError(m.error().what().c_str());
        entries += m.direntry_size();
    }
    state.SetItemsProcessed(entries);
}

// Real time, because ls and wc work in child processes whose CPU time would not show in this
// process's own.
BENCHMARK(bm_ls)->Name("ls")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_list)->Name("list")->Arg(0)->Arg(4002)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    nb_log_threshold = NB_LOG_ERROR;
    benchmark::Initialize(&argc, argv);
    // The listing for uid 4002 needs a directory that others may read and search, hence mode 0755.
    scratch_dir_t scratch("px-bench-list");
    ::chmod(scratch.path().c_str(), 0755);
    // bm_ls and bm_list read this global, so it must be set before the benchmarks run; their
    // registration at startup does not call them.
    dir = scratch.path();
    for (int i = 0; i < entry_count; ++i) {
        // Each file stays empty and is closed at once, so the 200000 entries do not pile up
        // against the limit on open descriptors.
        int const fd = ::open((dir + "/entry-" + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd == -1)
            throw std::runtime_error("cannot create the directory's entries");
        ::close(fd);
    }
    ls_once(); // warm the cache
    rate_reporter_t reporter("items_per_second", true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The keys carry the argument after the slash, as in list/4002; ls takes no argument, so
    // nothing follows its slash.
    auto const ls = reporter.rates.find("ls/");
    for (char const* who : { "0", "4002" }) {
        auto const list = reporter.rates.find(std::string("list/") + who);
        // A benchmark that was filtered out has no entry, and a zero ls rate cannot be divided by;
        // in both cases the line is not printed.
        if (ls != reporter.rates.end() && list != reporter.rates.end() && ls->second > 0)
            std::printf("listing as uid %s %.0f entries/s, ls -f | wc -l %.0f entries/s, ratio listing/ls %.2f\n",
                        who, list->second, ls->second, list->second / ls->second);
    }
    benchmark::Shutdown();
    return 0;
}
