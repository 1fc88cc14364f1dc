// Time per walk of the search for the processes that use a file, over a
// /proc of our own making: 1 000 processes, each with a large maps file
// (400 mappings under long paths, none of them the file looked for, so
// every line is read). Beside it in the same run: a plain read of the same
// entries (stat of exe and every maps file read through, nothing parsed),
// and the walk by names that the search by inode replaced (maps read whole
// and matched by pattern). Prints the times and their ratios to the plain
// read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "common/scratch_dir.h"
#include "framework/nb_log.h"
#include "rate_reporter.h"
#include "tasks/px_proc_traverse.h"
#include "tasks/px_process_finder.h"

namespace fs = boost::filesystem;

namespace {

int const process_count = 1000;
int const mappings = 400;
std::string proc;
std::string wanted_path;
px_file_key_t wanted;

void build_tree(std::string const& top)
{
    std::string const exe = top + "/program";
    wanted_path = top + "/threat";
    for (auto const& p : {exe, wanted_path}) {
        int const fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::runtime_error("cannot create " + p);
        ::close(fd);
    }
    struct stat st;
    ::stat(wanted_path.c_str(), &st);
    wanted = px_file_key_t{st.st_dev, st.st_ino};
    std::string maps;
    char line[256];
    for (int i = 0; i < mappings; ++i) {
        std::snprintf(line, sizeof line,
                      "7f%010x-7f%010x r-xp 00000000 fd:01 %-26d /usr/lib/x86_64-linux-gnu/a-long-library-"
                      "name/libsomething-%d.so.1\n",
                      i * 4096, i * 4096 + 4096, 1000000 + i, i);
        maps += line;
    }
    proc = top + "/proc";
    for (int pid = 1; pid <= process_count; ++pid) {
        std::string const d = proc + "/" + std::to_string(pid);
        fs::create_directories(d);
        fs::create_symlink(exe, d + "/exe");
        int const fd = ::open((d + "/maps").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, maps.data(), maps.size()) != static_cast<ssize_t>(maps.size()))
            throw std::runtime_error("cannot write the maps of " + d);
        ::close(fd);
    }
}

std::int64_t plain_read()
{
    std::vector<char> buffer(0x10000);
    std::int64_t bytes = 0;
    for (int pid = 1; pid <= process_count; ++pid) {
        std::string const d = proc + "/" + std::to_string(pid);
        struct stat st;
        ::stat((d + "/exe").c_str(), &st);
        int const fd = ::open((d + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
            bytes += n;
        ::close(fd);
    }
    return bytes;
}

// The walk by names: canonical executables and mapped paths compared to a
// set of paths.
class by_name_t : public px_proc_traverse_t::delegate_t
{
public:
    void on_executable(int pid, fs::path const& path) override { on_path(pid, path); }
    void on_mapped_file(int pid, fs::path const& path) override { on_path(pid, path); }
    void on_error(std::exception const&) override {}

    std::set<fs::path> wanted;
    std::set<int> found;

private:
    void on_path(int pid, fs::path const& path)
    {
        if (wanted.count(path))
            found.insert(pid);
    }
};

void bm_plain(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_read());
    state.SetItemsProcessed(state.iterations() * process_count);
}

void bm_finder(benchmark::State& state)
{
    for (auto _ : state)
        if (!px_get_pids_for_files({wanted}, proc).empty())
            state.SkipWithError("found a process");
    state.SetItemsProcessed(state.iterations() * process_count);
}

void bm_by_name(benchmark::State& state)
{
    for (auto _ : state) {
        by_name_t picker;
        picker.wanted.insert(wanted_path);
        px_proc_traverse_t(picker, boost::none, proc).run();
        if (!picker.found.empty())
            state.SkipWithError("found a process");
    }
    state.SetItemsProcessed(state.iterations() * process_count);
}

BENCHMARK(bm_plain)->Name("plain")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_finder)->Name("finder")->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_by_name)->Name("by_name")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    nb_log_threshold = NB_LOG_ERROR;
    benchmark::Initialize(&argc, argv);
    scratch_dir_t scratch("px-bench-finder");
    build_tree(scratch.path());
    plain_read(); // warm the cache
    rate_reporter_t reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const plain = reporter.rates.find("plain");
    auto const ms_per_walk = [](double rate) { return 1000.0 * process_count / rate; };
    if (plain != reporter.rates.end() && plain->second > 0) {
        for (char const* name : {"finder", "by_name"}) {
            auto const r = reporter.rates.find(name);
            if (r != reporter.rates.end() && r->second > 0)
                std::printf("%d processes, %d mappings each: %s %.1f ms per walk, plain read %.1f ms, "
                            "time ratio %s/plain %.2f\n",
                            process_count, mappings, name, ms_per_walk(r->second), ms_per_walk(plain->second),
                            name, plain->second / r->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
