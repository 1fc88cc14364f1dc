#include "threats/px_eliminator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "framework/nb_log.h"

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
        // Made before the fork: the child allocates nothing.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (auto const& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t const pid = ::fork();
        if (pid == 0) {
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

// The target for the file at `path` as it is now, asked for by `uid`.
px_elimination_target_t target_of(std::string const& path, std::uint32_t uid = 0)
{
    px_elimination_target_t t;
    t.path = path;
    t.uid = uid;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    }
    return t;
}

// The Info lines of kills, in order.
std::vector<std::string> kill_lines(std::vector<pid_t> pids)
{
    std::sort(pids.begin(), pids.end());
    std::vector<std::string> lines;
    for (pid_t pid : pids)
        lines.push_back("Malicious process " + std::to_string(pid) + " is forced to be terminated");
    return lines;
}

class Eliminator : public testing::Test
{
protected:
    Eliminator() { ::chmod(dir_.path().c_str(), 0755); }

    // Asks for `targets` one after the other and turns the loop until every
    // callback has run; the results in call order.
    std::vector<boost::system::error_code> eliminate(std::vector<px_elimination_target_t> const& targets)
    {
        std::vector<boost::system::error_code> results;
        for (auto const& t : targets)
            eliminator_.async_eliminate(t, [&results](boost::system::error_code const& ec) { results.push_back(ec); });
        EXPECT_TRUE(results.empty()) << "answered inside the call";
        EXPECT_TRUE(px_run_until(io_, [&] { return results.size() == targets.size(); }));
        return results;
    }

    std::string copy_of_sleep(std::string const& name = "threat")
    {
        std::string const exe = dir_.path() + "/" + name;
        fs::copy_file("/bin/sleep", exe);
        ::chmod(exe.c_str(), 0755);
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
    // A second name of the same inode: the processes are found by inode.
    std::string const other_name = dir_.path() + "/hard-link";
    ASSERT_EQ(0, ::link(exe.c_str(), other_name.c_str()));
    child_t running = child_t::exec(exe, {"1000"});
    child_t mapping = child_t::mapping(other_name);
    ASSERT_TRUE(runs(running.pid(), exe));
    std::string const other = dir_.write("other", "x");
    child_t bystander = child_t::mapping(other);

    // Two batches: the second walks once the first one's processes are gone.
    auto const results = eliminate({target_of(exe), target_of(other_name), target_of(exe)});
    EXPECT_EQ(3u, results.size());
    for (auto const& ec : results)
        EXPECT_FALSE(ec) << ec.message();

    EXPECT_EQ(kill_lines({running.pid(), mapping.pid()}), capture_.log().texts(NB_LOG_INFO))
        << "one line each, ascending, killed once";
    EXPECT_EQ(SIGKILL, running.end_signal());
    EXPECT_EQ(SIGKILL, mapping.end_signal());
    EXPECT_EQ(0, bystander.end_signal(100)) << "a process using another file lives on";
}

// The path no longer names the recorded inode: nothing is killed, whatever
// it names now.
TEST_F(Eliminator, APathThatNoLongerNamesTheRecordedInodeKillsNothing)
{
    std::string const victim = copy_of_sleep("victim");
    child_t running = child_t::exec(victim, {"1000"});
    ASSERT_TRUE(runs(running.pid(), victim));
    std::string const victim_dir = dir_.path() + "/victim-dir";
    fs::create_directory(victim_dir);
    std::string const victim_in_dir = victim_dir + "/threat";
    fs::copy_file("/bin/sleep", victim_in_dir);
    ::chmod(victim_in_dir.c_str(), 0755);
    child_t in_dir = child_t::exec(victim_in_dir, {"1000"});
    ASSERT_TRUE(runs(in_dir.pid(), victim_in_dir));

    struct case_t
    {
        char const* name;
        // Replaces the threat (`dir`/threat) by something else.
        std::function<void(std::string const& dir)> swap;
    } const cases[] = {
        {"a link at the name to the victim",
         [&](std::string const& d) { fs::remove(d + "/threat"); fs::create_symlink(victim, d + "/threat"); }},
        {"a link in place of the directory",
         [&](std::string const& d) { fs::remove_all(d); fs::create_directory_symlink(victim_dir, d); }},
        {"a hard link of the victim at the name",
         [&](std::string const& d) { fs::remove(d + "/threat"); fs::create_hard_link(victim, d + "/threat"); }},
        {"the file gone", [&](std::string const& d) { fs::remove(d + "/threat"); }},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const d = dir_.path() + "/case" + std::to_string(n++);
        fs::create_directory(d);
        dir_.write("case" + std::to_string(n - 1) + "/threat", "threat");
        px_elimination_target_t const target = target_of(d + "/threat");
        c.swap(d);
        auto const results = eliminate({target});
        ASSERT_EQ(1u, results.size());
        EXPECT_FALSE(results[0]) << results[0].message();
    }
    EXPECT_TRUE(capture_.log().texts(NB_LOG_INFO).empty());
    EXPECT_EQ(0, running.end_signal(100));
    EXPECT_EQ(0, in_dir.end_signal(100));
}

// The path is looked at as the requester: what that user cannot reach is
// not its file to have killed.
TEST_F(Eliminator, ThePathIsLookedAtAsTheRequester)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: another uid";
    std::string const hidden = dir_.path() + "/root-only";
    fs::create_directory(hidden);
    std::string const exe = hidden + "/threat";
    fs::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    child_t running = child_t::exec(exe, {"1000"});
    ASSERT_TRUE(runs(running.pid(), exe));
    ::chmod(hidden.c_str(), 0700);

