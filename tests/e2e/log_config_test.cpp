// Log sinks chosen by the configuration, seen from outside the daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "common/monitor_peer.h"
#include "common/pellax_process.h"

using Out = qm::Pellax2MorvadMessage;

namespace {

qm::PellaxConfig file_config(std::string const& path, qm::LogLevel level)
{
    qm::PellaxConfig config;
    config.set_log_level(level);
    config.mutable_actual_log()->set_type(qm::Log::FILE);
    config.mutable_actual_log()->set_path(path);
    return config;
}

// Reads what a pipe holds without blocking.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Waits until the file holds the text.
bool wait_in_file(std::string const& path, std::string const& text, int timeout_ms = 10000)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (read_file_or_empty(path).find(text) != std::string::npos)
            return true;
        ::usleep(10000);
    }
    return false;
}

// "YYYY-Mon-DD HH:MM:SS [pid] " followed by `rest`.
testing::AssertionResult stamped(std::string const& line, pid_t pid, std::string const& rest)
{
    static char const* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string const form = "dddd-MMM-dd dd:dd:dd ";
    bool ok = line.size() > form.size();
    for (std::size_t i = 0; ok && i < form.size(); ++i) {
        if (form[i] == 'd')
            ok = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        else if (form[i] != 'M')
            ok = line[i] == form[i];
    }
    ok = ok && std::find(std::begin(months), std::end(months), line.substr(5, 3)) != std::end(months);
    ok = ok && line.substr(form.size()) == "[" + std::to_string(pid) + "] " + rest;
    if (ok)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "line \"" << line << "\" is not a stamped \"" << rest << "\"";
}

std::string const usr1_line = "Notice: SIGUSR1 received, info will be printed";

} // namespace

TEST(LogConfig, FileSinkAppendsTimestampedLinesAndGetsTheHeldStartLine)
{
    pellax_process_t daemon;
    std::string const path = daemon.dir() + "/pellax.log";
    {
        std::ofstream old(path);
        old << "earlier line\n";
    }
    ASSERT_TRUE(daemon.configure(file_config(path, qm::LOG_LEVEL_NOTICE)));
    daemon.signal(SIGUSR1);
    EXPECT_TRUE(wait_in_file(path, usr1_line));
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());

    auto const lines = px_split_lines(read_file_or_empty(path));
    ASSERT_GE(lines.size(), 4u) << read_file_or_empty(path);
    EXPECT_EQ("earlier line", lines[0]);
    EXPECT_TRUE(stamped(lines[1], daemon.pid(), "Notice: Pellax " PX_VERSION_TEXT));
    EXPECT_TRUE(stamped(lines.back(), daemon.pid(),
                        "Notice: Exit with status 107 (Process terminated by signal)"));
}

TEST(LogConfig, NewFileHasModeSixHundredAndHeldLinesBelowThresholdAreDropped)
{
    pellax_process_t daemon;
    std::string const path = daemon.dir() + "/new.log";
    ASSERT_TRUE(daemon.configure(file_config(path, qm::LOG_LEVEL_ERROR)));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    EXPECT_EQ("", read_file_or_empty(path)) << "held Notice lines written under an Error threshold";
}

TEST(LogConfig, LogPipeGetsLevelLinesWithFileSinkOnly)
{
    struct case_t
    {
        qm::Log::LogType type;
        bool expect_lines;
    };
    for (case_t c : {case_t{qm::Log::FILE, true}, case_t{qm::Log::STDERR, false}}) {
        SCOPED_TRACE(qm::Log::LogType_Name(c.type));
        int p[2];
        ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
        pellax_options_t options;
        options.env["COM_QUELM_ADD_LOG_PIPE"] = std::to_string(p[1]);
        options.inherit_fds.push_back(p[1]);
        pellax_process_t daemon(options);
        ::close(p[1]);
        qm::PellaxConfig config = file_config(daemon.dir() + "/p.log", qm::LOG_LEVEL_NOTICE);
        config.mutable_actual_log()->set_type(c.type);
        ASSERT_TRUE(daemon.configure(config));
        daemon.signal(SIGUSR1);
        if (c.type == qm::Log::FILE)
            EXPECT_TRUE(wait_in_file(config.actual_log().path(), usr1_line));
        else
            EXPECT_TRUE(daemon.wait_line(usr1_line));
        daemon.signal(SIGTERM);
        EXPECT_EQ(107, daemon.wait_exit());
        std::string const piped = drain(p[0]);
        ::close(p[0]);
        if (c.expect_lines) {
            EXPECT_NE(std::string::npos, piped.find("Notice: Pellax " PX_VERSION_TEXT "\n")) << piped;
            EXPECT_NE(std::string::npos, piped.find(usr1_line + "\n")) << piped;
        } else {
            EXPECT_EQ("", piped);
        }
    }
}

