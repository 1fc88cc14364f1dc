/*
 * Checks how the text of COM_QUELM_MONITOR becomes a descriptor number, how that descriptor is
 * checked, and what is logged and returned when the process ends normally, by an exception or
 * without one. Cases that log or end the process run in a child through run_in_child, and the
 * parent then compares the exit status and the captured output with exact strings. The log
 * threshold and the sink are set inside the child, so one case does not change them for the next.
 * The last test feeds protobuf's log messages through the same console sink.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>
#include <string>
#include <vector>
#include <exception>
#include <new>
#include <stdexcept>

#include <boost/system/system_error.hpp>

#include "common/child_run.h"
#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "main/nb_process.h"

namespace {

// Conversion judges the form and the int range, not whether the number can be a descriptor:
// "-2147483648" comes back as INT_MIN. Negative numbers are left to nb_check_monitor_fd, which
// refuses -3 in the next test.
TEST(MonitorDescriptor, Conversion)
{
    struct row_t
    {
        char const* value;
        int fd;
    } const good[] = {{"7", 7}, {"+7", 7}, {"-0", 0}, {"0", 0}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}};
    for (auto const& r : good)
        EXPECT_EQ(nb_monitor_fd_from_env(r.value), r.fd) << r.value;
    // Each value that is no number is one line that names the variable, the
    // value, what is wrong with it and who sets it; then the status 125 is
    // thrown, and nothing more is said.
    std::string const no_number = "not a decimal number (digits after at most one sign, nothing else)";
    std::string const too_large = "out of the range of a descriptor number";
    struct bad_t
    {
        std::string value;
        std::string shown;
        std::string why;
    };
    // The column shown is the value as the log line prints it: a trailing space becomes \x20 and a
    // newline \x0a, while the leading space of " 7" stays as it is. The out of range rows are well
    // formed: 2147483648 is INT_MAX + 1 and -2147483649 is INT_MIN - 1.
    std::vector<bad_t> const bad = {
        {"", "", "empty"},
        {"+", "+", no_number},
        {"-", "-", no_number},
        {" 7", " 7", no_number},
        {"7 ", "7\\x20", no_number},
        {"x1", "x1", no_number},
        {"1x", "1x", no_number},
        {"+-7", "+-7", no_number},
        {"0x7", "0x7", no_number},
        {"7.0", "7.0", no_number},
        {"7\n", "7\\x0a", no_number},
        {"2147483648", "2147483648", too_large},
        {"-2147483649", "-2147483649", too_large},
        {"+99999999999", "+99999999999", too_large},
    };
    // All rows share one child, so its output holds their lines in table order, and the expected
    // text is built by a loop over the same table.
    auto const r = run_in_child([&] {
        nb_log_threshold = NB_LOG_NOTICE;
        nb_log_set_sink(nb_create_console_log());
        for (auto const& b : bad) {
            // A value that was accepted would print no 125 line, so the comparison of the output
            // catches a missing throw as well as a wrong code.
            try {
                nb_monitor_fd_from_env(b.value);
            } catch (qm::ErrorCode code) {
                std::cout << code << "\n";
            }
        }
    });
    std::string out, err;
    for (auto const& b : bad) {
        out += "125\n";
        err += "Error: COM_QUELM_MONITOR is \"" + b.shown + "\": " + b.why + ": the configuration daemon that starts "
               "quelm-pellax sets it to the number of the socket it hands over (unset, the daemon only answers its "
               "switches, see --help)\n";
    }
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(out, r.out);
    EXPECT_EQ(err, r.err);
}

// Only an open socket passes; anything else is named with the variable's
// value and the reason.
TEST(MonitorDescriptor, Check)
{
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    std::string name;
    // The name is unlinked below, but the descriptor stays open: a valid number that refers to a
    // regular file and not to a socket.
    int const file = px_make_scratch_file("px_monitor_fd", name);
    ASSERT_LE(0, file);
    ::unlink(name.c_str());
    // Duplicating and closing gives a number known to be free. It stays free only until something
    // in this process opens a descriptor, so open nothing between here and the checks.
    int const closed = ::dup(file);
    ASSERT_LE(0, closed);
    ::close(closed);

    EXPECT_NO_THROW(nb_check_monitor_fd(pair[0], std::to_string(pair[0])));
    struct row_t
    {
        int fd;
        std::string value;
        // The "+" row shows that the message quotes the text it was given and does not rebuild it
        // from the number.
        int error;
    } const rows[] = {{closed, std::to_string(closed), EBADF}, {-3, "-3", EBADF}, {file, "+" + std::to_string(file), ENOTSOCK}};
    for (auto const& r : rows) {
        try {
            nb_check_monitor_fd(r.fd, r.value);
            ADD_FAILURE() << r.value << " passed";
        } catch (boost::system::system_error const& e) {
            EXPECT_EQ(r.error, e.code().value()) << r.value;
            // Calling rfind with position 0 can match at the start alone, so a result of 0 means
            // that the message begins with this text.
            EXPECT_EQ(0u, std::string(e.what()).rfind("COM_QUELM_MONITOR is \"" + r.value + "\", ", 0)) << e.what();
        }
    }
    ::close(file);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(ExitWithStatus, InstallsStandardErrorAndLogsTheExitLine)
{
    // Status 14 has no display text, so the number stands in its place: "14 (14)".
    struct row_t
    {
        int status;
        char const* line;
    } const rows[] = {
        {0, "Notice: Exit with status 0 (Success)\n"},
        {107, "Notice: Exit with status 107 (Process terminated by signal)\n"},
        {1, "Notice: Exit with status 1 (Error on monitor channel)\n"},
        {14, "Notice: Exit with status 14 (14)\n"},
    };
    for (auto const& row : rows) {
        auto r = run_in_child([&] {
            // No sink is installed yet. The notice is kept and comes out before the exit line once
            // nb_exit_with_status installs the console sink, while the debug message is below the
            // default threshold and is lost.
            nb_log(NB_LOG_DEBUG, "dropped");
            nb_log(NB_LOG_NOTICE, "held");
            nb_exit_with_status(row.status);
        });
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, std::string("Notice: held\n") + row.line);
    }
    // An installed sink at Error keeps the exit line out.
    auto quiet = run_in_child([] {
        nb_log_threshold = NB_LOG_ERROR;
        nb_log_set_sink(nb_create_console_log());
        nb_exit_with_status(102);
    });
    EXPECT_EQ(quiet.status, 102);
    EXPECT_EQ(quiet.err, "");
}

// Ends the process through nb_terminate_handler with p as the current exception. Terminating
// inside the catch block keeps the exception current, so the handler can still reach it. A null p
// takes the other way, because std::rethrow_exception must not be given null; the handler then
// runs with no exception at all.
[[noreturn]] void terminate_with(std::exception_ptr p)
{
    std::set_terminate(nb_terminate_handler);
    nb_log(NB_LOG_NOTICE, "held");
    if (!p)
        std::terminate();
    try {
        std::rethrow_exception(p);
    } catch (...) {
        std::terminate();
    }
}

TEST(TerminateHandler, StatusesAndLines)
{
    // The status comes from the kind of exception: bad_alloc gives 21, and a system_error with a
    // qm code gives that code, here 30. A bare ErrorCode or an int that is thrown does not become
    // the status; both end as 125, like a null pointer. The text of the runtime_error loses its
    // "boost::asio::" prefix.
    struct row_t
    {
        std::exception_ptr p;
        int status;
        char const* line;
    } const rows[] = {
        {std::make_exception_ptr(std::runtime_error("boost::asio::oops")), 125, "Error: oops\n"},
        {std::make_exception_ptr(std::bad_alloc()), 21, "Error: Not enough memory\n"},
        {std::make_exception_ptr(boost::system::system_error(qm::make_error_code(qm::EC_NOT_A_DRIVE))), 30,
         "Error: Not a drive [qm.Error:30]\n"},
        {std::make_exception_ptr(qm::EC_APP_TERMINATED), 125, "Error: Unexpected exception\n"},
        {std::make_exception_ptr(7), 125, "Error: Unexpected exception\n"},
        {std::exception_ptr(), 125, "Error: Unexpected exception\n"},
    };
    for (auto const& row : rows) {
        auto r = run_in_child([&] { terminate_with(row.p); });
        EXPECT_EQ(r.status, row.status) << row.line;
        // _exit: the held line is written when the sink is installed, and
        // nothing follows the error line.
        EXPECT_EQ(r.err, std::string("Notice: held\n") + row.line);
    }
}

TEST(ProtobufLogBridge, LevelsAndDroppedWarning)
{
    auto r = run_in_child([] {
        nb_log_set_sink(nb_create_console_log());
        using namespace google::protobuf;
        // The threshold is not set at first, so this line also shows that the default lets Info
        // through.
        nb_protobuf_log_handler(LOGLEVEL_INFO, "f.cc", 1, "info text");
        nb_protobuf_log_handler(LOGLEVEL_WARNING, "f.cc", 1, "Reading dangerously large protocol message.  If...");
        // Lacks the word "message" and the full stop of the line above, and is printed. The filter
        // therefore needs more than this common beginning.
        nb_protobuf_log_handler(LOGLEVEL_WARNING, "f.cc", 1, "Reading dangerously large protocol");
        nb_protobuf_log_handler(LOGLEVEL_ERROR, "f.cc", 1, "error text");
        // A fatal message is printed as an Error and the handler returns, since the calls after it
        // still leave their mark in the output.
        nb_protobuf_log_handler(LOGLEVEL_FATAL, "f.cc", 1, "fatal text");
        nb_log_threshold = NB_LOG_ERROR;
        nb_protobuf_log_handler(LOGLEVEL_WARNING, "f.cc", 1, "below threshold");
        nb_protobuf_log_handler(LOGLEVEL_ERROR, "f.cc", 1, "at threshold");
    });
    EXPECT_EQ(r.err,
              "Info: info text\n"
              "Warning: Reading dangerously large protocol\n"
              "Error: error text\n"
              "Error: fatal text\n"
              "Error: at threshold\n");
}

} // namespace