    eliminate({target_of(exe, 54321)});
    EXPECT_EQ(0, running.end_signal(100)) << "uid 54321 cannot reach the file";
    eliminate({target_of(exe, 0)});
    EXPECT_EQ(SIGKILL, running.end_signal());
}

// A /proc of our own making says that the test process itself and a child
// run the file: the child goes, the daemon's own process never does.
TEST_F(Eliminator, TheOwnProcessIsNeverKilled)
{
    std::string const file = dir_.write("threat", "threat");
    std::string const other = copy_of_sleep("other");
    child_t child = child_t::exec(other, {"1000"});
    ASSERT_TRUE(runs(child.pid(), other));
    std::string const proc = dir_.path() + "/proc";
    for (pid_t pid : {::getpid(), child.pid()}) {
        fs::create_directories(proc + "/" + std::to_string(pid));
        fs::create_symlink(file, proc + "/" + std::to_string(pid) + "/exe");
    }
    EXPECT_FALSE(px_eliminator_t::do_elimination({target_of(file)}, proc));
    EXPECT_EQ(kill_lines({child.pid()}), capture_.log().texts(NB_LOG_INFO));
    EXPECT_EQ(SIGKILL, child.end_signal());
}

// A user's request kills only what the user could signal itself: the
// processes whose real or saved set-user-ID is the user's (a /proc of our
// own making gives their ids). Root's request kills every one.
TEST_F(Eliminator, AUsersRequestKillsOnlyWhatTheUserCouldSignal)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: another uid";
    std::string const file = dir_.write("threat", "threat");
    ::chmod(file.c_str(), 0644);
    std::string const other = copy_of_sleep("other");
    struct case_t
    {
        char const* name;
        char const* uids;  // real, effective, saved, filesystem
        bool by_user;
    };
    case_t const cases[] = {
        {"the user's own process", "1000\t1000\t1000\t1000", true},
        {"a set-user-ID program the user started", "1000\t0\t0\t0", true},
        {"a saved set-user-ID of the user's", "0\t0\t1000\t0", true},
        {"the user's effective uid alone", "1001\t1000\t1001\t1000", false},
        {"another user's process", "1001\t1001\t1001\t1001", false},
        {"root's process", "0\t0\t0\t0", false},
    };
    std::string const proc = dir_.path() + "/proc";
    std::vector<child_t> children;
    for (auto const& c : cases) {
        children.push_back(child_t::exec(other, {"1000"}));
        ASSERT_TRUE(runs(children.back().pid(), other)) << c.name;
        std::string const entry = proc + "/" + std::to_string(children.back().pid());
        fs::create_directories(entry);
        fs::create_symlink(file, entry + "/exe");
        std::ofstream(entry + "/status") << "Name:\tother\nUmask:\t0022\nUid:\t" << c.uids << "\nGid:\t0\t0\t0\t0\n";
    }
    EXPECT_FALSE(px_eliminator_t::do_elimination({target_of(file, 1000)}, proc));
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].by_user ? SIGKILL : 0, children[i].end_signal(cases[i].by_user ? 10000 : 100));
    }
    EXPECT_FALSE(px_eliminator_t::do_elimination({target_of(file, 0)}, proc));
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (!cases[i].by_user) {
            EXPECT_EQ(SIGKILL, children[i].end_signal()) << cases[i].name;
        }
    }
}

