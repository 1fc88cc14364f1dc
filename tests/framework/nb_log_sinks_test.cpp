/*
 * Checks the log sinks by what arrives at their far end: the contents of a log file, the standard
 * error of a child process, and the datagrams at a /dev/log socket that the child binds itself.
 * Tests that touch process-wide state, such as descriptor 2, the syslog connection or the mounts,
 * run in run_in_child, and the parent judges the exit status and captured output. Lines with time
 * stamps or process ids are matched as one whole text against a pattern. A child that cannot set
 * up its private /dev exits with 77, which the parent turns into a skip.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/xpressive/xpressive_dynamic.hpp>

#include "common/child_run.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_log_sinks.h"

namespace {

// regex_match has to cover the whole text, so an extra line or a missing newline fails as well.
// Literal brackets in a pattern must be escaped.
bool matches(std::string const& text, std::string const& pattern)
{
    return boost::xpressive::regex_match(text, boost::xpressive::sregex::compile(pattern));
}

// The process id keeps parallel runs apart, but the same stem gives the same path again within a
// process, so callers remove the file themselves.
std::string temp_path(char const* stem)
{
    return px_scratch_path(std::string("px-sink-test-") + stem + "-" + std::to_string(::getpid()));
}

// Checks the shape only: the digits are not range-checked, so 99 would pass as an hour.
std::string const stamp = R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2})";

TEST(LogSinks, FileSinkAppendsStampedLinesToANewOrExistingFile)
{
    std::string const path = temp_path("file");
    ::unlink(path.c_str());
    {
        // The inner scope destroys this sink before the file is opened again, so the second sink
        // meets an existing file and has to append to it.
        auto sink = nb_open_file_log(path);
        sink->open();
        sink->print(NB_LOG_NOTICE, "first");
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits: only the
    // owner may read or write a log that was newly created.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    {
        auto sink = nb_open_file_log(path);
        // Printed without a call to open(): the file is ready as soon as nb_open_file_log returns.
        sink->print(NB_LOG_WARNING, "second");
        sink->out_of_memory();
    }
    std::string const pid = std::to_string(::getpid());
    // The out-of-memory line carries neither stamp nor process id, unlike the printed ones.
    std::string const expected(stamp + " \\[" + pid + "\\] Notice: first\n" + stamp + " \\[" + pid +
                              "\\] Warning: second\nError: Not enough memory\n");
    std::string const content = read_file_or_empty(path);
    EXPECT_TRUE(matches(content, expected)) << content;
    ::unlink(path.c_str());
}

TEST(LogSinks, FileThatCannotBeCreated)
{
    try {
        // The parent directory is missing, so creating the file fails with ENOENT, which appears
        // as "system:2" in the text and as EC_NO_SUCH_ENTRY in the protocol error.
        nb_open_file_log("/nonexistent-px-dir/log");
        FAIL() << "no exception";
    } catch (boost::filesystem::filesystem_error const& e) {
        EXPECT_STREQ(nb_exception_text(e),
                     "Cannot create log: No such file or directory [system:2]: \"/nonexistent-px-dir/log\"");
        EXPECT_EQ(nb_exception_to_proto_error(e), qm::EC_NO_SUCH_ENTRY);
    }
}

// The descriptors of this process that have `path` open.
std::set<int> descriptors_of(std::string const& path)
{
    std::set<int> found;
    // Tries each number up to 1023; readlink fails on those that are not open. A descriptor of
    // 1024 or above would go unnoticed.
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t const n = ::readlink(link, target, sizeof target);
        // readlink does not terminate its result, so the length is passed on. The link holds the
        // resolved absolute path, so `path` must be absolute and free of symbolic links to match.
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path)
            found.insert(fd);
    }
    return found;
}

// The log file is kept only when it is a regular file or a character device,
// and is never inherited by a program the daemon starts. A FIFO that a reader
// holds open would block every log call once the reader stops reading.
TEST(LogSinks, LogFileTypesAndDescriptorFlags)
{
    scratch_dir_t dir{"px-sink-test"};
    std::string const fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // O_NONBLOCK lets this open return without a writer. With a reader present, opening the FIFO
    // for writing would succeed, so the expected EINVAL has to come from the check of the file
    // type.
    int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string const subdir = dir.path() + "/sub";
    ASSERT_EQ(0, ::mkdir(subdir.c_str(), 0700));

    struct case_t
    {
        char const* name;
        std::string path;
        int error;         // 0: the sink is made
        bool nonblocking;  // writes of the kept descriptor
    };
    std::vector<case_t> const cases = {
        {"regular file", dir.path() + "/log", 0, false},
        {"character device", "/dev/null", 0, true},
        {"FIFO with a reader", fifo, EINVAL, false},
        {"directory", subdir, EISDIR, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The process may already have the path open, as /dev/null often is on a standard stream;
        // only descriptors that appear after this point belong to the sink.
        std::set<int> const before = descriptors_of(c.path);
        // Declared outside the try block so that the sink, and with it the descriptor, is still
        // alive for the checks below.
        std::shared_ptr<nb_file_log_t> sink;
        try {
            sink = nb_open_file_log(c.path);
            EXPECT_EQ(0, c.error) << "the sink was made";
        } catch (boost::filesystem::filesystem_error const& e) {
            EXPECT_EQ(c.error, e.code().value()) << nb_exception_text(e);
            // 19 is the length of the prefix "Cannot create log: "; the rest of the text differs
            // from case to case.
            EXPECT_EQ(0, std::strncmp(nb_exception_text(e), "Cannot create log: ", 19));
        }
        if (!sink)
            continue;
        std::set<int> opened = descriptors_of(c.path);
        for (int fd : before)
            opened.erase(fd);
        ASSERT_EQ(1u, opened.size());
        int const fd = *opened.begin();
        EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // The flag is compared in both directions: set for the character device, clear for the
        // regular file.
        EXPECT_EQ(c.nonblocking, (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
    }
    ::close(reader);
}

TEST(LogSinks, StandardErrorSinksWithAndWithoutTimeStamp)
{
    // The sinks write to descriptor 2 and may close it, so they get a process of their own whose
    // standard error is captured.
    auto r = run_in_child([] {
        qm::Log log;
        log.set_type(qm::Log::STDERR);
        auto plain = nb_create_log(log);
        // Leaves by exit status, which the parent checks; a failed expectation in the child would
        // not be counted in the parent.
        if (!dynamic_cast<nb_console_log_t*>(plain.get()))
            ::_exit(2);
        plain->print(NB_LOG_WARNING, "plain");
        plain->out_of_memory();
        log.set_show_timestamp(true);
        auto stamped = nb_create_log(log);
        stamped->print(NB_LOG_WARNING, "stamped");
        // Destroyed before the last line is printed: had the sink closed descriptor 2, "still
        // open" would be missing from the captured text.
        stamped.reset();
        // A sink that does not own descriptor 2 leaves it open.
        nb_console_log_t().print(NB_LOG_ERROR, "still open");
    });
    EXPECT_EQ(r.status, 0);
    std::string const expected("Warning: plain\nError: Not enough memory\n" + stamp + " \\[\\d+\\] Warning: stamped\n" +
                              "Error: still open\n");
    EXPECT_TRUE(matches(r.err, expected)) << r.err;
}

TEST(LogSinks, SyslogFacilitiesAndPriorities)
{
    struct row_t
    {
        // A plain int, so that rows can hold numbers that are no facility of the protocol, such as
        // -1; these fall back to LOG_DAEMON.
        int proto;
        int facility;
    } const facilities[] = {
        {qm::Log::DAEMON, LOG_DAEMON}, {qm::Log::USER, LOG_USER},     {qm::Log::MAIL, LOG_MAIL},
        {qm::Log::LOCAL0, LOG_LOCAL0}, {qm::Log::LOCAL3, LOG_LOCAL3}, {qm::Log::LOCAL7, LOG_LOCAL7},
        {0, LOG_DAEMON},               {4, LOG_DAEMON},               {5, LOG_DAEMON},
        {9, LOG_DAEMON},               {18, LOG_DAEMON},              {-1, LOG_DAEMON},
    };
    for (auto const& r : facilities)
        EXPECT_EQ(nb_syslog_facility(r.proto), r.facility) << r.proto;

    // Levels 0 to 4 map one to one; 5 and -1 come out as LOG_ERR, like 4, so an unknown level is
    // logged as an error.
    int const priorities[][2] = {{0, LOG_DEBUG}, {1, LOG_INFO},  {2, LOG_NOTICE}, {3, LOG_WARNING},
                                 {4, LOG_ERR},   {5, LOG_ERR},   {-1, LOG_ERR}};
    for (auto const& p : priorities)
        EXPECT_EQ(nb_syslog_priority(p[0]), p[1]) << p[0];
}

// The syslog sink against a private /dev/log: the child gets its own mount
// namespace with an empty /dev and listens there itself.
TEST(LogSinks, SyslogLinesThroughAPrivateDevLog)
{
    auto r = run_in_child([] {
        // The order matters: the mounts are made private after the namespace is split off and
        // before the tmpfs covers /dev; otherwise the empty /dev could spread to the rest of the
        // system.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        // A datagram socket keeps each syslog line a message of its own, so one recv takes one
        // line.
        int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        // Bound before the first sink opens, so that its connection finds a listener.
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ::_exit(77);
        // Does not wait: a local datagram is queued by the time the send returns. A line that
        // never came shows as "(none)" in the output instead of hanging the child.
        auto receive = [s] {
            char buf[1024];
            ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
            std::string line = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(none)");
            line += '\n';
            ::write(1, line.data(), line.size());
        };
        auto first = std::make_shared<nb_syslog_log_t>("pxtest", nb_syslog_facility(qm::Log::MAIL));
        first->open();
        first->print(NB_LOG_ERROR, "boom");
        receive();
        first->print(NB_LOG_DEBUG, "detail");
        receive();
        // The successor opens while the first still lives; the first dying
        // afterwards must not close the successor's connection.
        auto second = std::make_shared<nb_syslog_log_t>("pxnext", nb_syslog_facility(qm::Log::LOCAL3));
        second->open();
        first.reset();
        second->print(NB_LOG_NOTICE, "after");
        receive();
        second->out_of_memory();
        receive();
        // No identity: the program's name, not the predecessor's identity.
        auto third = std::make_shared<nb_syslog_log_t>("", nb_syslog_facility(qm::Log::USER));
        third->open();
        // Same check for the third sink: the death of the second must leave the newer connection
        // alone.
        second.reset();
        third->print(NB_LOG_INFO, "unnamed");
        receive();
    });
    if (r.status == 77)
        GTEST_SKIP() << "needs a private mount namespace (root)";
    ASSERT_EQ(r.status, 0) << r.err;
    // The day is padded with a space, not a zero, hence the class [ \d] for its first character.
    std::string const date = R"([A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2})";
    // The number in angle brackets is facility times 8 plus priority: mail is 2 and error 3,
    // giving 19, and debug 7 gives 23. LOCAL3 is 19, so notice 5 gives 157 and error 155; user 1
    // with info 6 gives 14.
    std::string const expected("<19>" + date + R"( pxtest\[\d+\]: boom)" + "\n" +      //
                              "<23>" + date + R"( pxtest\[\d+\]: detail)" + "\n" +    //
                              "<157>" + date + R"( pxnext\[\d+\]: after)" + "\n" +          //
                              "<155>" + date + R"( pxnext\[\d+\]: Error: Not enough memory)" + "\n" +
                              "<14>" + date + R"( test_framework\[\d+\]: unnamed)" + "\n");
    EXPECT_TRUE(matches(r.out, expected)) << r.out;
    EXPECT_EQ("", r.err) << "a listening system log is not warned about";
}

// Without a system logger the C library drops every line in silence: the
// sink says so once on standard error when it opens.
TEST(LogSinks, SyslogThatCannotBeReachedIsSaidOnStandardError)
{
    auto r = run_in_child([] {
        // The same private, empty /dev as in the test above, but with no socket bound, so
        // connecting to /dev/log fails with ENOENT.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        auto sink = std::make_shared<nb_syslog_log_t>("pxtest", nb_syslog_facility(qm::Log::DAEMON));
        sink->open();
        sink->print(NB_LOG_ERROR, "lost");
    });
    if (r.status == 77)
        GTEST_SKIP() << "needs a private mount namespace (root)";
    ASSERT_EQ(r.status, 0) << r.err;
    // Compared whole, so the print after open() must not add a second warning.
    EXPECT_EQ("Warning: the system log cannot be reached (/dev/log: No such file or directory): the daemon's log "
              "lines are lost until it can; an actual_log of type FILE or STDERR in the configuration keeps them\n",
              r.err);
}

} // namespace
