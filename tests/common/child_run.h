// Runs code or a program in a child process and collects what it wrote.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct child_result_t
{
    int status = -1;   // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
};

// Forks, once the process's other threads are asleep (or after a minute);
// the child runs `body` with standard output and error captured and ends
// with status 0 when `body` returns.
child_result_t run_in_child(std::function<void()> const& body);

// Runs the program at `path` with the argument vector `argv` (argv[0]
// included) and exactly the environment `env` ("NAME=value" entries), in
// `cwd` when not empty.
child_result_t run_program(std::string const& path, std::vector<std::string> const& argv,
                           std::vector<std::string> const& env, std::string const& cwd = {});

// A program running beside the test, started as run_program starts it; the
// test signals it by its pid and collects what it wrote with wait(). One
// still running at the end is killed.
class program_run_t
{
public:
    program_run_t(std::string const& path, std::vector<std::string> const& argv,
                  std::vector<std::string> const& env, std::string const& cwd = {});
    ~program_run_t();
    program_run_t(program_run_t const&) = delete;
    program_run_t& operator=(program_run_t const&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end.
    child_result_t wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};
