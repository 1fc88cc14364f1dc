/*
 * Checks the walk over process directories, which hands executables, mapped files and errors to a
 * delegate, and the collection built on it, which filters by user and logs errors as warnings. A
 * live child running a private copy of sleep serves the user filter. Prepared directories in a
 * scratch tree serve the parsing and error cases, where the exact content must be known. The
 * recorder keeps what the walk reports so that the tests can compare it afterwards.
 */
#include "tasks/px_proc_traverse.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "tasks/px_scan_log.h"

namespace fs = boost::filesystem;
using ::testing::ElementsAre;

namespace {

// Appends and never clears, so one recorder used for several calls accumulates their results in
// call order.
struct recorder_t : px_proc_traverse_t::delegate_t
{
    void on_executable(int pid, fs::path const& p) override { exes.emplace_back(pid, p.string()); }
    void on_mapped_file(int pid, fs::path const& p) override { maps.emplace_back(pid, p.string()); }
    void on_error(std::exception const& e) override { errors.push_back(e.what()); }

    std::vector<std::pair<int, std::string>> exes, maps;
    std::vector<std::string> errors;
};

// A child running a copy of sleep, as `uid` when the test runs as root.
class sleeper_t
{
public:
    sleeper_t(std::string const& exe, uid_t uid)
    {
        pid = ::fork();
        if (pid == 0) {
            // The group is changed first, because after setuid has given up root the setgid call
            // would be refused. Failures leave through _exit, which skips the exit handlers and
            // stdio buffers inherited from the test process.
            if (::getuid() == 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(1);
            ::execl(exe.c_str(), exe.c_str(), "1000", static_cast<char*>(nullptr));
            ::_exit(1);
        }
    }
    // Sleep would run for 1000 seconds, so it is killed, and then waited for so that no zombie
    // stays in /proc.
    ~sleeper_t()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Waits until the exec has happened.
    bool started(std::string const& exe) const
    {
        // Up to 1000 tries 10 ms apart, about ten seconds. Before the exec the link still names
        // the test program, and a failed read gives an empty path, so neither ends the wait early.
        for (int i = 0; i < 1000; ++i) {
            boost::system::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe)
                return true;
            ::usleep(10000);
        }
        return false;
    }

    pid_t pid = -1;
};

class ProcTraverse : public ::testing::Test
{
protected:
    // The child may run under another uid, so the directory and the copy both get mode 0755 to let
    // it reach and execute the file.
    ProcTraverse() : dir("px-proc")
    {
        ::chmod(dir.path().c_str(), 0755);
        // The kernel reports an executable by its resolved path. Were the scratch directory
        // reached through a symlink, an unresolved base would never equal it.
        base = fs::canonical(dir.path()).string();
        copy = base + "/sleeper";
        fs::copy_file("/bin/sleep", copy);
        ::chmod(copy.c_str(), 0755);
        fs::create_symlink(copy, base + "/via-link");
    }

    // The child's uid: a spare one when root, else our own.
    static uid_t child_uid() { return ::getuid() == 0 ? 54321 : ::getuid(); }

