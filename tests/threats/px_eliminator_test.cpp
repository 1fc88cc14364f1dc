#include "threats/px_eliminator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"

namespace fs = boost::filesystem;

namespace {

// A child process that keeps running until it is killed; reaped (and
// killed, if still there) when the object goes.
class child_t
{
public:
    // Runs a copy of a program (`exe`) with `args`.
    static child_t exec(std::string const& exe, std::vector<std::string> const& args)
    {
        pid_t const pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(exe.c_str()));
            for (auto const& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        return child_t(pid);
    }
    // Maps `file` into memory and waits.
    static child_t mapping(std::string const& file)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return child_t(-1);
        pid_t const pid = ::fork();
        if (pid == 0) {
            int const fd = ::open(file.c_str(), O_RDONLY);
            void* const map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0);
            char const ok = map == MAP_FAILED ? 'n' : 'y';
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char ok = 'n';
        bool const mapped = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
        child_t child(pid);
        if (!mapped)
            ADD_FAILURE() << "the child could not map " << file;
        return child;
    }

    child_t(child_t&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ~child_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    // The signal that ended it, or 0 when it did not end within `ms`.
    int end_signal(int ms = 10000)
    {
        for (int waited = 0; waited < ms; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
            }
            ::usleep(10000);
        }
        return 0;
    }

private:
    explicit child_t(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

// Waits until /proc shows `pid` running `exe` (after its exec).
bool runs(pid_t pid, std::string const& exe)
{
    for (int i = 0; i < 1000; ++i) {
        boost::system::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe)
            return true;
        ::usleep(5000);
    }
    return false;
}

class Eliminator : public testing::Test
{
protected:
    // Asks for `paths` one after the other and turns the loop until every
    // callback has run; the results in call order.
    std::vector<boost::system::error_code> eliminate(std::vector<std::string> const& paths)
    {
        std::vector<boost::system::error_code> results;
        for (auto const& p : paths)
            eliminator_.async_eliminate(p, [&results](boost::system::error_code const& ec) { results.push_back(ec); });
        EXPECT_TRUE(results.empty()) << "answered inside the call";
        EXPECT_TRUE(px_run_until(io_, [&] { return results.size() == paths.size(); }));
        return results;
    }

    std::string copy_of_sleep()
    {
        std::string const exe = dir_.path() + "/threat";
        fs::copy_file("/bin/sleep", exe);
        return exe;
    }

    scoped_log_capture_t capture_;
    boost::asio::io_context io_;
    px_eliminator_t eliminator_{io_};
    scratch_dir_t dir_{"px-eliminator"};
};

} // namespace

TEST_F(Eliminator, KillsRunningAndMappingProcessesInPidOrder)
{
    std::string const exe = copy_of_sleep();
    child_t running = child_t::exec(exe, {"1000"});
    child_t mapping = child_t::mapping(exe);
    ASSERT_TRUE(runs(running.pid(), exe));
    std::string const other = dir_.write("other", "x");
    child_t bystander = child_t::mapping(other);

    auto const results = eliminate({exe, exe});
    EXPECT_EQ(2u, results.size());
    for (auto const& ec : results)
        EXPECT_FALSE(ec) << ec.message();

    std::vector<pid_t> pids{running.pid(), mapping.pid()};
    std::sort(pids.begin(), pids.end());
    std::vector<std::string> expected;
    for (pid_t pid : pids)
        expected.push_back("Malicious process " + std::to_string(pid) + " is forced to be terminated");
    EXPECT_EQ(expected, capture_.log().texts(NB_LOG_INFO)) << "one line each, ascending, killed once";
    EXPECT_EQ(SIGKILL, running.end_signal());
    EXPECT_EQ(SIGKILL, mapping.end_signal());
    EXPECT_EQ(0, bystander.end_signal(100)) << "a process using another file lives on";
}

TEST_F(Eliminator, NothingToKillIsASilentSuccess)
{
    auto const results = eliminate({dir_.path() + "/unused", dir_.path() + "/missing/deeper"});
    for (auto const& ec : results)
        EXPECT_FALSE(ec) << ec.message();
    // (Debug lines of /proc entries that vanished during the walk may come.)
    for (int level : {NB_LOG_INFO, NB_LOG_WARNING, NB_LOG_ERROR})
        EXPECT_TRUE(capture_.log().texts(level).empty()) << level;
}

TEST_F(Eliminator, RequestsDuringABatchMakeTheNextOne)
{
    std::string const exe = copy_of_sleep();
    std::vector<std::string> order;
    eliminator_.async_eliminate(dir_.path() + "/first", [&](boost::system::error_code const&) {
        order.push_back("first");
    });
    // Asked while the first batch is on the worker.
    child_t later = child_t::exec(exe, {"1000"});
    ASSERT_TRUE(runs(later.pid(), exe));
    eliminator_.async_eliminate(exe, [&](boost::system::error_code const& ec) {
        order.push_back("second");
        EXPECT_FALSE(ec);
    });
    ASSERT_TRUE(px_run_until(io_, [&] { return order.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), order);
    EXPECT_EQ(SIGKILL, later.end_signal());
}

TEST_F(Eliminator, APathThatCannotBeMadeCanonicalFailsTheBatch)
{
    // A loop of symbolic links: the canonical path needs too many expansions.
    fs::create_symlink(dir_.path() + "/b", dir_.path() + "/a");
    fs::create_symlink(dir_.path() + "/a", dir_.path() + "/b");
    // The first request takes the worker; the next two make one batch.
    auto const results = eliminate({dir_.path() + "/first", dir_.path() + "/a/x", dir_.path() + "/plain"});
    ASSERT_EQ(3u, results.size());
    EXPECT_FALSE(results[0]);
    EXPECT_EQ(boost::system::error_code(EMLINK, boost::system::system_category()), results[1])
        << results[1].message();
    EXPECT_EQ(results[1], results[2]) << "every request of the batch gets its result";
    EXPECT_EQ(1u, capture_.log().texts(NB_LOG_ERROR).size());
}

TEST(EliminatorShutdown, DestroyedWithABatchWaitingCallsNothing)
{
    boost::asio::io_context io;
    bool called = false;
    {
        px_eliminator_t eliminator(io);
        eliminator.async_eliminate("/nonexistent/file", [&](boost::system::error_code const&) { called = true; });
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
}
