// The logging core keeps process-wide state, so every case that installs a
// sink or exits runs in a child process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/child_run.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_log_sinks.h"

namespace {

void out(std::string const& s) { nb_log_write(1, s.data(), s.size()); }

// Writes "<tag> <level> <text>" lines to standard output.
class recording_sink_t : public nb_log_t
{
public:
    explicit recording_sink_t(std::string tag) : tag_(std::move(tag)) {}
    ~recording_sink_t() override { out(tag_ + " closed\n"); }
    void open() override { out(tag_ + " open\n"); }
    void print(int level, std::string const& text) override
    {
        out(tag_ + " " + std::to_string(level) + " " + text + "\n");
    }
    void out_of_memory() noexcept override { out(tag_ + " oom\n"); }

private:
    std::string tag_;
};

std::string temp_path(char const* stem)
{
    return px_scratch_path(std::string("px-log-test-") + stem + "-" + std::to_string(::getpid()));
}

TEST(LogCore, LevelNamesLinesAndConfiguredLevels)
{
    struct row_t
    {
        int level;
        char const* line;
    } const rows[] = {{0, "Debug: t"}, {1, "Info: t"}, {2, "Notice: t"}, {3, "Warning: t"},
                      {4, "Error: t"}, {5, "Unknown: t"}, {-1, "Unknown: t"}};
    for (auto const& r : rows)
        EXPECT_EQ(nb_log_format_line(r.level, "t"), r.line);

    struct proto_row_t
    {
        int proto;
        int level;
    } const levels[] = {{0, 4}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}, {-1, 4}};
    for (auto const& r : levels)
        EXPECT_EQ(nb_log_level_from_proto(static_cast<qm::LogLevel>(r.proto)), r.level) << r.proto;
}

