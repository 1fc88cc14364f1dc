// Files quarantined per second by the quarantine mover (its worker, the
// choice of the quarantine directory, the info file through its fsynced
// temporary, the guarded rename, the directory fsyncs, completions on the
// event loop) against a plain loop of the same system calls on the same
// kind of files in the same run: lstat, the temporary opened, written and
// fsynced, the file opened and fstat'ed, renamed, its mode set, the
// temporary renamed, both directories fsynced.
//
// On the build tree's file system (fsyncs reach the disk) and on a tmpfs
// (where fsync is free, so the mover's own work shows). The files lie in a
// directory beside an existing quarantine directory, which both use; each
// batch starts with both directories emptied of what the one before made.
// Prints mover/plain per file system.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include "common/scratch_dir.h"
#include "framework/nb_log.h"
#include "quarantine/px_entry_file.h"
#include "quarantine/px_quarantine.h"
#include "quarantine/quarantine_samples.h"
#include "rate_reporter.h"
#include "scan/px_quarantine_path.h"
#include "threats/px_attribute_manager.h"
#include "threats/px_op_handler_registry.h"
#include "threats/px_threat.h"

namespace fs = boost::filesystem;

namespace {

std::size_t const batch = 200;

// A scratch directory with a quarantine directory and a directory of
// files; on a tmpfs of its own for range(0) == 1.
class site_t
{
public:
    explicit site_t(bool tmpfs) : dir_(tmpfs ? "bench-qmover-tmpfs" : "bench-qmover")
    {
        root_ = fs::canonical(dir_.path()).string();
        if (tmpfs) {
            if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=256m") != 0)
                throw std::runtime_error("cannot mount a tmpfs");
            mounted_ = true;
        }
        // Below the scratch directory, so the build tree's mount point is
        // not where the qdir is looked for or made.
        base_ = root_ + "/site";
        fs::create_directories(base_ + "/files");
        qdir_ = base_ + "/" + px_qdir_name;
        if (::mkdir(qdir_.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make the quarantine directory");
    }
    ~site_t()
    {
        if (mounted_)
            ::umount2(root_.c_str(), MNT_DETACH);
    }

    // Removes what the previous batch made, so the tmpfs never fills
    // however many batches a run takes.
    void clear() const
    {
        for (std::string const& dir : {qdir_, files_dir()})
            for (auto const& e : fs::directory_iterator(dir))
                fs::remove_all(e.path());
    }

    std::vector<std::string> make_files(std::uint64_t& next) const
    {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < batch; ++i, ++next) {
            files.push_back(base_ + "/files/f-" + std::to_string(next) + ".exe");
            std::ofstream(files.back()) << "threat body " << next;
        }
        return files;
    }

    std::string const& qdir() const { return qdir_; }
    std::string files_dir() const { return base_ + "/files"; }

private:
    scratch_dir_t dir_;
    std::string root_;
    std::string base_;
    std::string qdir_;
    bool mounted_ = false;
};

void bm_mover(benchmark::State& state)
{
    site_t site(state.range(0) != 0);
    boost::asio::io_context io;
    // The loop waits for the worker's hand-overs as the daemon's does: an
    // io_context without work would return at once and spin against the
    // worker for its lock.
    auto const work = boost::asio::make_work_guard(io);
    px_attribute_manager_t attributes;
    std::unique_ptr<px_op_handler_registry_t> handlers;
    px_quarantine_t mover(io, attributes, handlers);
    std::uint64_t next = 1;
    std::size_t done = 0;
    auto const completion = [&done](boost::system::error_code const& ec) {
        if (ec)
            throw std::runtime_error("quarantine failed: " + ec.message());
        ++done;
    };
    for (auto _ : state) {
        state.PauseTiming();
        site.clear();
        std::vector<std::shared_ptr<px_threat_t>> threats;
        for (auto const& f : site.make_files(next))
            threats.push_back(px_threat_of(f));
        done = 0;
        state.ResumeTiming();
        for (auto const& t : threats)
            mover.async_quarantine(t, 0, completion);
        while (done < batch)
            io.run_one();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void check(bool ok, char const* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// The same calls, in line, for one file.
void plain_quarantine(px_threat_t const& threat, int qfd, std::string const& files_dir)
{
    std::string const& path = threat.report.object();
    struct stat st;
    check(::lstat(path.c_str(), &st) == 0, "lstat");
    qm::QEntry entry;
    entry.set_entry_id(px_new_entry_id());
    entry.set_restore_path("../files/" + fs::path(path).filename().string());
    entry.set_creation_time(1700000000);
    *entry.mutable_report() = threat.report;
    *entry.mutable_stat() = threat.stat;
    std::string const bytes = entry.SerializeAsString();
    std::string const temp = px_info_temp_name(entry.entry_id());
    int const tfd = ::openat(qfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    check(tfd >= 0, "open temporary");
    check(::write(tfd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
    check(::fsync(tfd) == 0, "fsync");
    ::close(tfd);
    int const dir = ::open(files_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string const name = fs::path(path).filename().string();
    int const fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    check(dir >= 0 && fd >= 0 && ::fstat(fd, &st) == 0, "open file");
    check(::renameat(dir, name.c_str(), qfd, px_data_file_name(entry.entry_id()).c_str()) == 0, "rename");
    check(::fchmod(fd, 0600) == 0, "fchmod");
    check(::renameat(qfd, temp.c_str(), qfd, px_info_file_name(entry.entry_id()).c_str()) == 0, "rename info");
    check(::fsync(qfd) == 0 && ::fsync(dir) == 0, "fsync dirs");
    ::close(fd);
    ::close(dir);
}

void bm_plain(benchmark::State& state)
{
    site_t site(state.range(0) != 0);
    int const qfd = ::open(site.qdir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::uint64_t next = 1;
    for (auto _ : state) {
        state.PauseTiming();
        site.clear();
        std::vector<std::shared_ptr<px_threat_t>> threats;
        for (auto const& f : site.make_files(next))
            threats.push_back(px_threat_of(f));
        state.ResumeTiming();
        for (auto const& t : threats)
            plain_quarantine(*t, qfd, site.files_dir());
    }
    ::close(qfd);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

BENCHMARK(bm_mover)->Name("mover")->ArgName("tmpfs")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(bm_plain)->Name("plain")->ArgName("tmpfs")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv)
{
    nb_log_threshold = NB_LOG_NOTICE;
    benchmark::Initialize(&argc, argv);
    rate_reporter_t reporter("items_per_second", true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (char const* args : {"tmpfs:0", "tmpfs:1"}) {
        auto const mover = reporter.rates.find(std::string("mover/") + args);
        auto const plain = reporter.rates.find(std::string("plain/") + args);
        if (mover != reporter.rates.end() && plain != reporter.rates.end() && plain->second > 0)
            std::printf("files quarantined (%s): mover %.0f/s, plain loop %.0f/s, ratio mover/plain %.2f\n",
                        args[6] == '1' ? "tmpfs" : "build tree's file system", mover->second, plain->second,
                        mover->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