    scratch_dir_t dir;
    std::string base, copy;
};

TEST_F(ProcTraverse, CollectionHoldsOnlyTheProcessesOfTheTaskUser)
{
    registry_fixture_t f;
    px_scan_log_t log(*f.inventory, 3);
    sleeper_t child(copy, child_uid());
    ASSERT_TRUE(child.started(copy));

    // What the child maps besides its executable: its C library, once the
    // loader has mapped it.
    std::string lib;
    // The exec alone is not enough, since the loader maps the library a little later; hence the
    // polling, with a fresh recorder each round.
    for (int i = 0; i < 1000 && lib.empty(); ++i) {
        recorder_t r;
        px_proc_traverse_t(r).process_maps(child.pid, "/proc/" + std::to_string(child.pid));
        for (auto const& m : r.maps)
            if (m.second.find("libc.so") != std::string::npos)
                lib = m.second;
        ::usleep(10000);
    }
    ASSERT_FALSE(lib.empty());

    auto const own = px_collect_process_paths(log, child_uid());
    EXPECT_TRUE(own.count(copy));
    EXPECT_TRUE(own.count(lib));
    // The copy is run by this child alone, so it must be missing for a different uid, whereas the
    // library may be mapped by that user's own processes.
    auto const others = px_collect_process_paths(log, child_uid() + 1);
    EXPECT_FALSE(others.count(copy));
    if (::getuid() == 0) { // the spare uid runs nothing else
        EXPECT_FALSE(others.count(lib));
    }
    // With boost::none no user is filtered out.
    auto const all = px_collect_process_paths(log, boost::none);
    EXPECT_TRUE(all.count(copy));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

// A prepared process directory stands in for /proc/<pid>.
TEST_F(ProcTraverse, MapsLinesGiveOnlyPathsStartingWithSlash)
{
    fs::create_directories(base + "/proc/42");
    // Entries with no path or a bracketed name give nothing. Blanks inside a path and the deleted
    // suffix are kept, a carriage return at the end is cut, and upper-case hex digits are
    // accepted.
    dir.write("proc/42/maps",
              "00400000-0040b000 r-xp 00000000 08:01 123    /bin/cat\n"
              "7f00-7f01 rw-p 00000000 00:00 0 \n"
              "7f01-7f02 rw-p 00000000 00:00 0\n"
              "7f02-7f03 rw-p 00000000 00:00 0                  [heap]\n"
              "7F03-7F04 r--s 0000A000 Fd:0a 9abc  /with blank/lib.so (deleted)\n"
              "7f04-7f05 r--p 00000000 08:01 77 /crlf/file\r\n"
              "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]\n"
              "7f05-7f06 r--p 00000000 08:01 78 /last/line\n");
    recorder_t r;
    px_proc_traverse_t walk(r);
    walk.process_maps(42, base + "/proc/42");
    EXPECT_THAT(r.maps, ElementsAre(std::make_pair(42, std::string("/bin/cat")),
                                    std::make_pair(42, std::string("/with blank/lib.so (deleted)")),
                                    std::make_pair(42, std::string("/crlf/file")),
                                    std::make_pair(42, std::string("/last/line"))));
    EXPECT_TRUE(r.errors.empty());

    // No directory was made for 43, so the open fails; the failure goes to on_error instead of
    // being thrown.
    walk.process_maps(43, base + "/proc/43");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind("open", 0), 0u) << r.errors[0];
}

TEST_F(ProcTraverse, KernelThreadsGiveNothingAndNonPidNamesArePassedOver)
{
    fs::create_directories(base + "/proc/2");
    dir.write("proc/2/cmdline", "");
    dir.write("proc/2/maps", "");
    fs::create_directories(base + "/proc/3");      // gone: no cmdline
    // These two hold no files either, so taking them for processes would push the error count
    // above two.
    fs::create_directories(base + "/proc/self");
    fs::create_directories(base + "/proc/12ab");
    recorder_t r;
    // The third argument replaces /proc as the directory to walk.
    px_proc_traverse_t(r, boost::none, base + "/proc").run();
    EXPECT_TRUE(r.exes.empty());
    EXPECT_TRUE(r.maps.empty());
    // Process 3: its executable and its maps.
    EXPECT_EQ(r.errors.size(), 2u);
}

TEST_F(ProcTraverse, CollectionLogsUnreadableEntriesAsWarnings)
{
    registry_fixture_t f;
    px_scan_log_t log(*f.inventory, 3);
    fs::create_directories(base + "/proc/3");
    scoped_log_capture_t capture;
    px_collect_process_paths(log, boost::none, base + "/proc");
    auto const warnings = capture.log().texts(NB_LOG_WARNING);
    // One warning each for the executable and the maps of process 3. The number in the prefix
    // below comes from the log's constructor, not from that directory.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("Scan #3: Proc traverse: ", 0), 0u) << warnings[0];
}

} // namespace
