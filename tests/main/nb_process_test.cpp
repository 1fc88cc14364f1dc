#include <gtest/gtest.h>

#include <climits>
#include <exception>
#include <new>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "common/child_run.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "main/nb_process.h"

namespace {

TEST(MonitorDescriptor, Conversion)
{
    struct row_t
    {
        char const* value;
        int fd;
    } const good[] = {{"7", 7}, {"+7", 7}, {"-0", 0}, {"0", 0}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}};
    for (auto const& r : good)
        EXPECT_EQ(nb_monitor_fd_from_env(r.value), r.fd) << r.value;
    for (char const* bad : {"", "+", "-", " 7", "7 ", "x1", "1x", "2147483648", "-2147483649", "+-7", "0x7", "7.0"})
        EXPECT_THROW(nb_monitor_fd_from_env(bad), std::runtime_error) << "'" << bad << "'";
}

TEST(ExitWithStatus, InstallsStandardErrorAndLogsTheExitLine)
{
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
        nb_protobuf_log_handler(LOGLEVEL_INFO, "f.cc", 1, "info text");
        nb_protobuf_log_handler(LOGLEVEL_WARNING, "f.cc", 1, "Reading dangerously large protocol message.  If...");
        nb_protobuf_log_handler(LOGLEVEL_WARNING, "f.cc", 1, "Reading dangerously large protocol");
        nb_protobuf_log_handler(LOGLEVEL_ERROR, "f.cc", 1, "error text");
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
