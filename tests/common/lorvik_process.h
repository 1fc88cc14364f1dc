// Runs the stand-in storage monitor (build*/tools/lorvik) for a test: it
// connects to the daemon's "lorvik" socket, its output (one line a message)
// goes to a file the test reads, and the test types its commands.
//
//     lorvik_process_t monitor(lorvik_socket, {"--threat-op", "silent"});
//     ASSERT_TRUE(monitor.wait_line("lorvik: <-- SYNC_THREAT_DB"));
//     monitor.command("threat-notification 7");
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/scratch_dir.h"

class lorvik_process_t
{
public:
    // Throws std::runtime_error (with the output) when it does not connect.
    lorvik_process_t(std::string const& socket_path, std::vector<std::string> const& flags = {});
    // SIGTERM and wait.
    ~lorvik_process_t();
    lorvik_process_t(lorvik_process_t const&) = delete;
    lorvik_process_t& operator=(lorvik_process_t const&) = delete;

    // One line on its standard input.
    void command(std::string const& line);
    std::string output() const;
    // Waits until a line of the output starts with `start`; that line, or
    // an empty string after `timeout_ms`.
    std::string wait_line(std::string const& start, int timeout_ms = 10000) const;
    // How many lines of the output start with `start`.
    int count_lines(std::string const& start) const;
    // Exit status once it ended; -1 after `timeout_ms`.
    int wait_exit(int timeout_ms = 10000);

    static std::string binary();

private:
    scratch_dir_t dir_{"lorvik"};
    pid_t pid_ = -1;
    int input_ = -1;
};
