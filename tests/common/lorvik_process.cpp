#include "common/lorvik_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/read_file.h"

std::string lorvik_process_t::binary()
{
    return PX_BINARY_DIR "/tools/lorvik";
}

lorvik_process_t::lorvik_process_t(std::string const& socket_path, std::vector<std::string> const& flags)
{
    std::vector<std::string> args = {binary(), "--socket", socket_path};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so the loop goes by reference and `args` must
    // stay unchanged until the exec.
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int in[2];
    // Close-on-exec keeps the monitor from inheriting the write end. With a copy of its own it
    // would not see end of file when the test closes the pipe.
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    std::string const out = dir_.path() + "/out";
    int const out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    // dup2() leaves close-on-exec off on 0, 1 and 2, so these survive the exec. Both outputs share
    // one file offset and do not overwrite each other. If the exec fails, _exit() leaves without
    // running the test program's exit handlers.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out_fd, 1);
        ::dup2(out_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out_fd);
    input_ = in[1];
    if (pid_ < 0 || wait_line("lorvik: connected").empty())
        throw std::runtime_error("lorvik did not connect: " + output());
}

lorvik_process_t::~lorvik_process_t()
{
    if (input_ >= 0)
        ::close(input_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void lorvik_process_t::command(std::string const& line)
{
    std::string const text = line + "\n";
    ssize_t const n = ::write(input_, text.data(), text.size());
    (void)n;
}

std::string lorvik_process_t::output() const
{
    return read_file_or_empty(dir_.path() + "/out");
}

int lorvik_process_t::count_lines(std::string const& start) const
{
    std::istringstream lines(output());
    std::string line;
    int n = 0;
    while (std::getline(lines, line))
        if (line.rfind(start, 0) == 0)
            ++n;
    return n;
}

// Lines written before the call count too, so a second wait for the same start returns the first
// match at once; count_lines() shows whether another came. The file is read before the deadline is
// checked, so even a timeout of 0 looks once.
std::string lorvik_process_t::wait_line(std::string const& start, int timeout_ms) const
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::istringstream lines(output());
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind(start, 0) == 0)
                return line;
        if (std::chrono::steady_clock::now() > deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int lorvik_process_t::wait_exit(int timeout_ms)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
        int status = 0;
        pid_t const r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // A normal exit gives its own status, and death by a signal 128 plus its number:
            // SIGTERM, 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}
