// The stand-in client (tools/pellax-client) against the real daemon and the
// stand-in engine: what it prints and the exit status it ends with.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/local_listener.h"
#include "common/scratch_dir.h"

namespace {

std::string const client = PX_BINARY_DIR "/tools/pellax-client";

bool has_line(child_result_t const& r, std::string const& line)
{
    auto const lines = px_split_lines(r.out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The closing line of a scan, on standard error, up to its time.
bool has_summary(child_result_t const& r, std::string const& counts)
{
    return r.err.find("scanned: " + counts + ", ") != std::string::npos;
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
    EXPECT_EQ(0u, clean.err.rfind("scanned: 2 files, 0 threats, 0 errors, ", 0)) << clean.err;
    EXPECT_EQ(1u, px_split_lines(clean.err).size()) << clean.err;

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
    EXPECT_TRUE(has_summary(none, "0 files, 0 threats, 1 error")) << none.err;
    EXPECT_FALSE(daemon.has_line("Info: Scan #2: Included: \"" + missing + "\"")) << daemon.stderr_text();
}

// What is neither a regular file nor a directory (a FIFO, a device) is not
// scanned: named on the command line it gets its line and counts among the
// errors, with either walk, rather than pass as a scan of nothing.
TEST_F(PellaxClient, APathThatIsNoFileOrDirectoryIsSaidOnItsLine)
{
    start_engine();
    std::string const fifo = tree.path() + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    std::string const there = tree.write("there.txt", "plain");
    for (std::string const& odd : {fifo, std::string("/dev/null")}) {
        for (bool const symlinks : {false, true}) {
            std::vector<std::string> command = {"scan", odd, there};
            if (symlinks)
                command.insert(command.begin() + 1, "--symlinks");
            auto const r = scan(command);
            EXPECT_EQ(2, r.status) << odd << " " << symlinks << r.out << r.err;
            EXPECT_TRUE(has_line(r, odd + ": Not a regular file")) << r.out;
            EXPECT_TRUE(has_line(r, there + ": clean")) << r.out;
            EXPECT_TRUE(has_summary(r, "1 file, 0 threats, 1 error")) << r.err;
        }
    }
}

// A task id that is not there is said in words, not by its error code.
TEST_F(PellaxClient, InterruptingATaskThatIsNotThereSaysSo)
{
    auto const r = run_program(client, args({"interrupt", "9999"}), {});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_EQ("task 9999: no such task: it has ended, or it never was (pellax-client watch shows the tasks "
              "that run)\n",
              r.out);
}

// Symbolic links named on the command line are followed, as find -H does:
// the scan covers what they point at, and a link that cannot be resolved is
// an error line.
TEST_F(PellaxClient, LinksNamedOnTheCommandLineAreFollowed)
{
    start_engine();
    std::string const target = mkdir("target");
    std::string const bad = tree.write("target/sample.com", kelpra_process_t::test_string());
    std::string const good = tree.write("target/good.txt", "plain");
    ASSERT_EQ(0, ::symlink("target", (tree.path() + "/to-dir").c_str()));
    ASSERT_EQ(0, ::symlink("target/sample.com", (tree.path() + "/to-file").c_str()));
    ASSERT_EQ(0, ::symlink("target/good.txt", (tree.path() + "/to-clean").c_str()));
    ASSERT_EQ(0, ::symlink("nowhere", (tree.path() + "/dangling").c_str()));
    struct case_t
    {
        char const* name;
        std::string arg;
        int status;
        std::vector<std::string> lines;
    };
    std::vector<case_t> const cases = {
        {"link to a directory", "to-dir", 1, {good + ": clean", bad + ": EICAR-Test-File FOUND"}},
        {"the same with a trailing slash", "to-dir/", 1, {good + ": clean", bad + ": EICAR-Test-File FOUND"}},
        {"link to a file", "to-file", 1, {bad + ": EICAR-Test-File FOUND"}},
        {"link to a clean file", "to-clean", 0, {good + ": clean"}},
        {"link to nowhere", "dangling", 2, {tree.path() + "/dangling: No such file or directory"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const r = c.status == 2 ? run_program(client, args({"scan", c.arg}), {}, tree.path())
                                     : scan({"scan", c.arg}, tree.path());
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        auto lines = px_split_lines(r.out);
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(c.lines, lines) << r.out;
    }
    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Included: \"" + target + "\"")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Info: Scan #3: Included: \"" + bad + "\"")) << daemon.stderr_text();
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

    // Relative ones are taken from the current directory.
    auto const relative = scan({"scan", "--exclude", "skip", "--exclude", "other.com", "."}, tree.path());
    EXPECT_EQ(0, relative.status) << relative.out << relative.err;
    EXPECT_EQ(kept + ": clean\n", relative.out);
    EXPECT_TRUE(daemon.has_line("Info: Scan #2: Excluded: \"" + tree.path() + "/skip\", \"" + tree.path()
                                + "/other.com\""))
        << daemon.stderr_text();
}

// --infected leaves out the clean files; the closing line counts them.
TEST_F(PellaxClient, InfectedPrintsOnlyThreatsAndErrors)
{
    start_engine();
    tree.write("a.txt", "plain");
    std::string const bad = tree.write("sample.com", kelpra_process_t::test_string());
    std::string const missing = tree.path() + "/missing";
    for (auto const& where : {std::vector<std::string>{"--infected", "scan"}, std::vector<std::string>{"scan", "-i"}}) {
        std::vector<std::string> command = where;
        command.insert(command.end(), {tree.path(), missing});
        auto const r = scan(command);
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_EQ(missing + ": No such file or directory\n" + bad + ": EICAR-Test-File FOUND\n", r.out);
        EXPECT_TRUE(has_summary(r, "2 files, 1 threat, 1 error")) << r.err;
    }
}

// A task that cannot reach its engine says why in words.
TEST_F(PellaxClient, AnEngineThatCannotBeReachedIsSaidInWords)
{
    tree.write("a.txt", "plain");
    struct case_t
    {
        char const* name;
        qm::ErrorCode answer;
        std::string engine_socket;
        std::string expected;
    };
    case_t const cases[] = {
        {"no engine named", qm::EC_NO_KELPRA, "",
         "ended: Kelpra is not available (the configuration daemon names no engine socket)"},
        {"nothing listens", qm::EC_OK, tree.path() + "/no-engine.sock",
         "ended: Unexpected error (the scanning engine cannot be connected to: No such file or directory)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        child_result_t r;
        std::thread tool([&] { r = run_program(client, args({"scan", tree.path()}), {}); });
        bool const answered = answer_kp(c.engine_socket, c.answer);
        tool.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.expected)) << r.err;
    }
}

// Ctrl-C ends a scan before its task: the interruption is an error, and the
// closing line still counts what came.
TEST_F(PellaxClient, ASignalMidScanEndsItWithItsSummary)
{
    kelpra_options_t options;
    options.rules = "delay */slow.txt 60000\n";
    start_engine(options);
    tree.write("slow.txt", "plain");
    program_run_t tool(client, args({"scan", tree.path()}), {});
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_EQ(1u, engine->wait_journal(1).size()) << engine->log();
    ASSERT_EQ(0, ::kill(tool.pid(), SIGINT));
    auto const r = tool.wait();
    EXPECT_EQ(2, r.status) << r.out << r.err;
    auto const lines = px_split_lines(r.err);
    ASSERT_EQ(2u, lines.size()) << r.err;
    EXPECT_EQ("pellax-client: interrupted by SIGINT before the end", lines[0]);
    EXPECT_EQ(0u, lines[1].rfind("scanned: 0 files, 0 threats, 1 error, ", 0)) << r.err;
}

// The engine lost during a scan ends the task with a lost link, which the
// client names as such, not as an engine it could not reach. An engine that
// ends with the daemon's requests unread on its side (here: stopped before
// it could accept the link) shows the daemon a reset rather than an end of
// stream: the same lost link.
TEST_F(PellaxClient, AnEngineLostMidScanIsSaidInWords)
{
    auto daemon_line_starting = [&](std::string const& prefix) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!daemon.has_line_starting(prefix)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    tree.write("slow.txt", "plain");
    // The stopped engine first: the daemon's line of its engine link is then its first.
    for (bool const stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "engine stopped before it accepts" : "engine holding the request");
        kelpra_options_t options;
        options.rules = "delay */slow.txt 60000\n";
        start_engine(options);
        if (stopped) {
            ASSERT_EQ(0, ::kill(engine->pid(), SIGSTOP));
        }
        program_run_t tool(client, args({"scan", tree.path()}), {});
        ASSERT_TRUE(answer_kp(engine->socket_path()));
        if (stopped) {
            ASSERT_TRUE(daemon_line_starting("Debug: Kelpra 0x")) << daemon.stderr_text();
        } else {
            ASSERT_EQ(1u, engine->wait_journal(1).size()) << engine->log();
        }
        ASSERT_EQ(0, ::kill(engine->pid(), SIGKILL));
        auto const r = tool.wait();
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("ended: Link disconnected (the daemon lost its connection to the scanning engine "
                             "during the scan"))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("does not listen")) << r.err;
        EXPECT_TRUE(has_summary(r, "0 files, 0 threats, 1 error")) << r.err;
        engine.reset();
    }
}

