// The stand-in client (tools/pellax-client) against the real daemon and the
// stand-in engine: what it prints and the exit status it ends with.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/scratch_dir.h"

namespace {

std::string const client = PX_BINARY_DIR "/tools/pellax-client";

bool has_line(child_result_t const& r, std::string const& line)
{
    auto const lines = px_split_lines(r.out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class PellaxClient : public daemon_fixture_t
{
protected:
    void SetUp() override
    {
        ::chmod(tree.path().c_str(), 0755);
        start_serving(client_config());
    }

    void start_engine(kelpra_options_t options = {}) { engine = std::make_unique<kelpra_process_t>(options); }

    std::vector<std::string> args(std::vector<std::string> const& command) const
    {
        std::vector<std::string> all = {"pellax-client", "--socket", socket_path};
        all.insert(all.end(), command.begin(), command.end());
        return all;
    }

    // Runs the client to its end in `cwd`; the scan task it starts looks the
    // engine up once.
    child_result_t scan(std::vector<std::string> const& command, std::string const& cwd = {})
    {
        child_result_t result;
        std::thread tool([&] { result = run_program(client, args(command), {}, cwd); });
        bool const answered = answer_kp(engine->socket_path());
        tool.join();
        EXPECT_TRUE(answered);
        return result;
    }

    std::string mkdir(std::string const& name)
    {
        std::string const path = tree.path() + "/" + name;
        boost::filesystem::create_directories(path);
        return path;
    }

    scratch_dir_t tree{"pellax-client"};
    std::unique_ptr<kelpra_process_t> engine;
};

// The exit status says what the scan found; every file gets one line;
// relative paths are taken from the current directory.
TEST_F(PellaxClient, ScanWaitsForItsTaskAndItsStatusSaysWhatWasFound)
{
    start_engine();
    mkdir("clean");
    mkdir("bad");
    std::string const a = tree.write("clean/a.txt", "plain");
    std::string const b = tree.write("clean/b.txt", "text");
    std::string const good = tree.write("bad/good.txt", "plain");
    std::string const bad = tree.write("bad/sample.com", kelpra_process_t::test_string());

    auto const clean = scan({"scan", "clean"}, tree.path());
    EXPECT_EQ(0, clean.status) << clean.out << clean.err;
    EXPECT_EQ((std::vector<std::string>{a + ": clean", b + ": clean"}),
              [&] { auto l = px_split_lines(clean.out); std::sort(l.begin(), l.end()); return l; }())
        << clean.out;
    EXPECT_EQ("", clean.err);

    auto const found = scan({"scan", "./bad/../bad/"}, tree.path());
    EXPECT_EQ(1, found.status) << found.out << found.err;
    EXPECT_TRUE(has_line(found, bad + ": EICAR-Test-File FOUND")) << found.out;
    EXPECT_TRUE(has_line(found, good + ": clean")) << found.out;
    EXPECT_TRUE(daemon.has_line("Info: Scan #2: Included: \"" + tree.path() + "/bad\"")) << daemon.stderr_text();
}

// The daemon's walk passes over a missing path in silence: the client says
// it, and scans the rest.
TEST_F(PellaxClient, AMissingPathIsAnErrorWithItsLine)
{
    start_engine();
    std::string const missing = tree.path() + "/missing";
    std::string const there = tree.write("there.txt", "plain");
    auto const some = scan({"scan", missing, there});
    EXPECT_EQ(2, some.status) << some.out << some.err;
    EXPECT_EQ(missing + ": No such file or directory\n" + there + ": clean\n", some.out);

    auto const none = run_program(client, args({"scan", missing}), {});
    EXPECT_EQ(2, none.status) << none.out << none.err;
    EXPECT_EQ(missing + ": No such file or directory\n", none.out);
    EXPECT_FALSE(daemon.has_line("Info: Scan #2: Included: \"" + missing + "\"")) << daemon.stderr_text();
}

// --exclude takes paths and patterns, each as one exclusion of the request.
TEST_F(PellaxClient, ExcludedPathsAndPatternsAreLeftOut)
{
    start_engine();
    mkdir("skip");
    std::string const kept = tree.write("kept.txt", "plain");
    tree.write("skip/sample.com", kelpra_process_t::test_string());
    tree.write("other.com", kelpra_process_t::test_string());
    auto const r = scan({"scan", "--exclude", tree.path() + "/skip", "--exclude", "*.com", tree.path()});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(kept + ": clean\n", r.out);
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Excluded: \"" + tree.path() + "/skip\", \"*.com\""))
        << daemon.stderr_text();
}

// watch prints every task's information until SIGINT, and its status says
// what it saw.
TEST_F(PellaxClient, WatchRunsUntilInterrupted)
{
    start_engine();
    std::string const bad = tree.write("sample.com", kelpra_process_t::test_string());
    program_run_t watch(client, args({"watch"}), {});
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- SUBSCRIBE_TO_SCAN_INFO")) << daemon.stderr_text();
    auto const found = scan({"scan", tree.path()});
    EXPECT_EQ(1, found.status) << found.out << found.err;
    // Still watching after the task's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(0, ::kill(watch.pid(), SIGINT));
    auto const watched = watch.wait();
    EXPECT_EQ(1, watched.status) << watched.out << watched.err;
    EXPECT_TRUE(has_line(watched, bad + ": EICAR-Test-File FOUND")) << watched.out;
    EXPECT_TRUE(has_line(watched, "task 1: FINISHED, Success")) << watched.out;
}

TEST_F(PellaxClient, InterruptEndsAnotherClientsScan)
{
    kelpra_options_t options;
    options.rules = "delay * 60000\n";
    start_engine(options);
    tree.write("slow.txt", "plain");
    program_run_t scanning(client, args({"scan", tree.path()}), {});
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    engine->wait_journal(1);

    auto const interrupted = run_program(client, args({"interrupt", "1"}), {});
    EXPECT_EQ(0, interrupted.status) << interrupted.out << interrupted.err;
    EXPECT_EQ("task 1: interrupted\n", interrupted.out);
    auto const scanned = scanning.wait();
    EXPECT_EQ(2, scanned.status) << scanned.out << scanned.err;
    EXPECT_NE(std::string::npos, scanned.err.find("pellax-client: task 1 ended: Interrupted by user"))
        << scanned.err;

    auto const unknown = run_program(client, args({"interrupt", "99"}), {});
    EXPECT_EQ(2, unknown.status) << unknown.out << unknown.err;
    EXPECT_EQ(0u, unknown.out.rfind("task 99: Record not found", 0)) << unknown.out;
}

// A run that outlives --timeout ends with status 2; the daemon then
// interrupts the task of the link that went away.
TEST_F(PellaxClient, TimeOutEndsTheRunAsAnError)
{
    kelpra_options_t options;
    options.rules = "delay * 60000\n";
    start_engine(options);
    tree.write("slow.txt", "plain");
    auto const r = scan({"--timeout", "1", "scan", tree.path()});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("pellax-client: no end within 1 s")) << r.err;
}

