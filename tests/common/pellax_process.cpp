/*
 * Forks and executes the daemon with one end of a socket pair as its monitor link, then lets a
 * test configure it, signal it and see how it ended. The constructor prepares paths and
 * environment in the parent, and the child then changes itself step by step up to the exec. Only
 * running() reaps the child; it stores the result that wait_exit(), end_text(), signal() and the
 * destructor rely on. Standard error goes to a file in the scratch directory, which the line
 * queries read afresh on each call and the destructor prints before removing the directory.
 */
#include "common/pellax_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <linux/capability.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "common/scratch_dir.h"

// A final newline adds no empty line, but empty lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b", and an empty text gives none.
std::vector<std::string> px_split_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

pellax_process_t::pellax_process_t(pellax_options_t options)
{
    dir_ = px_make_scratch_dir("px-pellax");
    ::chmod(dir_.c_str(), 0755);  // clients of other uids must reach the sockets
    if (options.uid != 0 && ::chown(dir_.c_str(), options.uid, options.uid) != 0)
        throw std::runtime_error("chown failed");

    int fds[2];
    // Close-on-exec keeps the test's end out of the daemon. If the daemon held a copy of it, it
    // would not see end of file when the test closes its end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    monitor_.reset(fds[0]);
    int const daemon_end = fds[1];

    std::vector<std::string> env_text;
    env_text.push_back("PATH=/usr/bin:/bin");
    // The child inherits the same descriptor numbers, so the number taken here in the parent is
    // still right after the fork.
    env_text.push_back("COM_QUELM_MONITOR="
                       + (options.monitor_override ? options.monitor_value : std::to_string(daemon_end)));
    // A sanitizer's report from the daemon carries the stack the run asked for.
    if (char const* ubsan = std::getenv("UBSAN_OPTIONS"))
        env_text.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    for (auto const& e : options.env)
        env_text.push_back(e.first + "=" + e.second);
    std::string binary = PX_BINARY_DIR "/quelm-pellax";
    if (options.uid != 0) {
        try {
            copy_ = std::make_unique<build_copy_t>(std::vector<std::string>{"quelm-pellax"});
        } catch (std::exception const& e) {
            // Not an error: pid_ stays -1, so running(), signal() and stopped() treat the object
            // as having no process, and configure() returns this text.
            not_started_ = std::string("cannot give uid ") + std::to_string(options.uid)
                           + " a daemon it can run: " + e.what();
            ::close(daemon_end);
            return;
        }
        binary = copy_->path("quelm-pellax");
        env_text.push_back(copy_->library_env());
    }
    // These pointers refer into the strings of env_text, so nothing may be added to it from here
    // on.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string const err_path = dir_ + "/stderr";
    std::string const out_path = dir_ + "/stdout";

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int const err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int const out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::dup2(out, 1);
        // The daemon end and the listed descriptors stay open across exec.
        if (!options.monitor_override)
            ::fcntl(daemon_end, F_SETFD, 0);
        else
            ::close(daemon_end);
        for (int fd : options.inherit_fds)
            ::fcntl(fd, F_SETFD, 0);
        ::umask(options.umask);
        // Exit statuses tell the failed step apart: 126 for limits, capabilities or ids, 125 for
        // the mount, 127 for the exec. They reach the test through wait_exit() like a status of
        // the daemon's own.
        if (options.nofile_hard != 0) {
            rlimit const limit = { options.nofile_soft, options.nofile_hard };
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(126);
        }
        // The mounts are made private before the bind, or it could propagate back to the test's
        // namespace. This needs privileges, so it comes before the change of uid.
        if (!options.proc_partitions.empty()
            && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount(options.proc_partitions.c_str(), "/proc/partitions", nullptr, MS_BIND, nullptr) != 0)) {
            // Nothing allocated after the fork.
            char const* const parts[] = {"cannot stand in for /proc/partitions: ", std::strerror(errno), "\n"};
            for (char const* part : parts)
                if (::write(2, part, std::strlen(part)) < 0)
                    break;
            ::_exit(125);
        }
        if (options.without_ptrace && ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0) != 0)
            ::_exit(126);
        // The uid goes last, because giving it up also takes away the right to change groups and
        // gid.
        if (options.uid != 0
            && (::setgroups(0, nullptr) != 0 || ::setgid(options.uid) != 0 || ::setuid(options.uid) != 0))
            ::_exit(126);
        char* argv[] = {const_cast<char*>("quelm-pellax"), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(daemon_end);
}

