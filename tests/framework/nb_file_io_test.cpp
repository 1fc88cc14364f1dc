/*
 * Checks that the blocking read and write helpers carry on through interrupted and partial
 * transfers and report real failures. The first two tests block the test thread on a pipe while a
 * helper thread sends it signals and then lets the transfer proceed. The others provoke errno
 * values and an early end of file. Writing reports through an error code, reading through
 * exceptions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <algorithm>
#include <chrono>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_file_io.h"

namespace {

// Changed inside a signal handler and read by the test, hence atomic.
std::atomic<int> g_signals{0};
void on_signal(int) { ++g_signals; }

// SIGUSR2 without SA_RESTART, so that blocked calls fail with EINTR.
class InterruptingSignal : public ::testing::Test
{
protected:
    void SetUp() override
    {
        struct sigaction sa{};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old_), 0);
        // The counter is shared by the tests of the process, so each one starts from zero.
        g_signals = 0;
    }
    // The handler is process-wide and must not leak into later tests.
    void TearDown() override { ::sigaction(SIGUSR2, &old_, nullptr); }

    // Signals `target` a few times while it is blocked, then runs `then`.
    static std::thread interrupter(pthread_t target, std::function<void()> then)
    {
        // Captured by value, because the thread outlives this function's parameters.
        return std::thread([target, then] {
            for (int i = 0; i < 3; ++i) {
                // The pause gives the target time to block again before the next signal. With
                // three rounds, `then` starts after about 150 ms, and until then the target can
                // make no progress.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ::pthread_kill(target, SIGUSR2);
            }
            then();
        });
    }

    struct sigaction old_{};
};

TEST_F(InterruptingSignal, WriteToAFullPipeIsCompletedAfterSignals)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Fill the pipe so that the write blocks before its first byte.
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    std::size_t prefill = 0;
    char chunk[4096] = {};
    // Ends when the non-blocking write fails because the pipe is full. The amount that went in
    // depends on the system, so it is counted and skipped in the comparison later.
    for (ssize_t n; (n = ::write(p[1], chunk, sizeof chunk)) > 0;)
        prefill += static_cast<std::size_t>(n);
    ::fcntl(p[1], F_SETFL, 0);

    // More than a default Linux pipe of 65536 bytes holds, so the data has to pass in several
    // transfers even once reading starts.
    std::vector<char> data(200000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 1);
    std::vector<char> received;
    // pthread_self() is evaluated here, in the test thread, which makes the blocked writer the
    // target of the signals.
    auto reader = interrupter(::pthread_self(), [&] {
        std::vector<char> buf(65536);
        std::size_t total = 0;
        // Stops by count: the write end stays open in this process, so no end of file would come
        // and one more read would block for ever.
        for (ssize_t n; total < prefill + data.size() && (n = ::read(p[0], buf.data(), buf.size())) > 0;) {
            total += static_cast<std::size_t>(n);
            received.insert(received.end(), buf.begin(), buf.begin() + n);
        }
    });
    boost::system::error_code ec;
    nb_write(p[1], data.data(), data.size(), ec);
    // The reader fills `received`, so it has to be finished before the checks look at it.
    reader.join();
    EXPECT_FALSE(ec) << ec.message();
    // Not compared with 3, since signals of the same kind that are still pending merge into one.
    EXPECT_GE(g_signals.load(), 1);
    ASSERT_EQ(received.size(), prefill + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin() + static_cast<long>(prefill)));
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(InterruptingSignal, ReadFromAnEmptyPipeWaitsThroughSignals)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto writer = interrupter(::pthread_self(), [&] {
        // Two parts: the read must also join short transfers.
        ::write(p[1], "0123456789", 10);
        // The gap lets the first read return with 10 of the 16 bytes, which forces a second one
        // for the remaining 6.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::write(p[1], "abcdef", 6);
    });
    char buf[16];
    EXPECT_NO_THROW(nb_read_exact(p[0], buf, sizeof buf));
    writer.join();
    EXPECT_GE(g_signals.load(), 1);
    EXPECT_EQ(std::string(buf, sizeof buf), "0123456789abcdef");
    ::close(p[0]);
    ::close(p[1]);
}

TEST(FileIo, WriteErrors)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the test
    // process before EPIPE could be seen.
    auto const old = std::signal(SIGPIPE, SIG_IGN);
    boost::system::error_code ec;
    nb_write(p[1], "x", 1, ec);
    std::signal(SIGPIPE, old);
    EXPECT_EQ(ec, boost::system::error_code(EPIPE, boost::system::system_category()));
    ::close(p[1]);

    boost::system::error_code bad;
    nb_write(-1, "x", 1, bad);
    EXPECT_EQ(bad, boost::system::error_code(EBADF, boost::system::system_category()));

    // Nothing to write: nothing set, the caller's code kept.
    int q[2];
    ASSERT_EQ(::pipe(q), 0);
    // Starts with an error on purpose: a call with zero bytes must not clear it, so a caller can't
    // read success out of such a call.
    boost::system::error_code kept = qm::make_error_code(qm::EC_CANCELED);
    nb_write(q[1], "", 0, kept);
    EXPECT_EQ(kept, qm::make_error_code(qm::EC_CANCELED));
    ::close(q[0]);
    ::close(q[1]);
}

TEST(FileIo, WriteToAFullDeviceReportsItsErrno)
{
    // On Linux each write to this device fails with ENOSPC, which gives a full disk without
    // filling one.
    int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    boost::system::error_code ec;
    nb_write(fd, "abc", 3, ec);
    EXPECT_EQ(ec, boost::system::error_code(ENOSPC, boost::system::system_category()));
    ::close(fd);
}

TEST(FileIo, ReadErrors)
{
    std::string path;
    int fd = px_make_scratch_file("px-read", path);
    ASSERT_GE(fd, 0);
    ::unlink(path.c_str());
    std::string const thirty(30, 'z');
    ASSERT_EQ(::write(fd, thirty.data(), thirty.size()), 30);
    ::lseek(fd, 0, SEEK_SET);
    char buf[64];
    try {
        // Asks for 64 bytes where 30 exist. The end of the file is an error here, not a short
        // result.
        nb_read_exact(fd, buf, sizeof buf);
        FAIL() << "no exception";
    } catch (boost::system::system_error const&) {
        FAIL() << "wrong exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "unexpected eof");
    }
    // The 30 bytes were consumed.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 30);
    // Asking for nothing succeeds even at the end of the file.
    EXPECT_NO_THROW(nb_read_exact(fd, buf, 0));
    ::close(fd);

    try {
        nb_read_exact(-1, buf, 1);
        FAIL() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(EBADF, boost::system::system_category()));
        EXPECT_STREQ(e.what(), "read: Bad file descriptor [system:9]");
    }
}

} // namespace
