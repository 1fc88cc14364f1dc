// The stand-in configuration daemon (tools/morvad) drives the real daemon and
// prints the conversation.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/pellax_process.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "pellax_config.pb.h"

namespace {

std::string const morvad_tool = PX_BINARY_DIR "/tools/morvad";

// morvad run by a test in a scratch directory that is also its run_dir
// (unless `make_run_dir` makes another one in it and names it), its output in
// files there. A relative run_dir is named from that directory, where morvad
// (and so the daemon) then runs.
class morvad_run_t
{
public:
    explicit morvad_run_t(std::vector<std::string> const& extra = {}, std::string const& config_tail = "",
                          std::function<std::string(std::string const& dir)> const& make_run_dir = {})
    {
        dir = px_make_scratch_dir("px-morvad");
        ::chmod(dir.c_str(), 0755);
        run_dir = make_run_dir ? make_run_dir(dir) : dir;
        write_config(config_tail);
        std::vector<std::string> argv = {"morvad", "--config", dir + "/pellax.conf", "--revision", "5",
                                         "--socket", std::to_string(::getuid()), "--lorvik", "--kp", "/run/kelpra.sock"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Made before the fork: the child allocates nothing.
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(&a[0]);
        raw.push_back(nullptr);
        std::string const out_path = dir + "/out";
        std::string const err_path = dir + "/err";
        pid = ::fork();
        if (pid == 0) {
            if (run_dir.empty() || run_dir[0] != '/')
                if (::chdir(dir.c_str()) != 0)
                    ::_exit(127);
            int const out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int const err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execv(morvad_tool.c_str(), raw.data());
            ::_exit(127);
        }
    }
    ~morvad_run_t()
    {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        boost::filesystem::remove_all(dir);
    }

    void write_config(std::string const& tail) const
    {
        std::ofstream(dir + "/pellax.conf") << "actual_log { type: STDERR }\nrun_dir: \"" << run_dir << "\"\n" << tail;
    }

    std::string out() const { return read_file_or_empty(dir + "/out"); }
    std::vector<std::string> lines() const { return px_split_lines(out()); }
    bool has(std::string const& line) const
    {
        auto const all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Waits up to 10 s for a line that starts with `start`.
    bool wait_for(std::string const& start) const
    {
        for (int i = 0; i < 1000; ++i) {
            for (auto const& line : lines())
                if (line.rfind(start, 0) == 0)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string lorvik_line() const
    {
        return "morvad: <-- CREATE_LORVIK_SOCKET_RESPONSE client_socket: \"" + dir + "/.com.quelm.pellax/lorvik\"";
    }
    // The daemon's pid, from "morvad: started ... as pid N".
    pid_t daemon_pid() const
    {
        for (auto const& line : lines())
            if (line.rfind("morvad: started ", 0) == 0)
                return static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
        return -1;
    }
    // The exit status once it ended.
    int wait()
    {
        int st = 0;
        if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
            return -1;
        pid = -1;
        return WEXITSTATUS(st);
    }

    std::string dir;
    std::string run_dir;
    pid_t pid = -1;
};

}  // namespace

TEST(MorvadTool, ConversationAndForwardedTermination)
{
    if (::access(morvad_tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << morvad_tool << " is not built";
    morvad_run_t run;
    std::string const uid = std::to_string(::getuid());
    ASSERT_TRUE(run.wait_for(run.lorvik_line())) << run.out();
    // The daemon in a group of its own: a terminal's Ctrl-C reaches only
    // morvad.
    pid_t const daemon = run.daemon_pid();
    ASSERT_GT(daemon, 0) << run.out();
    EXPECT_EQ(daemon, ::getpgid(daemon));
    EXPECT_NE(::getpgid(run.pid), ::getpgid(daemon));
    // The statistics come every second but are printed only with --verbose.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(107, run.wait()) << run.out();

    auto const lines = run.lines();
    EXPECT_TRUE(run.has("morvad: <-- GET_CONFIG_REQUEST")) << run.out();
    EXPECT_TRUE(run.has("morvad: <-- MY_INFO_NOTIFICATION config_revision: 5 info { }")) << run.out();
    EXPECT_TRUE(run.has("morvad: <-- CREATE_SOCKET_RESPONSE client_socket: \"" + run.dir + "/.com.quelm.pellax/"
                        + uid + "\" uid: " + uid))
        << run.out();
    EXPECT_TRUE(run.has(run.lorvik_line())) << run.out();
    EXPECT_TRUE(run.has("morvad: forwarding TERM")) << run.out();
    EXPECT_EQ(std::string::npos, run.out().find("MY_STAT_NOTIFICATION")) << run.out();
    EXPECT_EQ("morvad: quelm-pellax exited with status 107", lines.back());
    auto const err = px_split_lines(read_file_or_empty(run.dir + "/err"));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ("Notice: Exit with status 107 (Process terminated by signal)", err.back());
    // The file names no log level: the daemon is sent Info, and none of its
    // Debug lines shows.
    EXPECT_TRUE(run.has("morvad: --> GET_CONFIG_RESPONSE config_revision: 5 config { log_level: LOG_LEVEL_INFO "
                        "actual_log { type: STDERR } run_dir: \"" + run.dir + "\" }"))
        << run.out();
    for (auto const& line : err)
        EXPECT_NE(0u, line.rfind("Debug: ", 0)) << line;
}

// SIGINT (Ctrl-C in morvad's terminal) ends the daemon with SIGTERM: status
// 107 and its sockets gone.
TEST(MorvadTool, InterruptEndsTheDaemonWithTermination)
{
    morvad_run_t run({"--verbose"});
    ASSERT_TRUE(run.wait_for(run.lorvik_line())) << run.out();
    ASSERT_TRUE(run.wait_for("morvad: <-- MY_STAT_NOTIFICATION")) << "printed with --verbose\n" << run.out();
    ::kill(run.pid, SIGINT);
    EXPECT_EQ(107, run.wait()) << run.out();
    EXPECT_TRUE(run.has("morvad: forwarding TERM")) << run.out();
    EXPECT_FALSE(boost::filesystem::exists(run.dir + "/.com.quelm.pellax/" + std::to_string(::getuid())));
    EXPECT_FALSE(boost::filesystem::exists(run.dir + "/.com.quelm.pellax/lorvik"));
}

// A socket the daemon could not make is said with run_dir and the daemon's
// reason. When none of the sockets asked for could be made (a run_dir of
// another user), morvad ends the daemon and ends with status 1; one socket
// made keeps the run going.
TEST(MorvadTool, RefusedSocketsAreSaidAndNoSocketAtAllEndsTheRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: run_dir is given to uid 1000";
    std::string const uid = std::to_string(::getuid());
    {
        morvad_run_t run({}, "", [](std::string const& dir) {
            std::string const run_dir = dir + "/user";
            if (::mkdir(run_dir.c_str(), 0755) != 0 || ::chown(run_dir.c_str(), 1000, 1000) != 0)
                throw std::runtime_error("cannot make " + run_dir);
            return run_dir;
        });
        EXPECT_EQ(1, run.wait()) << run.out();
        std::string const reason = "run_dir owned by uid 1000, not by the daemon's uid 0: Permission denied "
                                   "[qm.Error:24]: \"" + run.run_dir + "\"";
        EXPECT_TRUE(run.has("morvad: no client socket for uid " + uid + " in run_dir " + run.run_dir + ": " + reason))
            << run.out();
        EXPECT_TRUE(run.has("morvad: no lorvik socket in run_dir " + run.run_dir + ": " + reason)) << run.out();
        EXPECT_TRUE(run.has("morvad: no socket could be made; ending quelm-pellax")) << run.out();
        EXPECT_TRUE(run.has("morvad: quelm-pellax exited with status 107")) << run.out();
        EXPECT_FALSE(boost::filesystem::exists(run.run_dir + "/.com.quelm.pellax"));
    }
    {
        morvad_run_t run({"--socket", "4294967295"});
        ASSERT_TRUE(run.wait_for(run.lorvik_line())) << run.out();
        EXPECT_TRUE(run.has("morvad: no client socket for uid 4294967295 in run_dir " + run.dir
                            + ": Server: uid 4294967295: Invalid argument [qm.Error:60]"))
            << run.out();
        ::kill(run.pid, SIGTERM);
        EXPECT_EQ(107, run.wait()) << run.out();
        EXPECT_FALSE(run.has("morvad: no socket could be made; ending quelm-pellax")) << run.out();
    }
}

// A relative run_dir is taken from the working directory the daemon was
// started in, and one Warning names the directory it resolves to; a client
// reaches the socket made there.
TEST(MorvadTool, ARelativeRunDirIsTakenFromTheWorkingDirectoryAndSaid)
{
    morvad_run_t run({}, "", [](std::string const& dir) {
        if (::mkdir((dir + "/rel").c_str(), 0755) != 0)
            throw std::runtime_error("cannot make " + dir + "/rel");
        return std::string("rel");
    });
    std::string const uid = std::to_string(::getuid());
    std::string const socket = run.dir + "/rel/.com.quelm.pellax/" + uid;
    ASSERT_TRUE(run.wait_for("morvad: <-- CREATE_LORVIK_SOCKET_RESPONSE")) << run.out();
    EXPECT_TRUE(run.has("morvad: <-- CREATE_SOCKET_RESPONSE client_socket: \"rel/.com.quelm.pellax/" + uid
                        + "\" uid: " + uid))
        << run.out();
    auto const listed = run_program(PX_BINARY_DIR "/tools/pellax-client",
                                    {"pellax-client", "--socket", socket, "list", run.dir + "/rel"}, {});
    EXPECT_EQ(0, listed.status) << listed.out << listed.err;
    EXPECT_EQ(run.dir + "/rel/.com.quelm.pellax: directory\n", listed.out);

    // Said once: a configuration read again with the same run_dir says
    // nothing more.
    ::kill(run.pid, SIGHUP);
    auto const infos = [&] {
        auto const lines = run.lines();
        return std::count_if(lines.begin(), lines.end(), [](std::string const& line) {
            return line.rfind("morvad: <-- MY_INFO_NOTIFICATION", 0) == 0;
        });
    };
    for (int i = 0; i < 1000 && infos() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(2, infos()) << run.out();
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(107, run.wait()) << run.out();
    std::string const warning = "Warning: run_dir \"rel\" is not absolute: taken from the daemon's working "
                                "directory, it is \"" + run.dir + "/rel\"";
    auto const err = px_split_lines(read_file_or_empty(run.dir + "/err"));
    EXPECT_EQ(1, std::count(err.begin(), err.end(), warning)) << read_file_or_empty(run.dir + "/err");
}

// SIGHUP reads the configuration file again before the daemon asks for it;
// a file that no longer reads keeps the configuration.
TEST(MorvadTool, HangUpReadsTheConfigurationAgain)
{
    morvad_run_t run;
    ASSERT_TRUE(run.wait_for(run.lorvik_line())) << run.out();
    run.write_config("max_cache_size: 4096\n");
    ::kill(run.pid, SIGHUP);
    ASSERT_TRUE(run.wait_for("morvad: --> GET_CONFIG_RESPONSE config_revision: 5 config { log_level: LOG_LEVEL_INFO max_cache_size: 4096"))
        << run.out();
    EXPECT_TRUE(run.has("morvad: read " + run.dir + "/pellax.conf again")) << run.out();

    run.write_config("no_such_field: 1\n");
    ::kill(run.pid, SIGHUP);
    ASSERT_TRUE(run.wait_for("morvad: cannot read the configuration")) << run.out();
    auto const answers = [&] {
        std::vector<std::string> found;
        for (auto const& line : run.lines())
            if (line.rfind("morvad: --> GET_CONFIG_RESPONSE", 0) == 0)
                found.push_back(line);
        return found;
    };
    for (int i = 0; i < 1000 && answers().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(3u, answers().size()) << run.out();
    EXPECT_EQ(answers()[1], answers()[2]);
}

// A bad argument or table line to a stand-in tool: status 2 and a line that
// says what was wrong and what is accepted.
TEST(StandInTools, BadArgumentsSayWhatIsWrongAndWhatIsAccepted)
{
    scratch_dir_t dir{"px-stand-in-args"};
    std::string const tools = PX_BINARY_DIR "/tools/";
    std::string const socket = dir.path() + "/s.sock";
    struct case_t
    {
        char const* name;
        std::vector<std::string> argv;
        std::string expected;  // found in standard error
    };
    std::vector<case_t> const cases = {
        {"morvad token", {"morvad", "--token", "abc=app1"},
         "morvad: --token abc=app1: unknown application \"app1\"; accepted: a qm.Application name such as "
         "APP_PELLAX, or its number\n"},
        {"morvad number", {"morvad", "--revision", "x"},
         "morvad: the argument ('x') for option '--revision' is invalid; accepted:\n"},
        {"aurven virus type", {"aurven", "--socket", socket, "--table", dir.write("t1", "ab virus BOGUS Name\n")},
         "aurven: unknown value \"BOGUS\" of qm.VirusType; accepted: a value name such as "},
        {"aurven delay", {"aurven", "--socket", socket, "--table", dir.write("t2", "ab clean delay=soon\n")},
         "aurven: line 1: bad option delay=soon; accepted: delay=<milliseconds>\n"},
        {"kelpra delay rule", {"kelpra", "--socket", socket, "--rules", dir.write("r", "delay * soon\n")},
         "kelpra: line 1: bad delay \"soon\"; accepted: milliseconds\n"},
        {"kelpra number", {"kelpra", "--socket", socket, "--delay-ms", "x"},
         "kelpra: the argument ('x') for option '--delay-ms' is invalid; accepted:\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const r = run_program(tools + c.argv[0], c.argv, {});
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.expected)) << r.err;
    }
}

// The sample configuration the README names is one morvad reads, with the
// settings of a first run.
TEST(StandInTools, TheSampleConfigurationReads)
{
    qm::PellaxConfig config;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        read_file_or_empty(PX_SOURCE_DIR "/tools/morvad/example.conf"), &config));
    EXPECT_EQ(qm::LOG_LEVEL_INFO, config.log_level());
    EXPECT_EQ(qm::Log::STDERR, config.actual_log().type());
    EXPECT_EQ("/tmp/pellax-run", config.run_dir());
    EXPECT_EQ("/tmp/pellax-lib", config.var_lib_dir());
}

// What the stand-ins take is in their --help: the engine's cure marks and
// the paths it is handed to cure, the storage monitor's commands (also answered to "help" on its input).
TEST(StandInTools, HelpNamesTheCureMarksAndTheMonitorsCommands)
{
    std::string const tools = PX_BINARY_DIR "/tools/";
    auto const engine = run_program(tools + "kelpra", {"kelpra", "--help"}, {});
    EXPECT_EQ(0, engine.status) << engine.err;
    for (char const* mark : {"kelpra: cure fails", "kelpra: cure deletes, new path", "KP_CAN_NOT_BE_CURED (26)",
                             ".pellax-handed/HEX/NAME", "the file itself", "--swap-on-cure"})
        EXPECT_NE(std::string::npos, engine.out.find(mark)) << engine.out;
    // Every cure mark the manual page lists, each at the start of its line.
    int marks = 0;
    for (auto const& line : px_split_lines(read_file_or_empty(PX_SOURCE_DIR "/man/quelm-pellax.1"))) {
        if (line.rfind(".B kelpra: cure", 0) != 0)
            continue;
        ++marks;
        std::string const mark = "\n  " + line.substr(3);
        EXPECT_TRUE(engine.out.find(mark + "  ") != std::string::npos
                    || engine.out.find(mark + "\n") != std::string::npos)
            << line.substr(3);
    }
    EXPECT_LT(0, marks) << "the manual page lists the marks";
    auto const monitor = run_program(tools + "lorvik", {"lorvik", "--help"}, {});
    EXPECT_EQ(0, monitor.status) << monitor.err;
    for (char const* command : {"\n  threat-notification HISTORY_ID", "\n  mode threat-op|quarantine-op|sync MODE",
                                "\n  help "})
        EXPECT_NE(std::string::npos, monitor.out.find(command)) << monitor.out;
}