// A user's path through a link of any kind names nothing to kill, though
// it leads to the recorded file; root's path through a link on the way does.
TEST_F(Eliminator, AUsersPathThroughALinkKillsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: another uid";
    std::string const exe = copy_of_sleep();
    child_t running = child_t::exec(exe, {"1000"});
    ASSERT_TRUE(runs(running.pid(), exe));
    fs::create_directory_symlink(dir_.path(), dir_.path() + "/link");
    std::string const magic = "/proc/" + std::to_string(::getpid()) + "/root" + exe;
    for (std::string const& path : {dir_.path() + "/link/threat", magic}) {
        px_elimination_target_t t = target_of(exe, 1000);
        t.path = path;
        eliminate({t});
        EXPECT_EQ(0, running.end_signal(100)) << path;
    }
    px_elimination_target_t t = target_of(exe, 0);
    t.path = dir_.path() + "/link/threat";
    eliminate({t});
    EXPECT_EQ(SIGKILL, running.end_signal());
}

TEST_F(Eliminator, NothingToKillIsASilentSuccess)
{
    std::string const unused = dir_.write("unused", "x");
    auto const results = eliminate({target_of(unused), target_of(dir_.path() + "/missing/deeper")});
    for (auto const& ec : results)
        EXPECT_FALSE(ec) << ec.message();
    // (Debug lines of /proc entries that vanished during the walk may come.)
    for (int level : {NB_LOG_INFO, NB_LOG_WARNING, NB_LOG_ERROR})
        EXPECT_TRUE(capture_.log().texts(level).empty()) << level;
}

TEST_F(Eliminator, RequestsDuringABatchMakeTheNextOne)
{
    std::string const exe = copy_of_sleep();
    std::string const first = dir_.write("first", "x");
    std::vector<std::string> order;
    eliminator_.async_eliminate(target_of(first), [&](boost::system::error_code const&) {
        order.push_back("first");
    });
    // Asked while the first batch is on the worker.
    child_t later = child_t::exec(exe, {"1000"});
    ASSERT_TRUE(runs(later.pid(), exe));
    eliminator_.async_eliminate(target_of(exe), [&](boost::system::error_code const& ec) {
        order.push_back("second");
        EXPECT_FALSE(ec);
    });
    ASSERT_TRUE(px_run_until(io_, [&] { return order.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), order);
    EXPECT_EQ(SIGKILL, later.end_signal());
}

TEST_F(Eliminator, AProcessListThatCannotBeReadFailsTheBatch)
{
    std::string const file = dir_.write("threat", "x");
    boost::system::error_code const ec =
        px_eliminator_t::do_elimination({target_of(file)}, dir_.path() + "/no-proc");
    EXPECT_EQ(boost::system::error_code(ENOENT, boost::system::system_category()), ec) << ec.message();
    EXPECT_EQ(1u, capture_.log().texts(NB_LOG_ERROR).size());
}

TEST(EliminatorShutdown, DestroyedWithABatchWaitingCallsNothing)
{
    boost::asio::io_context io;
    bool called = false;
    {
        px_eliminator_t eliminator(io);
        px_elimination_target_t target;
        target.path = "/nonexistent/file";
        eliminator.async_eliminate(target, [&](boost::system::error_code const&) { called = true; });
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
}