TEST(LogCore, HeldEntriesReplayIntoFirstSinkAtThreshold)
{
    auto r = run_in_child([] {
        for (int level = NB_LOG_DEBUG; level <= NB_LOG_ERROR; ++level)
            nb_log(level, "held " + std::to_string(level));
        nb_log_threshold = NB_LOG_NOTICE;
        nb_log_set_sink(std::make_shared<recording_sink_t>("first"));
        nb_log(NB_LOG_INFO, "direct");  // the caller's test is not repeated here
        nb_log_set_sink(std::make_shared<recording_sink_t>("second"));
        nb_log(NB_LOG_ERROR, "after");
        std::exit(0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "first open\n"
              "first 2 held 2\nfirst 3 held 3\nfirst 4 held 4\n"
              "first 1 direct\n"
              "first closed\n"  // closed before its successor opens
              "second open\n"
              "second 4 after\n"
              "second closed\n");  // released at exit
    EXPECT_EQ(r.err, "");
}

// NB_LOG builds its text only for a level the threshold lets through, and
// then logs it once at that level; the level itself is evaluated once.
TEST(LogCore, MacroEvaluatesTheTextOnlyWhenTheLevelIsOn)
{
    auto r = run_in_child([] {
        nb_log_threshold = NB_LOG_NOTICE;
        nb_log_set_sink(std::make_shared<recording_sink_t>("s"));
        int built = 0;
        auto text = [&](char const* t) {
            ++built;
            return std::string(t);
        };
        for (int level = NB_LOG_DEBUG; level <= NB_LOG_ERROR; ++level)
            NB_LOG(level, text("at ") + std::to_string(level));
        int levels = 0;
        NB_LOG((++levels, NB_LOG_WARNING), text("once"));
        if (built != 4 || levels != 1)
            std::exit(1);
        ::_exit(0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "s open\ns 2 at 2\ns 3 at 3\ns 4 at 4\ns 3 once\n");
}

TEST(LogCore, ExitFlushWritesHeldEntriesToStandardError)
{
    struct row_t
    {
        int threshold;
        char const* err;
    } const rows[] = {
        {NB_LOG_DEBUG, "Debug: Flushing log...\nDebug: d\nNotice: n\nError: e\n"},
        {NB_LOG_NOTICE, "Notice: n\nError: e\n"},
    };
    for (auto const& row : rows) {
        auto r = run_in_child([&] {
            nb_log(NB_LOG_DEBUG, "d");
            nb_log(NB_LOG_NOTICE, "n");
            nb_log(NB_LOG_ERROR, "e");
            nb_log_threshold = row.threshold;
            std::exit(0);
        });
        EXPECT_EQ(r.err, row.err) << row.threshold;
    }
    // Nothing held: no flushing line at all.
    auto empty = run_in_child([] { std::exit(0); });
    EXPECT_EQ(empty.err, "");
}

TEST(LogCore, OutOfMemoryReport)
{
    auto buffering = run_in_child([] { nb_log_out_of_memory(); });
    EXPECT_EQ(buffering.err, "Error: Not enough memory\n");
    auto sinking = run_in_child([] {
        nb_log_set_sink(std::make_shared<recording_sink_t>("s"));
        nb_log_out_of_memory();
        ::_exit(0);
    });
    EXPECT_EQ(sinking.out, "s open\ns oom\n");
}

// 0 idle, 1 an out-of-memory report is being written, 2 it may finish.
std::atomic<int> g_report_stage{0};

// Holds its out-of-memory report open until the test lets it finish.
class slow_report_sink_t : public nb_log_t
{
public:
    ~slow_report_sink_t() override { out("old closed\n"); }
    void open() override {}
    void print(int, std::string const&) override {}
    void out_of_memory() noexcept override
    {
        out("report begins\n");
        g_report_stage = 1;
        while (g_report_stage.load() != 2)
            std::this_thread::yield();
        out("report ends\n");
    }
};

// A configuration replacing the sink while an out-of-memory report is being
// written through it: the replaced sink lives until the report has returned.
TEST(LogCore, OutOfMemoryReportKeepsItsSinkAlive)
{
    auto r = run_in_child([] {
        nb_log_set_sink(std::make_shared<slow_report_sink_t>());
        std::thread reporter([] { nb_log_out_of_memory(); });
        while (g_report_stage.load() != 1)
            std::this_thread::yield();
        nb_log_set_sink(std::make_shared<recording_sink_t>("new"));
        g_report_stage = 2;
        reporter.join();
        ::_exit(0);
    });
    EXPECT_EQ(r.out, "report begins\nnew open\nreport ends\nold closed\n");
}

TEST(LogCore, AdditionalLogPipe)
{
    std::string const file = temp_path("pipe-file");
    std::string const extra = temp_path("pipe-extra");
    ::unlink(file.c_str());
    ::unlink(extra.c_str());
    auto r = run_in_child([&] {
        int fd = ::open(extra.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        out(std::to_string(fd));
        ::setenv("COM_QUELM_ADD_LOG_PIPE", ("+" + std::to_string(fd)).c_str(), 1);
        qm::Log log;
        log.set_type(qm::Log::FILE);
        log.set_path(file);
        nb_log_set_sink(nb_create_log(log));
        nb_log(NB_LOG_NOTICE, "hello");
        std::exit(0);
    });
    EXPECT_EQ(r.status, 0);
    std::string const announce = "Debug: Log Factory: Additional log - " + r.out + "\n";
    EXPECT_EQ(read_file_or_empty(extra), announce + "Notice: hello\n");
    std::string const logged = read_file_or_empty(file);
    EXPECT_NE(logged.find("] " + announce), std::string::npos) << logged;
    EXPECT_NE(logged.find("] Notice: hello\n"), std::string::npos) << logged;

    // A standard-error sink leaves the extra descriptor alone.
    auto console = run_in_child([&] {
        int fd = ::open(extra.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::setenv("COM_QUELM_ADD_LOG_PIPE", std::to_string(fd).c_str(), 1);
        qm::Log log;
        log.set_type(qm::Log::STDERR);
        nb_log_threshold = NB_LOG_NOTICE;
        nb_log_set_sink(nb_create_log(log));
        nb_log(NB_LOG_NOTICE, "hello");
        std::exit(0);
    });
    EXPECT_EQ(console.err, "Notice: hello\n");
    EXPECT_EQ(read_file_or_empty(extra), "");
    ::unlink(file.c_str());
    ::unlink(extra.c_str());
}

// Whatever a text holds, it is one line of the log: what reached it as it
// is (a path in an exception's text) is escaped there, what was escaped
// already (a quoted name) is left as it is.
TEST(LogCore, EveryTextIsOneLineAndNothingIsEscapedTwice)
{
    struct case_t
    {
        std::string text;
        std::string logged;
    } const cases[] = {
        {"rename: Read-only file system: \"/home/u/x\nError: forged\"",
         "rename: Read-only file system: \"/home/u/x\\x0aError: forged\""},
        {"Quarantined: " + nb_log_quoted(std::string("/home/u/x\nError: forged")),
         "Quarantined: \"/home/u/x\\x0aError: forged\""},
        {"a \\ stays one backslash, a\ttab and an override \xe2\x80\xae do not",
         "a \\ stays one backslash, a\\x09tab and an override \\xe2\\x80\\xae do not"},
        {"ends with a blank ", "ends with a blank\\x20"},
    };
    auto r = run_in_child([&] {
        nb_log_set_sink(std::make_shared<recording_sink_t>("s"));
        for (auto const& c : cases)
            nb_log(NB_LOG_WARNING, c.text);
        std::exit(0);
    });
    std::string expected = "s open\n";
    for (auto const& c : cases)
        expected += "s 3 " + c.logged + "\n";
    EXPECT_EQ(expected + "s closed\n", r.out);
}

// A value that names no descriptor the daemon may write its log to is said
// with the value and why, then the fixed line, and nothing is written to it:
// no number, a negative one, a descriptor that is not open (the daemon would
// write to whatever it opens later under that number) or the monitor
// socket's (log lines would break its frames).
TEST(LogCore, WrongAdditionalLogPipeValues)
{
    std::string const no_number = "not the number of a descriptor";
    struct case_t
    {
        char const* value;
        char const* monitor;
        char const* shown;
        std::string why;
    } const cases[] = {
        {"3 ", nullptr, "3\\x20", no_number},
        {"3x", nullptr, "3x", no_number},
        {"", nullptr, "", no_number},
        {"+", nullptr, "+", no_number},
        {" 3", nullptr, " 3", no_number},
        {"99999999999", nullptr, "99999999999", no_number},
        {"-1", nullptr, "-1", no_number + " (a descriptor number is 0 or more)"},
        {"-2147483648", nullptr, "-2147483648", no_number + " (a descriptor number is 0 or more)"},
        {"999999", nullptr, "999999", "a descriptor that is not open (Bad file descriptor)"},
        {"2", "+2", "2", "the descriptor of the monitor socket (COM_QUELM_MONITOR)"},
    };
    for (auto const& c : cases) {
        auto r = run_in_child([&] {
            ::setenv("COM_QUELM_ADD_LOG_PIPE", c.value, 1);
            if (c.monitor)
                ::setenv("COM_QUELM_MONITOR", c.monitor, 1);
            qm::Log log;
            log.set_type(qm::Log::FILE);
            log.set_path("/dev/null");
            auto sink = nb_create_log(log);
            out(sink && !sink->has_hook() ? "no hook\n" : "hook\n");
            nb_log_set_sink(std::make_shared<recording_sink_t>("s"));
            std::exit(0);
        });
        EXPECT_EQ(r.out, "no hook\ns open\ns 4 COM_QUELM_ADD_LOG_PIPE is \"" + std::string(c.shown) + "\", " + c.why
                             + ": no line goes to an additional log pipe\n"
                               "s 4 Log Factory: Wrong environment variable COM_QUELM_ADD_LOG_PIPE\ns closed\n")
            << "'" << c.value << "'";
    }
}

TEST(LogCore, AutoTypeGivesNoSinkAndKeepsTheInstalledOne)
{
    qm::Log automatic;
    automatic.set_type(qm::Log::AUTO);
    EXPECT_EQ(nb_create_log(automatic), nullptr);

    auto none_yet = run_in_child([&] {
        nb_log_threshold = NB_LOG_WARNING;
        nb_log_apply_config(automatic);
        nb_log(NB_LOG_ERROR, "still logging");
        ::_exit(0);
    });
    EXPECT_EQ(none_yet.err,
              "Warning: Log Factory: Log type Auto gives no sink, logging to standard error\n"
              "Error: still logging\n");

    auto kept = run_in_child([&] {
        nb_log_set_sink(std::make_shared<recording_sink_t>("s"));
        nb_log_apply_config(automatic);
        ::_exit(0);
    });
    EXPECT_EQ(kept.out, "s open\ns 3 Log Factory: Log type Auto gives no sink, the current log is kept\n");
}

// Worker threads log while the main thread replaces sinks and changes the
// threshold: every print must reach a live sink (the sanitizer build checks
// the memory side).
TEST(LogCore, SinkReplacementWhileOtherThreadsLog)
{
    auto r = run_in_child([] {
        struct counting_sink_t : nb_log_t
        {
            std::atomic<long>* prints;
            std::atomic<int> alive{0x5a5a};
            explicit counting_sink_t(std::atomic<long>* p) : prints(p) {}
            ~counting_sink_t() override { alive = 0; }
            void open() override {}
            void print(int, std::string const&) override
            {
                if (alive.load() != 0x5a5a)
                    ::_exit(3);
                ++*prints;
            }
            void out_of_memory() noexcept override {}
        };
        std::atomic<long> prints{0};
        std::atomic<long> calls{0};
        std::atomic<bool> stop{false};
        nb_log_set_sink(std::make_shared<counting_sink_t>(&prints));
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                while (!stop.load()) {
                    if (nb_log_threshold.load(std::memory_order_relaxed) <= NB_LOG_INFO) {
                        ++calls;
                        nb_log(NB_LOG_INFO, "worker line");
                    }
                }
            });
        }
        // Keep replacing sinks until the workers have logged for a while, however
        // the scheduler treats them.
        for (int i = 0; i < 2000 || calls.load() < 1000; ++i) {
            nb_log_threshold = (i % 3 == 0) ? NB_LOG_ERROR : NB_LOG_DEBUG;
            nb_log_set_sink(std::make_shared<counting_sink_t>(&prints));
        }
        nb_log_threshold = NB_LOG_DEBUG;
        stop = true;
        for (auto& w : workers)
            w.join();
        std::string const result = prints.load() == calls.load() && calls.load() > 0 ? "ok\n" : "mismatch\n";
        out(result);
        ::_exit(0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok\n");
}

} // namespace
