#include "common/child_run.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/scratch_dir.h"

namespace {

int temp_fd()
{
    std::string name;
    int const fd = px_make_scratch_file("px-child", name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::unlink(name.c_str());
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

// An argument vector and environment made ready before the fork: the child
// of a process with threads may not allocate (another thread may have held
// the allocator's lock at the fork, and nobody releases it in the child).
struct exec_arrays_t
{
    exec_arrays_t(std::vector<std::string> const& argv_, std::vector<std::string> const& env_)
        : argv_text(argv_), env_text(env_)
    {
        for (auto& a : argv_text)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (auto& e : env_text)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
    }

    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

std::function<void()> exec_program(std::string const& path, std::vector<std::string> const& argv,
                                   std::vector<std::string> const& env, std::string const& cwd)
{
    auto const arrays = std::make_shared<exec_arrays_t>(argv, env);
    return [path, arrays, cwd] {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(path.c_str(), arrays->argv.data(), arrays->envp.data());
        ::_exit(127);
    };
}

// Whether every other thread of this process is asleep in a blocking call
// (waiting on a condition, a future, a poll): none of them is then inside
// the allocator, holding its lock.
bool others_asleep()
{
    pid_t const self = static_cast<pid_t>(::syscall(SYS_gettid));
    DIR* d = ::opendir("/proc/self/task");
    if (!d)
        return true;
    bool asleep = true;
    while (dirent const* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == self)
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "tid (name) S ...": the state follows the name's closing parenthesis.
        std::size_t const close = stat.rfind(')');
        if (in && (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')) {
            asleep = false;
            break;
        }
    }
    ::closedir(d);
    return asleep;
}

} // namespace

child_result_t run_in_child(std::function<void()> const& body)
{
    // The body allocates in the child, so the fork waits until the other
    // threads (workers of the registry a test made, doing their start-up
    // work) are all asleep, seen so a few times in a row, within a generous
    // margin.
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int calm = 0; calm < 3 && std::chrono::steady_clock::now() < give_up;) {
        calm = others_asleep() ? calm + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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
