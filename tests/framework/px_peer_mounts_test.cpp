#include "framework/px_peer_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "framework/px_fd.h"

namespace {

// Where the process that makes the listening socket is when it listens, and
// whether it is still there when the connection is asked about.
enum class maker_t
{
    this_process,
    child_in_its_own_namespace,
    child_that_ended,
};

// A local socket connected to one that `maker` made listen at `path`.
class connection_t
{
public:
    connection_t(maker_t maker, std::string const& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener_.valid()
            || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            why_ = std::string("socket: ") + std::strerror(errno);
            return;
        }
        if (maker == maker_t::this_process) {
            if (::listen(listener_, 4) != 0)
                why_ = std::string("listen: ") + std::strerror(errno);
        } else if (!listen_in_child(maker)) {
            return;
        }
        socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket_.valid() || ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            why_ = std::string("connect: ") + std::strerror(errno);
    }
    ~connection_t()
    {
        // The child waits for the end of the pipe.
        done_.reset();
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }
    connection_t(connection_t const&) = delete;
    connection_t& operator=(connection_t const&) = delete;

    int socket() const { return socket_; }
    pid_t child() const { return child_; }
    std::string const& why() const { return why_; }

private:
    // A child makes the socket this process holds listen (as itself, in a
    // mount namespace of its own or not), then waits for the end of
    // `done_`, or ends at once.
    bool listen_in_child(maker_t maker)
    {
        int ready[2], done[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
            why_ = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        pid_t const pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            if (maker == maker_t::child_in_its_own_namespace && ::unshare(CLONE_NEWNS) != 0)
                ::_exit(2);
            if (::listen(listener_, 4) != 0)
                ::_exit(3);
            char const one = '1';
            if (::write(ready[1], &one, 1) != 1)
                ::_exit(4);
            char got = 0;
            if (maker == maker_t::child_in_its_own_namespace)
                while (::read(done[0], &got, 1) > 0) {
                }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_.reset(done[1]);
        char got = 0;
        bool const listening = pid > 0 && ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
        if (pid > 0 && maker == maker_t::child_that_ended)
            ::waitpid(pid, nullptr, 0);
        else
            child_ = pid;
        if (!listening)
            why_ = "the child did not listen";
        return listening;
    }

    px_fd_t listener_;
    px_fd_t socket_;
    px_fd_t done_;
    pid_t child_ = -1;
    std::string why_;
};

std::string own_namespace()
{
    struct stat st {};
    return ::stat("/proc/self/ns/mnt", &st) == 0 ? "mnt:[" + std::to_string(st.st_ino) + "]" : "";
}

} // namespace

// The peer is the process that made the listening socket: in this process's
// namespace, in one of its own (named, and not this one), or ended (not
// known, and never read from whoever has its pid now).
TEST(PeerMounts, TellsWhereTheProcessThatListensIs)
{
    struct case_t
    {
        char const* name;
        maker_t maker;
        px_peer_mounts_t::state_t state;
    };
    case_t const cases[] = {
        {"this process", maker_t::this_process, px_peer_mounts_t::same},
        {"a child in a mount namespace of its own", maker_t::child_in_its_own_namespace, px_peer_mounts_t::other},
        {"a child that has ended", maker_t::child_that_ended, px_peer_mounts_t::unknown},
    };
    scratch_dir_t dir("peer-mounts");
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        connection_t const connection(c.maker, dir.path() + "/s" + std::to_string(++n));
        ASSERT_TRUE(connection.why().empty()) << connection.why();
        px_peer_mounts_t const got = px_peer_mounts(connection.socket());
        EXPECT_EQ(c.state, got.state) << got.why;
        EXPECT_EQ(own_namespace(), got.own);
        switch (c.state) {
        case px_peer_mounts_t::same:
            EXPECT_EQ(::getpid(), got.pid);
            EXPECT_EQ(got.own, got.peer);
            break;
        case px_peer_mounts_t::other:
            EXPECT_EQ(connection.child(), got.pid);
            EXPECT_EQ(0u, got.peer.rfind("mnt:[", 0)) << got.peer;
            EXPECT_NE(got.own, got.peer);
            break;
        case px_peer_mounts_t::unknown:
            EXPECT_TRUE(got.peer.empty()) << got.peer;
            EXPECT_NE(std::string::npos, got.why.find("has ended")) << got.why;
            break;
        }
    }
}

// A descriptor that is no connected socket tells nothing.
TEST(PeerMounts, NothingIsKnownOfWhatIsNoConnection)
{
    px_fd_t const unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    px_fd_t const file(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int const fd : {static_cast<int>(unconnected), static_cast<int>(file), -1}) {
        px_peer_mounts_t const got = px_peer_mounts(fd);
        EXPECT_EQ(px_peer_mounts_t::unknown, got.state) << fd;
        EXPECT_FALSE(got.why.empty());
    }
}