// A log pipe whose reader never reads: the daemon goes on (statistics keep
// coming, SIGTERM ends it at once), lines that do not fit are dropped, and
// the pipe holds whole lines only.
TEST(LogConfig, LogPipeThatIsNeverReadHoldsNothingUp)
{
    int p[2];
    ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
    ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
    std::string const filler = std::string(4096 - 200, 'x') + "\n";  // nearly full from the start
    ASSERT_EQ(static_cast<ssize_t>(filler.size()), ::write(p[1], filler.data(), filler.size()));
    pellax_options_t options;
    options.env["COM_QUELM_ADD_LOG_PIPE"] = std::to_string(p[1]);
    options.inherit_fds.push_back(p[1]);
    pellax_process_t daemon(options);
    ::close(p[1]);

    ASSERT_TRUE(daemon.configure(file_config(daemon.dir() + "/p.log", qm::LOG_LEVEL_DEBUG)));
    for (int i = 0; i < 3; ++i) {
        daemon.signal(SIGUSR1);
        ASSERT_TRUE(daemon.monitor().expect(Out::MY_STAT_NOTIFICATION, nullptr, 5000)) << i;
    }
    // A daemon blocked on the pipe would never end; it ends within a second
    // when unloaded, the margin is for loaded sanitizer runs.
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit(10000));

    std::string const piped = drain(p[0]);
    ::close(p[0]);
    ASSERT_EQ(0, piped.compare(0, filler.size(), filler));
    std::string const lines = piped.substr(filler.size());
    EXPECT_FALSE(lines.empty()) << "nothing fitted into the room left";
    EXPECT_TRUE(lines.empty() || lines.back() == '\n') << lines;
    for (auto const& line : px_split_lines(lines)) {
        bool const level_line = line.rfind("Debug: ", 0) == 0 || line.rfind("Info: ", 0) == 0
                                || line.rfind("Notice: ", 0) == 0 || line.rfind("Warning: ", 0) == 0
                                || line.rfind("Error: ", 0) == 0;
        EXPECT_TRUE(level_line) << line;
    }
}

// A FIFO as the log file fails the configuration at once, as a log file that
// cannot be created does, instead of blocking the daemon in its open; a
// character device is a good log file.
TEST(LogConfig, FifoAsTheLogFileFailsTheConfiguration)
{
    pellax_process_t daemon;
    std::string const path = daemon.dir() + "/fifo.log";
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    ASSERT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
    daemon.monitor().send(px_config_response(file_config(path, qm::LOG_LEVEL_NOTICE), 1));
    EXPECT_EQ(102, daemon.wait_exit(10000));  // never, were the open to wait for a reader
    auto const lines = daemon.stderr_lines();
    ASSERT_GE(lines.size(), 2u) << daemon.stderr_text();
    EXPECT_EQ("Error: Cannot create log: No such device or address [system:6]: \"" + path + "\"",
              lines[lines.size() - 2]);
    EXPECT_EQ("Notice: Exit with status 102 (Invalid configuration)", lines.back());

    pellax_process_t null_logger;
    ASSERT_TRUE(null_logger.configure(file_config("/dev/null", qm::LOG_LEVEL_DEBUG)));
    null_logger.signal(SIGTERM);
    EXPECT_EQ(107, null_logger.wait_exit());
}

// A log pipe that names no descriptor to write to is said at the start,
// with its value and why, before the fixed line; the daemon goes on without
// it.
TEST(LogConfig, BadLogPipeValue)
{
    struct case_t
    {
        char const* value;
        char const* why;
    } const cases[] = {
        {"7x", "not the number of a descriptor"},
        {"-1", "not the number of a descriptor (a descriptor number is 0 or more)"},
        {"999999", "a descriptor that is not open (Bad file descriptor)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        pellax_options_t options;
        options.env["COM_QUELM_ADD_LOG_PIPE"] = c.value;
        pellax_process_t daemon(options);
        ASSERT_TRUE(daemon.configure(px_stderr_config()));
        EXPECT_TRUE(daemon.wait_line(std::string("Error: COM_QUELM_ADD_LOG_PIPE is \"") + c.value + "\", " + c.why
                                     + ": no line goes to an additional log pipe"))
            << daemon.stderr_text();
        EXPECT_TRUE(daemon.wait_line("Error: Log Factory: Wrong environment variable COM_QUELM_ADD_LOG_PIPE"))
            << daemon.stderr_text();
        daemon.signal(SIGTERM);
        EXPECT_EQ(107, daemon.wait_exit(10000)) << daemon.stderr_text();
    }
}
