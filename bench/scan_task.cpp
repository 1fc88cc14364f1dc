// Scan tasks through the daemon: a tree of 100 000 small files scanned twice
// by START_SCAN_REQUEST on a client socket. The daemon runs under the
// stand-in configuration daemon beside the stand-in engine, which answers at
// once, with a verdict cache large enough for every file. The first scan
// sends every file to the engine; the second answers every file from the
// cache and must send the engine nothing. Each scan is timed from the request
// to the daemon's "Finished" line; `find -type f` over the same tree, in the
// same run, is the baseline. Prints files per second and the ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/stand_in_process.h"
#include "pellax_client_ipc.pb.h"
#include "stand_in_services.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr unsigned dir_count = 100;
constexpr unsigned files_per_dir = 1000;
constexpr unsigned total = dir_count * files_per_dir;

std::string build_dir()
{
    auto const self = boost::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path().string();
}

// The daemon under the stand-in configuration daemon, its standard error
// (and so the daemon's log) in `log_path`; ends with the object.
class daemon_t
{
public:
    daemon_t(std::string const& config_path, std::string const& engine_socket, std::string const& log_path)
    {
        std::vector<std::string> args = {build_dir() + "/tools/morvad", "--daemon", build_dir() + "/quelm-pellax",
                                         "--config", config_path, "--socket", "0", "--kp", engine_socket};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            int const out = ::open("/dev/null", O_WRONLY);
            int const err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~daemon_t()
    {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    daemon_t(daemon_t const&) = delete;
    daemon_t& operator=(daemon_t const&) = delete;

private:
    pid_t pid_ = -1;
};

bool wait_for(std::function<bool()> const& done, std::chrono::seconds limit)
{
    auto const deadline = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::size_t line_count(std::string const& path)
{
    std::string const text = read_file_or_empty(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Files per second of one scan task over `tree`: from the request to the
// daemon's line that the task finished with every file scanned.
double scan_rate(int client, std::string const& tree, unsigned task, std::string const& log_path)
{
    px::ClientMessage start;
    start.set_tag(px::ClientMessage::START_SCAN_REQUEST);
    start.set_serial(task);
    px::ScanRequest& request = *start.mutable_scan_request();
    request.add_included_path(tree);
    request.set_origin(qm::APP_MORVAD);
    request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
    std::string const finished =
        "Scan #" + std::to_string(task) + ": Finished, files scanned " + std::to_string(total);
    auto const begin = clock_type::now();
    send_frame(client, start);
    if (!wait_for([&] { return read_file_or_empty(log_path).find(finished) != std::string::npos; },
                  std::chrono::seconds(600)))
        throw std::runtime_error("scan " + std::to_string(task) + " did not finish: " + read_file_or_empty(log_path));
    return total / std::chrono::duration<double>(clock_type::now() - begin).count();
}

double find_rate(std::string const& tree)
{
    std::string const command = "find '" + tree + "' -type f | wc -l > /dev/null";
    auto const begin = clock_type::now();
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("find failed");
    return total / std::chrono::duration<double>(clock_type::now() - begin).count();
}

} // namespace

int main()
{
    try {
        scratch_dir_t const scratch("bench-scan-task");
        std::string const tree = scratch.path() + "/tree";
        for (unsigned d = 0; d < dir_count; ++d) {
            std::string const dir = tree + "/d" + std::to_string(d);
            boost::filesystem::create_directories(dir);
            for (unsigned i = 0; i < files_per_dir; ++i)
                std::ofstream(dir + "/f" + std::to_string(i)) << "small file " << d << "/" << i << "\n";
        }
        // A cached verdict counts only for files changed before the second
        // of their scan.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));

        std::string const engine_socket = scratch.path() + "/kelpra.sock";
        std::string const journal = scratch.path() + "/kelpra.journal";
        stand_in_process_t engine;
        if (!engine.start({build_dir() + "/tools/kelpra", "--socket", engine_socket, "--journal", journal},
                          "kelpra: listening on", {}))
            throw std::runtime_error("kelpra did not start");

        std::string const run_dir = scratch.path() + "/run";
        boost::filesystem::create_directories(run_dir);
        std::string const config_path = scratch.path() + "/config.txt";
        std::ofstream(config_path) << "log_level: LOG_LEVEL_INFO\nactual_log { type: STDERR }\n"
                                   << "run_dir: \"" << run_dir << "\"\n"
                                   << "max_cache_size: 200000000\nkp_queue_size: 64\n";
        std::string const log_path = scratch.path() + "/daemon.log";
        daemon_t daemon(config_path, engine_socket, log_path);
        std::string const socket = run_dir + "/.com.quelm.pellax/0";
        if (!wait_for([&] { return boost::filesystem::exists(socket); }, std::chrono::seconds(30)))
            throw std::runtime_error("no client socket: " + read_file_or_empty(log_path));
        int const client = connect_client(socket);

        find_rate(tree);  // the tree's directories in the page cache for everyone
        double const find_first = find_rate(tree);
        double const first = scan_rate(client, tree, 1, log_path);
        std::size_t const engine_requests = line_count(journal);
        double const second = scan_rate(client, tree, 2, log_path);
        std::size_t const engine_again = line_count(journal) - engine_requests;
        double const find_second = find_rate(tree);
        double const find = std::max(find_first, find_second);
        ::close(client);

        std::printf("files in the tree:                  %u\n", total);
        std::printf("find -type f:                       %10.0f files/s\n", find);
        std::printf("first scan (engine):                %10.0f files/s  %.3fx find  (%zu engine requests)\n", first,
                    first / find, engine_requests);
        std::printf("second scan (verdict cache):        %10.0f files/s  %.3fx find  (%zu engine requests)\n",
                    second, second / find, engine_again);
        if (engine_again != 0)
            std::printf("FAIL: the second scan sent %zu requests to the engine\n", engine_again);
        return engine_again == 0 ? 0 : 1;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench_scan_task: %s\n", e.what());
        return 1;
    }
}
