#include "common/child_run.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int temp_fd()
{
    char name[] = "/tmp/px-child-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    return fd;
}

std::string read_all(int fd)
{
    std::string data;
    ::lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

struct started_t
{
    pid_t pid;
    int out;
    int err;
};

started_t start(std::function<void()> const& in_child)
{
    int out = temp_fd();
    int err = temp_fd();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::close(out);
        ::close(err);
        in_child();
        std::fflush(nullptr);
        ::_exit(0);
    }
    return {pid, out, err};
}

child_result_t finish(started_t const& started)
{
    int status = 0;
    while (::waitpid(started.pid, &status, 0) < 0) {
    }
    child_result_t r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_all(started.out);
    r.err = read_all(started.err);
    return r;
}

child_result_t run(std::function<void()> const& in_child)
{
    return finish(start(in_child));
}

std::function<void()> exec_program(std::string const& path, std::vector<std::string> const& argv,
                                   std::vector<std::string> const& env, std::string const& cwd)
{
    return [path, argv, env, cwd] {
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto const& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(path.c_str(), args.data(), envp.data());
        ::_exit(127);
    };
}

} // namespace

child_result_t run_in_child(std::function<void()> const& body)
{
    return run([&] {
        body();
        std::fflush(nullptr);
        ::_exit(0);
    });
}

child_result_t run_program(std::string const& path, std::vector<std::string> const& argv,
                           std::vector<std::string> const& env, std::string const& cwd)
{
    return run(exec_program(path, argv, env, cwd));
}

program_run_t::program_run_t(std::string const& path, std::vector<std::string> const& argv,
                             std::vector<std::string> const& env, std::string const& cwd)
{
    started_t const started = start(exec_program(path, argv, env, cwd));
    pid_ = started.pid;
    out_ = started.out;
    err_ = started.err;
}

program_run_t::~program_run_t()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

child_result_t program_run_t::wait()
{
    if (pid_ <= 0)
        return {};
    child_result_t const r = finish({pid_, out_, err_});
    pid_ = -1;
    return r;
}
