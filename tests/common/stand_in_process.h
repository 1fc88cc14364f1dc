// A stand-in server (one of build*/tools) run as a child process for a test
// or a benchmark, and the journal it keeps of what it received.
//
//     stand_in_process_t server;
//     if (!server.start({binary, "--socket", path}, "aurven: listening on", log_path))
//         throw std::runtime_error("did not start");
//
// Header-only: the benchmarks use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>

#include "common/read_file.h"

class stand_in_process_t
{
public:
    stand_in_process_t() = default;
    ~stand_in_process_t() { stop(); }
    stand_in_process_t(stand_in_process_t const&) = delete;
    stand_in_process_t& operator=(stand_in_process_t const&) = delete;

    // Runs args[0] with `args`, its standard error into `log_path` (or
    // /dev/null when empty), and reads its standard output until it holds
    // `ready_text`. False when the server ended or 30 seconds passed first;
    // the server is stopped then. Throws std::runtime_error ("pipe: ...",
    // "fork: ...") when it cannot be run at all.
    bool start(std::vector<std::string> args, std::string const& ready_text, std::string const& log_path)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        int const log_fd = log_path.empty()
                               ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                               : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (log_fd >= 0)
                ::dup2(log_fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int const fork_error = errno;
        ::close(out[1]);
        if (log_fd >= 0)
            ::close(log_fd);
        if (pid_ < 0) {
            ::close(out[0]);
            throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
        }

        std::string seen;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[256];
            ssize_t const n = ::read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // the server ended
            seen.append(buffer, static_cast<std::size_t>(n));
            ready = seen.find(ready_text) != std::string::npos;
        }
        ::close(out[0]);
        if (!ready)
            stop();
        return ready;
    }

    // SIGTERM and wait; SIGKILL after 20 seconds. Nothing when not running.
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            int status = 0;
            pid_t const r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }
    // The server ended and was waited for by the caller.
    void forget() { pid_ = -1; }

private:
    pid_t pid_ = -1;
};

// The journal a stand-in server keeps: one line a received message, the
// connection number, a tab and the message in protobuf text format. `Entry`
// has `unsigned connection` and the message member given.
template <class Entry, class Message>
std::vector<Entry> stand_in_read_journal(std::string const& path, Message Entry::*message)
{
    std::vector<Entry> entries;
    // A line still being written is left for the next read.
    std::string text = read_file_or_empty(path);
    text.erase(text.find_last_of('\n') + 1);
    std::istringstream lines(text);
    std::string line;
    google::protobuf::TextFormat::Parser parser;
    parser.AllowPartialMessage(true);
    while (std::getline(lines, line)) {
        std::string::size_type tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        Entry entry;
        entry.connection = static_cast<unsigned>(std::stoul(line.substr(0, tab)));
        if (!parser.ParseFromString(line.substr(tab + 1), &(entry.*message)))
            throw std::runtime_error("bad journal line: " + line);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Calls `read` until it returns at least `count` entries or the time is up;
// returns the last result.
template <class Read>
auto stand_in_wait_journal(Read read, std::size_t count, std::chrono::milliseconds timeout) -> decltype(read())
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto entries = read();
        if (entries.size() >= count || std::chrono::steady_clock::now() > deadline)
            return entries;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
