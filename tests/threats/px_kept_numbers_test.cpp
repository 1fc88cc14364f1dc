#include "threats/px_kept_numbers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "error.pb.h"
#include "framework/nb_error.h"

namespace {

using namespace std::chrono_literals;

// One request for a slot: the uid asking, and whether it is given one.
struct step_t
{
    std::uint32_t uid;
    bool given;
};

// Asks for a slot at each step in turn, keeping those given in `slots`.
template <std::size_t N>
void take_in_turn(px_kept_numbers_t& kept, step_t const (&steps)[N], std::vector<px_kept_numbers_t::slot_t>& slots)
{
    for (auto const& s : steps) {
        SCOPED_TRACE("uid " + std::to_string(s.uid) + " after " + std::to_string(kept.held()));
        px_kept_numbers_t::slot_t slot = kept.take(s.uid);
        EXPECT_EQ(s.given, slot.valid());
        if (slot.valid())
            slots.push_back(std::move(slot));
    }
}

// A descriptor of nothing, to be kept.
px_fd_t a_number() { return px_fd_t(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Runs `io` until `done` or about five seconds have passed.
template <class F>
bool run_until(boost::asio::io_context& io, F done)
{
    for (int i = 0; i < 500 && !done(); ++i) {
        io.restart();
        io.run_for(10ms);
    }
    return done();
}

// A child process connected to a listening socket of the test, as an engine
// is to the daemon; killed and reaped on destruction.
struct peer_process_t
{
    explicit peer_process_t(std::string const& socket_path)
    {
        px_fd_t const listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        if (pid > 0)
            connected.reset(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    ~peer_process_t() { end(); }
    void end()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    pid_t pid = -1;
    px_fd_t connected;
};

// Slots are bounded per uid and in all; root has its own beside the shared
// ones; a slot let go of makes room again.
TEST(KeptNumbers, SlotsAreBoundedPerUidAndInAllAndRootHasItsOwn)
{
    boost::asio::io_context io;
    px_kept_numbers_t kept(io, px_kept_limits_t{2, 5, 3});
    std::vector<px_kept_numbers_t::slot_t> slots;
    // Each step: the uid asking and whether it gets a slot.
    step_t const steps[] = {
        {1000, true}, {1000, true}, {1000, false},  // its own bound
        {1001, true}, {1001, true}, {1002, true},   // 5 shared
        {1002, false}, {1003, false},               // the shared bound, a fresh uid too
        {0, true},    {0, true},    {0, true},      // root, beside them
        {0, false},
    };
    take_in_turn(kept, steps, slots);
    EXPECT_EQ(8u, kept.held());
    EXPECT_EQ(2u, kept.held(1000));
    EXPECT_EQ(3u, kept.held(0));

    // One of 1000's goes: room for a fresh uid, not for a second one.
    slots.erase(slots.begin());
    EXPECT_EQ(1u, kept.held(1000));
    px_kept_numbers_t::slot_t fresh = kept.take(1003);
    EXPECT_TRUE(fresh.valid());
    EXPECT_FALSE(kept.take(1004).valid());
    fresh.reset();
    EXPECT_EQ(0u, kept.held(1003));

    boost::system::error_code const ec = px_kept_numbers_t::limit_code();
    EXPECT_EQ(qm::EC_LIMIT_REACHED, nb_error_code_to_proto_error(ec));
    EXPECT_NE(std::string::npos, ec.message().find("engine link was lost")) << ec.message();
}

// However many uids hold slots, the last shared ones go only to uids that
// hold none: a uid that holds some stops short of them, a fresh uid takes
// one of them, until the shared bound.
TEST(KeptNumbers, TheLastSharedSlotsAreForUidsThatHoldNone)
{
    boost::asio::io_context io;
    px_kept_limits_t const limits{4, 8, 2};
    ASSERT_EQ(2u, limits.newcomers());
    px_kept_numbers_t kept(io, limits);
    std::vector<px_kept_numbers_t::slot_t> slots;
    step_t const steps[] = {
        {1000, true}, {1000, true}, {1000, true}, {1000, true}, {1000, false},  // its own bound
        {1001, true}, {1001, true}, {1001, false},                              // 6: the rest is for newcomers
        {1000, false},
        {1002, true},  {1002, false},  // a newcomer's one
        {1003, true},                  // 8: the shared bound
        {1004, false}, {1001, false},
        {0, true}, {0, true}, {0, false},  // root's own
    };
    take_in_turn(kept, steps, slots);
    EXPECT_EQ(10u, kept.held());
    // A newcomer's slot goes: room for another newcomer, none for the uids
    // that hold some.
    slots.erase(slots.begin() + 6);
    EXPECT_EQ(0u, kept.held(1002));
    EXPECT_FALSE(kept.take(1001).valid());
    EXPECT_TRUE(kept.take(1005).valid());
}

// The users' shared bound follows the descriptors a process may hold: a
// quarter of them, never fewer than 16, never more than 65536.
TEST(KeptNumbers, TheSharedBoundFollowsTheDescriptorLimit)
{
    struct case_t
    {
        std::uint64_t descriptors;
        unsigned shared;
    };
    case_t const cases[] = {
        {0, 16}, {64, 16}, {1024, 256}, {20000, 5000}, {1u << 20, 65536}, {UINT64_MAX, 65536},
    };
    for (auto const& c : cases) {
        px_kept_limits_t const limits = px_kept_limits_for(c.descriptors);
        EXPECT_EQ(c.shared, limits.shared) << c.descriptors;
        EXPECT_EQ(4u, limits.per_uid);
        EXPECT_EQ(8u, limits.root);
    }
    struct rlimit limit {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    EXPECT_EQ(px_kept_limits_for(limit.rlim_cur).shared, px_kept_limits_of_process().shared);
}

// Numbers still kept when the budget goes stay taken, on what was put on
// them, until the process ends: an engine may still be at their requests.
TEST(KeptNumbers, NumbersKeptWhenTheBudgetGoesStayTaken)
{
    int number_kept = -1;
    {
        boost::asio::io_context io;
        px_kept_numbers_t kept(io);
        ASSERT_LE(0, kept.nothing());
        px_fd_t number = a_number();
        number_kept = number;
        kept.keep(kept.take(1000), std::move(number), 0, px_fd_t(), 1h);
    }
    EXPECT_TRUE(is_open(number_kept));
    ::close(number_kept);
}

// A kept number, with its slot, goes when the engine process that held the
// link has ended; numbers kept for one process share one pidfd; without a
// process to watch, a number goes after its limit.
TEST(KeptNumbers, AKeptNumberGoesWhenItsEngineEndsOrItsLimitPasses)
{
    scratch_dir_t dir("kept-numbers");
    peer_process_t engine(dir.path() + "/engine.sock");
    ASSERT_GT(engine.pid, 0);
    ASSERT_TRUE(engine.connected.valid());
    pid_t pid = 0;
    px_fd_t process = px_open_peer_process(engine.connected, pid);
    ASSERT_TRUE(process.valid()) << std::strerror(errno);
    EXPECT_EQ(engine.pid, pid);

    boost::asio::io_context io;
    px_kept_numbers_t kept(io);
    std::vector<int> numbers;
    for (int i = 0; i < 2; ++i) {
        px_fd_t number = a_number();
        numbers.push_back(number);
        kept.keep(kept.take(1000), std::move(number), pid, px_fd_t(::fcntl(process, F_DUPFD_CLOEXEC, 0)), 1h);
    }
    px_fd_t alone = a_number();
    int const alone_number = alone;
    kept.keep(kept.take(1000), std::move(alone), 0, px_fd_t(), 300ms);
    EXPECT_EQ(3u, kept.kept());
    EXPECT_EQ(3u, kept.held(1000));
    EXPECT_EQ(1u, kept.watched());

    // Nothing goes while the engine runs and the limit has not passed.
    io.run_for(50ms);
    EXPECT_EQ(3u, kept.kept());

    EXPECT_TRUE(run_until(io, [&] { return kept.kept() == 2; })) << "the limit of the unwatched one";
    EXPECT_FALSE(is_open(alone_number));

    engine.end();
    EXPECT_TRUE(run_until(io, [&] { return kept.kept() == 0; }));
    EXPECT_EQ(0u, kept.held());
    EXPECT_EQ(0u, kept.watched());
    for (int n : numbers)
        EXPECT_FALSE(is_open(n)) << n;
}

} // namespace