pellax_process_t::~pellax_process_t()
{
    bool const failed = testing::Test::HasFailure();
    // A daemon that hung up its monitor end is on its way out; it may still be
    // writing a sanitizer report.
    if (failed && running() && monitor_hung_up())
        wait_exit(10000);
    // Worded before the kill below, since end_text() afterwards would report the destructor's own
    // SIGKILL.
    std::string end = "was still running at the end of the test";
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit();
    } else {
        end = end_text();
    }
    if (failed)
        std::cerr << "quelm-pellax (pid " << pid_ << ") " << end << "; its standard error:\n"
                  << stderr_text() << "(end of its standard error)" << std::endl;
    boost::system::error_code ignored;
    boost::filesystem::remove_all(dir_, ignored);
}

// The daemon speaks first, so its request must be read before the answer is sent. The revision it
// reports back shows that it took this configuration; a mismatch fails.
testing::AssertionResult pellax_process_t::configure(qm::PellaxConfig const& config,
                                                     std::uint32_t revision)
{
    if (!not_started_.empty())
        return testing::AssertionFailure() << not_started_;
    auto r = monitor_.expect(qm::Pellax2MorvadMessage::GET_CONFIG_REQUEST);
    if (!r)
        return r << "\n" << stderr_text();
    monitor_.send(px_config_response(config, revision));
    qm::Pellax2MorvadMessage info;
    r = monitor_.expect(qm::Pellax2MorvadMessage::MY_INFO_NOTIFICATION, &info);
    if (!r)
        return r << "\n" << stderr_text();
    if (info.config_revision() != revision)
        return testing::AssertionFailure() << "MY_INFO_NOTIFICATION with " << info.ShortDebugString();
    return testing::AssertionSuccess();
}

// Once the child is reaped its pid may belong to another process, so nothing is sent after status_
// is set.
void pellax_process_t::signal(int signo)
{
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, signo);
}

bool pellax_process_t::running()
{
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st = 0;
    pid_t const r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0)
        return true;
    // The raw status is kept because the folded one is ambiguous: SIGKILL gives 128 + 9 = 137, and
    // so does an exit with status 137.
    wait_status_ = st;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
}

std::string pellax_process_t::end_text()
{
    if (pid_ <= 0)
        return "never started";
    if (running())
        return "still running";
    if (WIFEXITED(wait_status_))
        return "exited with status " + std::to_string(WEXITSTATUS(wait_status_));
    int const signo = WTERMSIG(wait_status_);
    return "killed by signal " + std::to_string(signo) + " (" + ::strsignal(signo) + ")"
           + (WCOREDUMP(wait_status_) ? ", core dumped" : "");
}

bool pellax_process_t::monitor_hung_up() const
{
    if (monitor_.fd() < 0)
        return false;
    // poll() reports POLLHUP and POLLERR without being asked. Unread frames raise only POLLIN and
    // so do not count as a hang-up.
    pollfd p{monitor_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// An already reaped daemon gives its stored status at once, so repeated calls agree.
int pellax_process_t::wait_exit(int timeout_ms)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

std::string pellax_process_t::stderr_text() const
{
    return read_file_or_empty(dir_ + "/stderr");
}

std::vector<std::string> pellax_process_t::stderr_lines() const
{
    return px_split_lines(stderr_text());
}

bool pellax_process_t::has_line(std::string const& line) const
{
    auto const lines = stderr_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool pellax_process_t::has_line_starting(std::string const& prefix) const
{
    for (auto const& line : stderr_lines())
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

bool pellax_process_t::stopped() const
{
    if (pid_ <= 0)
        return false;
    // The state follows the name, which ends with the last ')'.
    std::string const stat = read_file_or_empty("/proc/" + std::to_string(pid_) + "/stat");
    // For "12 (a) b) T 1" the last ')' is followed by " T", which means stopped. An unreadable
    // file gives no ')' and so false.
    std::size_t const end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end + 1, 2, " T") == 0;
}

// Does not look for an exit: a daemon that ends instead of stopping uses up the whole time limit.
bool pellax_process_t::wait_stopped(int timeout_ms) const
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!stopped()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The line must match in full. The file is checked before the clock, so a line already there is
// found even with a limit of 0.
bool pellax_process_t::wait_line(std::string const& line, int timeout_ms) const
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!has_line(line)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