// The socket comes from PELLAX_SOCKET when --socket is not given.
TEST_F(PellaxClient, TheSocketComesFromTheEnvironment)
{
    std::string const dir = mkdir("listed");
    auto const listed = run_program(client, {"pellax-client", "list", dir}, {"PELLAX_SOCKET=" + socket_path});
    EXPECT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ("", listed.out);

    auto const given = run_program(client, {"pellax-client", "--socket", "/nonexistent/socket", "list", dir},
                                   {"PELLAX_SOCKET=" + socket_path});
    EXPECT_EQ(2, given.status) << given.err;
    EXPECT_NE(std::string::npos, given.err.find("cannot reach /nonexistent/socket")) << given.err;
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
        {"quarantine option", {"quarantine", "--lst"}, "quarantine: unknown option --lst"},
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

    // Neither a socket nor a daemon is needed for these.
    auto const version = run_program(client, {"pellax-client", "--version"}, {});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(0u, version.out.rfind("pellax-client 1.", 0)) << version.out;
    auto const scan_help = run_program(client, {"pellax-client", "scan", "--help"}, {});
    EXPECT_EQ(0, scan_help.status) << scan_help.err;
    EXPECT_NE(std::string::npos, scan_help.out.find("\n  scan [--exclude MASK]")) << scan_help.out;
    EXPECT_EQ(std::string::npos, scan_help.out.find("\n  watch")) << scan_help.out;
    EXPECT_NE(std::string::npos, scan_help.out.find("Exit status:")) << scan_help.out;
    // What flow --set selects, and where option sets come from.
    auto const flow_help = run_program(client, {"pellax-client", "flow", "--help"}, {});
    EXPECT_EQ(0, flow_help.status) << flow_help.err;
    EXPECT_NE(std::string::npos, flow_help.out.find("Option sets come from the file monitor")) << flow_help.out;
    EXPECT_NE(std::string::npos, flow_help.out.find("every N selects the daemon's built-in set")) << flow_help.out;

    auto const no_socket = run_program(client, {"pellax-client", "disks"}, {});
    EXPECT_EQ(2, no_socket.status);
    EXPECT_NE(std::string::npos, no_socket.err.find("--socket PATH is required (or PELLAX_SOCKET")) << no_socket.err;
}

// A socket that takes the connection but never answers: the first request
// gets 10 s, then the run ends as an error, whatever the command waits for.
TEST(PellaxClientSocket, ASocketThatDoesNotAnswerIsAnError)
{
    local_listener_t silent("pellax-client-silent", "s");
    auto const r = run_program(client, {"pellax-client", "--socket", silent.path(), "watch"}, {});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("pellax-client: no answer from " + silent.path() + " within 10 s: is it a client socket"))
        << r.err;
}

}  // namespace
