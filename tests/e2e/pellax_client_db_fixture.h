// Fixture of the end-to-end tests of the stand-in client
// (tools/pellax-client) against the real daemon with its threats and
// quarantine databases, on a tmpfs of the test's own: the client run to its
// end or read line by line as it runs, and the engine lookups of its scans
// and cures answered.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/build_copy.h"
#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/infected_file.h"
#include "common/private_mounts.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "morvad_pellax_ipc.pb.h"

namespace pellax_client_db_test {

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;


inline std::string const client = PX_BINARY_DIR "/tools/pellax-client";

inline bool has_line(std::string const& text, std::string const& line)
{
    auto const lines = px_split_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The line of `text` that starts with `start`, or "".
inline std::string line_starting(std::string const& text, std::string const& start)
{
    for (auto const& line : px_split_lines(text))
        if (line.rfind(start, 0) == 0)
            return line;
    return {};
}

// The history id of a threats subscriber's line "notification: history id
// N: ...", or "" for another line ("notification: history id N (cannot read
// ...)" among them).
inline std::string notified_id(std::string const& line)
{
    std::string const head = "notification: history id ";
    if (line.rfind(head, 0) != 0)
        return {};
    std::size_t const end = line.find_first_not_of("0123456789", head.size());
    if (end == head.size() || end == std::string::npos || line[end] != ':')
        return {};
    return line.substr(head.size(), end - head.size());
}

// The copy of the client that users other than the test's can run.
inline build_copy_t const& users_client()
{
    static build_copy_t const copy({"tools/pellax-client"});
    return copy;
}

// The client run with its standard output a pipe, read line by line while
// it runs; ended with SIGINT when the object goes. With `env` ("NAME=VALUE"
// each) added to the test's environment, its standard error into the file
// `err_file` when one is named, and run by `uid` (its group of the same
// number, no other) when that is not 0.
class piped_client_t
{
public:
    explicit piped_client_t(std::vector<std::string> const& argv, std::vector<std::string> const& env = {},
                            std::string const& err_file = "", uid_t uid = 0)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        int const err = err_file.empty() ? -1 : ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Made before the fork: the child allocates nothing.
        std::string const program = uid == 0 ? client : users_client().path("tools/pellax-client");
        std::string const libraries = uid == 0 ? std::string() : users_client().library_env();
        std::vector<char*> raw;
        for (auto const& a : argv)
            raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        std::vector<char*> environment;
        for (char** e = environ; *e; ++e)
            environment.push_back(*e);
        for (auto const& e : env)
            environment.push_back(const_cast<char*>(e.c_str()));
        if (uid != 0)
            environment.push_back(const_cast<char*>(libraries.c_str()));
        environment.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (err >= 0)
                ::dup2(err, 2);
            if (uid != 0
                && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(126);
            ::execve(program.c_str(), raw.data(), environment.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (err >= 0)
            ::close(err);
        out_ = out[0];
    }
    ~piped_client_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // The next line, or "" when none came within 20 s.
    std::string line()
    {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            char chunk[512];
            ssize_t const n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t const end = buffer_.find('\n');
        if (end == std::string::npos)
            return {};
        std::string const first = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return first;
    }
    bool running()
    {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0)
            pid_ = -1;
        return pid_ > 0;
    }
    pid_t pid() const { return pid_; }
    // Waits for the end, for up to `limit_ms` (a failure bound): the exit
    // status (128 + the signal for one that killed it), or -1 when it still
    // runs.
    int wait_exit(int limit_ms)
    {
        int const pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd < 0)
            return -1;
        pollfd p{pidfd, POLLIN, 0};
        int const ready = ::poll(&p, 1, limit_ms);
        ::close(pidfd);
        int status = 0;
        if (ready != 1 || ::waitpid(pid_, &status, 0) != pid_)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// The names in `dir`, in order, with their sizes.
inline std::string files_in(std::string const& dir)
{
    std::vector<std::string> names;
    for (auto const& e : boost::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string() + " "
                        + std::to_string(boost::filesystem::is_regular_file(e.path()) ? boost::filesystem::file_size(e.path()) : 0));
    std::sort(names.begin(), names.end());
    std::string text;
    for (auto const& n : names)
        text += n + "\n";
    return text;
}

// The lines a client prints until it ends (or prints nothing for 20 s).
inline std::vector<std::string> lines_to_end(piped_client_t& c)
{
    std::vector<std::string> lines;
    for (std::string line = c.line(); !line.empty(); line = c.line())
        lines.push_back(line);
    return lines;
}

// Stops the client where it is (its reads included) until SIGCONT.
inline testing::AssertionResult suspend(piped_client_t& c)
{
    int stopped = 0;
    if (::kill(c.pid(), SIGSTOP) != 0 || ::waitpid(c.pid(), &stopped, WUNTRACED) != c.pid() || !WIFSTOPPED(stopped))
        return testing::AssertionFailure() << "cannot stop the client";
    return testing::AssertionSuccess();
}

// `n` files holding the test string ("t1.com"...) in a new directory
// `name` of `top`; the directory.
inline std::string infected_dir(std::string const& top, std::string const& name, unsigned n)
{
    std::string const dir = top + "/" + name;
    EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
    for (unsigned i = 1; i <= n; ++i)
        write_infected_file(dir + "/t" + std::to_string(i) + ".com");
    return dir;
}

// Quarantines go to the quarantine directory at the mount point of a tmpfs
// of the test's own, in a mount namespace of its own.
class PellaxClientDb : public threats_fixture_t
{
protected:
    static void SetUpTestSuite() { px_private_mounts(); }

    void SetUp() override
    {
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        threats_fixture_t::SetUp();
        ::chmod(fs.path().c_str(), 0755);
        bad = fs.path() + "/sample.com";
        write_bad();
    }

    void write_bad() const
    {
        std::FILE* f = std::fopen(bad.c_str(), "w");
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
    }

    std::vector<std::string> args(std::vector<std::string> const& command) const
    {
        std::vector<std::string> all = {"pellax-client", "--socket", socket_path};
        all.insert(all.end(), command.begin(), command.end());
        return all;
    }

    // Runs a scan to its end, answering its engine lookups: the task's and
    // those of `cures`.
    child_result_t scan(std::vector<std::string> const& command, int cures = 0)
    {
        child_result_t result;
        std::thread tool([&] { result = run_program(client, args(command), {}); });
        for (int i = 0; i <= cures; ++i)
            EXPECT_TRUE(answer_kp(engine->socket_path()));
        tool.join();
        return result;
    }

    // Runs the client to its end on `socket` (with the environment `env`),
    // answering every engine lookup meanwhile, however many the task and the
    // cures make.
    child_result_t run_serving_engine(std::string const& socket, std::vector<std::string> const& command,
                                      std::vector<std::string> const& env = {})
    {
        std::vector<std::string> argv = {"pellax-client", "--socket", socket};
        argv.insert(argv.end(), command.begin(), command.end());
        std::atomic<bool> done{false};
        child_result_t result;
        std::thread tool([&] {
            result = run_program(client, argv, env);
            done = true;
        });
        while (!done) {
            Out message;
            if (!daemon.monitor().receive(message, 100) || message.tag() != Out::GET_KP_REQUEST)
                continue;
            In answer = px_morvad_message(In::GET_KP_RESPONSE);
            answer.set_socket_path(engine->socket_path());
            daemon.monitor().send(answer);
        }
        tool.join();
        return result;
    }

    // A directory of `uid`'s below the mount with `n` curable files of its
    // own ("c1.com"...), and their paths.
    std::vector<std::string> curable_dir(std::string const& name, unsigned n, std::uint32_t uid) const
    {
        std::string const dir = fs.path() + "/" + name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), uid, uid));
        std::vector<std::string> files;
        for (unsigned i = 1; i <= n; ++i) {
            files.push_back(dir + "/c" + std::to_string(i) + ".com");
            std::FILE* f = std::fopen(files.back().c_str(), "w");
            std::fputs("kelpra: cure\n", f);
            std::fclose(f);
            EXPECT_EQ(0, ::chown(files.back().c_str(), uid, uid));
        }
        return files;
    }

    tmpfs_mount_t fs;
    std::string bad;
};

}  // namespace pellax_client_db_test
