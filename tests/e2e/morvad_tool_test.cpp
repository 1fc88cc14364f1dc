// The stand-in configuration daemon (tools/morvad) drives the real daemon and
// prints the conversation.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/pellax_process.h"
#include "common/scratch_dir.h"

TEST(MorvadTool, ConversationAndForwardedTermination)
{
    std::string const tool = PX_BINARY_DIR "/tools/morvad";
    if (::access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << tool << " is not built";
    char tmpl[] = "/tmp/px-morvad-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    std::string const dir = tmpl;
    std::ofstream(dir + "/pellax.conf") << "actual_log { type: STDERR }\nrun_dir: \"" << dir << "\"\n";
    std::string const uid = std::to_string(::getuid());

    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int const out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int const err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl(tool.c_str(), "morvad", "--config", (dir + "/pellax.conf").c_str(), "--revision", "5",
                "--socket", uid.c_str(), "--lorvik", "--kp", "/run/kelpra.sock",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto const out = [&] { return px_read_file(dir + "/out"); };
    std::string const lorvik = "morvad: <-- CREATE_LORVIK_SOCKET_RESPONSE client_socket: \"" + dir
                               + "/.com.quelm.pellax/lorvik\"";
    for (int i = 0; i < 1000 && out().find(lorvik) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGTERM);
    int st = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(107, WEXITSTATUS(st)) << out();

    auto const lines = px_split_lines(out());
    auto has = [&](std::string const& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("morvad: <-- GET_CONFIG_REQUEST")) << out();
    EXPECT_TRUE(has("morvad: <-- MY_INFO_NOTIFICATION config_revision: 5 info { }")) << out();
    EXPECT_TRUE(has("morvad: <-- CREATE_SOCKET_RESPONSE client_socket: \"" + dir + "/.com.quelm.pellax/"
                    + uid + "\" uid: " + uid))
        << out();
    EXPECT_TRUE(has(lorvik)) << out();
    EXPECT_TRUE(has("morvad: forwarding TERM")) << out();
    EXPECT_EQ("morvad: quelm-pellax exited with status 107", lines.back());
    auto const err = px_split_lines(px_read_file(dir + "/err"));
    ASSERT_FALSE(err.empty());
    EXPECT_EQ("Notice: Exit with status 107 (Process terminated by signal)", err.back());
    boost::filesystem::remove_all(dir);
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
