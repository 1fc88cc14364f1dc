// Scan information under load: 20 scan tasks run at once through the daemon
// (under the stand-in configuration daemon, beside the stand-in engine that
// answers at once), each over its own directory of small files, while 10
// clients are subscribed to every report. The same run without any
// subscriber is the baseline. Prints the notifications and reports the
// subscribers received per second, the files scanned per second, and the
// daemon's CPU time per file in both runs, with their ratio.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
#include "pellax_client_ipc.pb.h"
#include "stand_in_services.h"

namespace {

using clock_type = std::chrono::steady_clock;

// 20 tasks of 500 files make 10 000 files per run, the figure that main() divides by.
constexpr unsigned task_count = 20;
constexpr unsigned files_per_task = 500;
constexpr unsigned subscriber_count = 10;
// A link may have 16 unfinished tasks: the tasks are started over two links.
constexpr unsigned tasks_per_starter = 10;

// The running executable lies one directory below the build root, so dropping its file name and
// then that directory gives the root, whatever the working directory.
std::string build_dir()
{
    return boost::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

// Returns as soon as the fork succeeds. A program that cannot be executed ends its child with 127,
// which the caller notices only when the expected socket never appears.
pid_t spawn(std::vector<std::string> args, std::string const& log_path)
{
    // execv wants a null-terminated array of mutable pointers. They point into `args`, taken by
    // value for this, so it must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t const pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        int const out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The condition is tested before the deadline, so one that already holds returns at once. The 2 ms
// pause is also the granularity of the times run() measures.
bool wait_for(std::function<bool()> const& done, std::chrono::seconds limit)
{
    auto const deadline = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The daemon process that `parent` (the stand-in configuration daemon) started.
pid_t child_of(pid_t parent)
{
    for (auto const& entry : boost::filesystem::directory_iterator("/proc")) {
        std::string const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this open; the line then stays empty, has no
        // ')' and is skipped.
        std::ifstream in(entry.path().string() + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The name in parentheses may itself hold spaces or ')', so fields are counted from the
        // last ')'. In "123 (a b) S 45" it is at index 8, and the text from index 10 gives state S
        // and parent 45.
        auto const close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

// User plus system time of a process, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // The text after the name starts at field 3, the state; user time is field 14 and system time
    // field 15, both in clock ticks. At 100 ticks a second, 250 ticks make 2.5 s.
    for (int i = 3; i <= 15; ++i) {
        rest >> field;
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A stream socket may hand over fewer bytes than asked for, hence the loop. False means end of
// stream or an error; a length of zero succeeds without reading, so an empty body is accepted.
bool read_exact(int fd, char* data, std::size_t n)
{
    while (n > 0) {
        ssize_t const got = ::read(fd, data, n);
        if (got <= 0)
            return false;
        data += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One subscribed client, read on a thread of its own until every task has
// finished or the daemon closes the connection.
class subscriber_t
{
public:
    explicit subscriber_t(std::string const& socket)
        : fd_(connect_client(socket))
    {
        px::ClientMessage m;
        m.set_tag(px::ClientMessage::SUBSCRIBE_TO_SCAN_INFO);
        m.mutable_info_options()->set_report_clean(true);
        m.mutable_info_options()->set_report_errors(true);
        m.mutable_info_options()->set_report_threats(true);
        send_frame(fd_, m);
        // Started last, once the descriptor and the counters are set up and the subscription is
        // sent, since the thread uses them at once.
        reader_ = std::thread([this] { read(); });
    }
    ~subscriber_t()
    {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown wakes a reader blocked in read(), so the join returns. The descriptor is
        // closed only afterwards, so its number cannot be reused under a running reader.
        reader_.join();
        ::close(fd_);
    }

    // Written by the reader thread while run() polls and sums them from the main thread, hence
    // atomic.
    std::atomic<unsigned long> notifications{0};
    std::atomic<unsigned long> reports{0};
    std::atomic<unsigned> finished{0};

private:
    // Takes frames as send_frame() writes them: four bytes of length in host order, then the body.
    // It ends when a read fails or a body does not parse.
    void read()
    {
        std::string body;
        for (;;) {
            std::uint32_t length = 0;
            if (!read_exact(fd_, reinterpret_cast<char*>(&length), 4))
                return;
            body.resize(length);
            if (!read_exact(fd_, &body[0], length))
                return;
            px::ServerMessage m;
            if (!m.ParseFromString(body))
                return;
            ++notifications;
            // One notification may carry several tasks' information, each with several reports, so
            // the three counters advance independently.
            for (auto const& info : m.info()) {
                reports += static_cast<unsigned long>(info.report_size());
                if (info.state() == px::SCAN_STATE_FINISHED)
                    ++finished;
            }
        }
    }

    int fd_;
    std::thread reader_;
};

// Wall time and the daemon's CPU time are in seconds; the two counts are sums over all
// subscribers.
struct outcome_t
{
    double seconds = 0;
    double cpu = 0;
    unsigned long notifications = 0;
    unsigned long reports = 0;
};

outcome_t run(std::string const& trees, unsigned subscribers)
{
    // A new directory for each run gives it an empty log, which matters because the finished tasks
    // are counted over the whole log.
    scratch_dir_t run_dir("scan-info-bench");
    ::chmod(run_dir.path().c_str(), 0755);
    std::string const log = run_dir.path() + "/daemon.log";
    std::string const engine_socket = run_dir.path() + "/kelpra.sock";
    std::ofstream(run_dir.path() + "/pellax.conf")
        << "log_level: LOG_LEVEL_INFO\nactual_log { type: STDERR }\nrun_dir: \"" << run_dir.path()
        << "\"\nkp_queue_size: 16\n";
    pid_t const engine = spawn({build_dir() + "/tools/kelpra", "--socket", engine_socket}, run_dir.path() + "/kelpra.log");
    // The pid returned is that of morvad, not of the daemon it starts, so the daemon is looked up
    // by its parent below.
    pid_t const morvad = spawn({build_dir() + "/tools/morvad", "--daemon", build_dir() + "/quelm-pellax", "--config",
                                run_dir.path() + "/pellax.conf", "--socket", "0", "--kp", engine_socket},
                               log);
    std::string const socket = run_dir.path() + "/.com.quelm.pellax/0";
    outcome_t out;
    try {
        if (!wait_for([&] { return boost::filesystem::exists(socket) && boost::filesystem::exists(engine_socket); },
                      std::chrono::seconds(20)))
            throw std::runtime_error("the daemon did not start:\n" + read_file_or_empty(log));
        pid_t const daemon = child_of(morvad);
        // Declared inside the try block, so an exception ends the subscribers before the handler
        // stops the processes.
        std::vector<std::unique_ptr<subscriber_t>> subs;
        for (unsigned i = 0; i < subscribers; ++i)
            subs.emplace_back(new subscriber_t(socket));
        std::vector<int> starters;
        for (unsigned t = 0; t < task_count; t += tasks_per_starter)
            starters.push_back(connect_client(socket));
        // No answer to the subscriptions is awaited; the pause gives the daemon time to handle
        // them before the first task, and keeps that work out of the CPU figure.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        double const cpu_before = cpu_seconds(daemon);
        auto const begin = clock_type::now();
        for (unsigned t = 0; t < task_count; ++t) {
            px::ClientMessage start;
            start.set_tag(px::ClientMessage::START_SCAN_REQUEST);
            start.set_serial(t + 1);
            px::ScanRequest& request = *start.mutable_scan_request();
            request.add_included_path(trees + "/t" + std::to_string(t));
            request.set_origin(qm::APP_MORVAD);
            request.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
            // Tasks 0 to 9 go over the first link, 10 to 19 over the second; the serials 1 to 20
            // stay distinct across both.
            send_frame(starters[t / tasks_per_starter], start);
        }
        auto const finished_lines = [&] {
            std::string const text = read_file_or_empty(log);
            std::size_t n = 0;
            for (auto at = text.find(": Finished, files scanned "); at != std::string::npos;
                 at = text.find(": Finished, files scanned ", at + 1))
                ++n;
            return n;
        };
        bool const done = wait_for(
            [&] {
                // Without subscribers this loop is empty and the log alone decides. With them, the
                // log is read only once each one has seen 20 finished tasks.
                for (auto const& s : subs)
                    if (s->finished < task_count)
                        return false;
                return finished_lines() >= task_count;
            },
            std::chrono::seconds(300));
        // Both figures are taken before the result is checked and anything is torn down, so
        // closing links and stopping processes is not counted.
        out.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
        out.cpu = cpu_seconds(daemon) - cpu_before;
        if (!done)
            throw std::runtime_error("the tasks did not finish:\n" + read_file_or_empty(log).substr(0, 4000));
        // The counters live in the subscribers, so they are summed before these are destroyed.
        for (auto const& s : subs) {
            out.notifications += s->notifications;
            out.reports += s->reports;
        }
        for (int starter : starters)
            ::close(starter);
        subs.clear();
    } catch (...) {
        stop(morvad);
        stop(engine);
        throw;
    }
    stop(morvad);
    stop(engine);
    return out;
}

} // namespace

int main()
{
    try {
        scratch_dir_t trees("scan-info-trees");
        ::chmod(trees.path().c_str(), 0755);
        for (unsigned t = 0; t < task_count; ++t) {
            std::string const dir = trees.path() + "/t" + std::to_string(t);
            boost::filesystem::create_directory(dir);
            for (unsigned f = 0; f < files_per_task; ++f)
                std::ofstream(dir + "/f" + std::to_string(f)) << "file " << t << "/" << f << "\n";
        }
        // A double, so that the rates and the per-file figures below are not integer divisions.
        double const files = task_count * files_per_task;
        // Both runs scan the same trees, each with newly started processes, so the subscribers are
        // the intended difference.
        outcome_t const alone = run(trees.path(), 0);
        outcome_t const watched = run(trees.path(), subscriber_count);
        std::printf("%u tasks of %u files at once, the engine answering at once\n", task_count, files_per_task);
        std::printf("no subscriber:   %8.0f files/s, daemon CPU %6.1f us per file\n", files / alone.seconds,
                    alone.cpu * 1e6 / files);
        std::printf("%u subscribers:  %8.0f files/s, daemon CPU %6.1f us per file\n", subscriber_count,
                    files / watched.seconds, watched.cpu * 1e6 / files);
        std::printf("  received: %8.0f notifications/s, %8.0f reports/s (%lu notifications, %lu reports)\n",
                    static_cast<double>(watched.notifications) / watched.seconds,
                    static_cast<double>(watched.reports) / watched.seconds, watched.notifications, watched.reports);
        // The extra CPU time is spread over the reports of all subscribers together: 0.5 s more
        // for 100 000 reports is 5 us each. The lower bound of 1 avoids a division by zero.
        std::printf("  daemon CPU per report delivered: %.2f us\n",
                    (watched.cpu - alone.cpu) * 1e6 / static_cast<double>(std::max(1ul, watched.reports)));
        // The file count is the same in both runs and cancels out: 2 s alone against 4 s watched
        // gives 0.50x the files per second. The tiny bound covers a baseline of no CPU ticks.
        std::printf("ratio, %u subscribers vs none: %.2fx the files per second, %.2fx the CPU per file\n",
                    subscriber_count, alone.seconds / watched.seconds, watched.cpu / std::max(alone.cpu, 1e-9));
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench_scan_info: %s\n", e.what());
        return 1;
    }
}