TEST_F(PellaxClient, ListPrintsOneLinePerEntryOrTheError)
{
    std::string const dir = mkdir("listed");
    mkdir("listed/sub");
    tree.write("listed/file", "x");
    ::symlink("sub", (dir + "/to-sub").c_str());
    auto const listed = run_program(client, args({"list", "listed"}), {}, tree.path());
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ(dir + "/file: file\n" + dir + "/sub: directory\n" + dir + "/to-sub: link to directory\n", listed.out);

    auto const missing = run_program(client, args({"list", tree.path() + "/missing"}), {});
    EXPECT_EQ(2, missing.status) << missing.err;
    EXPECT_EQ(0u, missing.out.rfind(tree.path() + "/missing: No such file or directory", 0)) << missing.out;
}

TEST_F(PellaxClient, SendFillsInASerial)
{
    auto const r = run_program(client, args({"send", "tag: LIST_DIR_REQUEST path: \"/\""}), {});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.rfind("tag: LIST_DIR_RESPONSE serial: 1 direntry {", 0)) << r.out;
    EXPECT_TRUE(daemon.running());
}

// Bad command lines end with status 2 before anything is sent; --help
// lists the exit statuses.
TEST(PellaxClientUsage, BadArgumentsAreErrorsAndHelpNamesTheStatuses)
{
    struct case_t
    {
        char const* name;
        std::vector<std::string> argv;
        std::string expected;  // in standard error
    };
    std::vector<case_t> const cases = {
        {"time-out not a number", {"--timeout", "abc", "scan", "/"}, "--timeout takes a whole number from 1"},
        {"time-out negative", {"--timeout", "-5", "scan", "/"}, "--timeout takes a whole number from 1"},
        {"time-out zero", {"--timeout", "0", "scan", "/"}, "--timeout takes a whole number from 1"},
        {"quiet time zero", {"--quiet-ms", "0", "send", "tag: ENUMERATE_DISKS_REQUEST"}, "--quiet-ms takes"},
        {"quiet time with a tail", {"--quiet-ms", "5x", "send", "tag: ENUMERATE_DISKS_REQUEST"}, "--quiet-ms takes"},
        {"scan of nothing", {"scan"}, "scan wants a path, --processes or --boot"},
        {"exclude without a mask", {"scan", "/", "--exclude"}, "scan: --exclude wants a value"},
        {"task id", {"interrupt", "one"}, "interrupt takes a whole number"},
        {"list of two", {"list", "/a", "/b"}, "list takes one directory"},
        {"unknown command", {"rescan"}, "unknown command rescan"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"pellax-client", "--socket", "/nonexistent/socket"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        auto const r = run_program(client, argv, {});
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.expected)) << r.err;
    }

    auto const unreachable = run_program(client, {"pellax-client", "--socket", "/nonexistent/socket", "disks"}, {});
    EXPECT_EQ(2, unreachable.status);
    EXPECT_NE(std::string::npos, unreachable.err.find("cannot reach /nonexistent/socket")) << unreachable.err;

    auto const help = run_program(client, {"pellax-client", "--help"}, {});
    EXPECT_EQ(0, help.status);
    for (char const* line : {"  0  nothing found", "  1  a threat found, or a flow event denied", "  2  errors"})
        EXPECT_NE(std::string::npos, help.out.find(line)) << help.out;
}

}  // namespace
