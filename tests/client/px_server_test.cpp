// The client-socket server: socket directory, binding, reuse, re-creation,
// ownership, and what happens to accepted connections.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "client/px_server.h"
#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/registry_fixture.h"
#include "common/sanitizer.h"
#include "common/scratch_dir.h"
#include "framework/nb_log.h"

namespace fs = boost::filesystem;

namespace {

// The fixture drives server and test clients from one thread: nothing is accepted or answered
// unless the test turns the loop through run_until. `base` is the run_dir of the first
// configuration, and a test may move the server elsewhere with use_run_dir.
class Server : public testing::Test
{
protected:
    void SetUp() override
    {
        base = px_make_scratch_dir("px-server");
        use_run_dir(base);
    }
    void TearDown() override
    {
        // The server goes while its directory still exists, since its destruction removes the
        // socket directory itself. Only then is the scratch tree deleted.
        f.inventory.reset();
        fs::remove_all(base);
    }

    void use_run_dir(std::string const& run_dir)
    {
        auto config = px_stderr_config(qm::LOG_LEVEL_ERROR);
        config.set_run_dir(run_dir);
        // The increment comes first, so the first configuration has revision 1 and no two in a
        // test share a number.
        f.configure(config, ++revision);
    }

    px_server_t& server() { return *f.inventory->server; }
    // Built from `base`, not from the current run_dir. After use_run_dir(other) it still names the
    // old directory, which is how a test checks that the old one is gone.
    std::string socket_dir() const { return base + "/.com.quelm.pellax"; }

    // Connects to the socket, sends a frame of length 0 (which every link
    // refuses) and runs the loop until the daemon side has accepted the
    // connection and closed it again.
    testing::AssertionResult accepted_and_closed(std::string const& path)
    {
        // Non-blocking, because the loop that must accept the connection runs in this same thread:
        // a read that blocked here would wait forever. The connect itself needs no accept, only
        // room in the backlog.
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // One byte less than the array is copied into a zeroed struct, so the path stays
        // terminated. The longest path that fits whole is 107 bytes.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            // Saved first, since close() may overwrite errno.
            int const e = errno;
            ::close(fd);
            return testing::AssertionFailure() << "connect: " << std::strerror(e);
        }
        char const empty_frame[4] = {0, 0, 0, 0};
        if (::write(fd, empty_frame, sizeof empty_frame) != sizeof empty_frame) {
            ::close(fd);
            return testing::AssertionFailure() << "write: " << std::strerror(errno);
        }
        bool const closed = f.run_until([&] {
            char c;
            // Zero is end of file, so the other side has closed. While the connection is open and
            // silent, read gives -1 and the loop goes on turning.
            return ::read(fd, &c, 1) == 0;
        }, 5000);
        ::close(fd);
        if (!closed)
            return testing::AssertionFailure() << "connection not accepted and closed";
        return testing::AssertionSuccess();
    }

    // Sends a request on a client connection and runs the loop until the
    // link has answered it.
    testing::AssertionResult served(client_peer_t& client)
    {
        client.send(px_client_message(px::ClientMessage::UNSUBSCRIBE_FROM_THREATS));
        // The result is not looked at: when the time runs out without an answer, the receive below
        // decides what is reported.
        f.run_until([&] { return !client.quiet(0); }, 5000);
        px::ServerMessage answer;
        auto r = client.receive(answer, 1000);
        // An answer with another tag counts as a failure and is printed, so a refusal by the link
        // is not taken for service.
        if (r && answer.tag() != px::ServerMessage::THREATS_ALARM)
            return testing::AssertionFailure() << "answered " << answer.ShortDebugString();
        return r;
    }

    registry_fixture_t f;
    std::string base;
    std::uint32_t revision = 0;
};

// Gives 0 when nothing is at the path. lstat looks at the entry itself, so a link put in place of
// the socket shows its own inode.
ino_t inode_of(std::string const& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives 0 for a missing entry, and with that value S_ISSOCK and S_ISDIR are both false.
mode_t mode_of(std::string const& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

} // namespace

TEST_F(Server, ClientSocketIsMadeReusedAndServed)
{
    std::uint32_t const uid = ::getuid();
    auto const path = server().create_client_socket(uid).string();
    EXPECT_EQ(socket_dir() + "/" + std::to_string(uid), path);
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    // The mask drops the file type but keeps setuid, setgid and sticky, so an unexpected special
    // bit fails the comparison too.
    EXPECT_EQ(0700u, mode_of(path) & 07777);
    // With 0711 other users can pass through to a socket whose name they know, but cannot list the
    // directory.
    EXPECT_EQ(0711u, mode_of(socket_dir()) & 07777);
    ino_t const first = inode_of(path);

    EXPECT_EQ(path, server().create_client_socket(uid).string());
    EXPECT_EQ(first, inode_of(path)) << "the second request bound anew";
    EXPECT_TRUE(accepted_and_closed(path));
    // A second connection shows that the server listens on after an accept, which one connection
    // alone would leave open.
    EXPECT_TRUE(accepted_and_closed(path)) << "the socket stopped accepting";
}

TEST_F(Server, LorvikSocketBelongsToTheDaemonsUid)
{
    auto const path = server().create_lorvik_socket().string();
    EXPECT_EQ(socket_dir() + "/lorvik", path);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(::getuid(), st.st_uid);
    EXPECT_TRUE(accepted_and_closed(path));
}

TEST_F(Server, SocketFileRemovedBySomeoneElseIsBoundAgain)
{
    auto const path = server().create_lorvik_socket().string();
    // The server still holds its listening socket, but no client can reach it without the name.
    // The next request therefore has to look at the file system, not just at what it bound
    // earlier.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    EXPECT_EQ(path, server().create_lorvik_socket().string());
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));
    EXPECT_TRUE(accepted_and_closed(path));
}

TEST_F(Server, WhatStandsAtTheSocketPath)
{
    // Made ahead of the server, so that a file can already stand where the socket belongs. A plain
    // file there is replaced.
    ASSERT_EQ(0, ::mkdir(socket_dir().c_str(), 0711));
    std::string const path = socket_dir() + "/lorvik";
    std::ofstream(path) << "stale";
    EXPECT_EQ(path, server().create_lorvik_socket().string());
    EXPECT_TRUE(S_ISSOCK(mode_of(path)));

    std::string const uid_path = socket_dir() + "/" + std::to_string(::getuid());
    ASSERT_EQ(0, ::mkdir(uid_path.c_str(), 0700));
    // With an entry inside, the directory can be removed neither by unlink nor by rmdir. The
    // request must fail and leave it standing.
    std::ofstream(uid_path + "/inside") << "x";
    EXPECT_THROW(server().create_client_socket(::getuid()), fs::filesystem_error);
    EXPECT_TRUE(S_ISDIR(mode_of(uid_path)));
}

TEST_F(Server, DirectoryModeIsRepairedAtEveryRequest)
{
    server().create_lorvik_socket();
    // 0755 would let others list the directory. The second request finds socket and directory in
    // place and must still put the mode back.
    ASSERT_EQ(0, ::chmod(socket_dir().c_str(), 0755));
    server().create_lorvik_socket();
    EXPECT_EQ(0711u, mode_of(socket_dir()) & 07777);
}

TEST_F(Server, NewDirectoryIsReachableUnderARestrictiveUmask)
{
    // This mask would turn a plain mkdir with 0711 into 0710 and shut out other users. The umask
    // belongs to the whole process, so it is put back before the check.
    mode_t const old = ::umask(027);
    server().create_lorvik_socket();
    ::umask(old);
    EXPECT_EQ(0711u, mode_of(socket_dir()) & 07777);
}

TEST_F(Server, MissingParentDirectory)
{
    // Two levels are missing. Only the socket directory itself may be made, so mkdir fails with
    // ENOENT, which is the 2 in the expected text.
    use_run_dir(base + "/no/such");
    try {
        server().create_lorvik_socket();
        ADD_FAILURE() << "no error";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(std::string("mkdir: No such file or directory [system:2]: \"") + base
                      + "/no/such/.com.quelm.pellax\"",
                  e.what());
    }
}

TEST_F(Server, PathLengthLimitAndUmask)
{
    // run_dir + "/.com.quelm.pellax/lorvik" is exactly 107 bytes.
    std::string run_dir = base + "/";
    // The suffix is 18 bytes for "/.com.quelm.pellax" and 7 for "/lorvik", 25 together, so run_dir
    // is padded to 82. The scratch path with its slash must not be longer than that: the
    // subtraction is unsigned and would wrap.
    run_dir += std::string(107 - 25 - run_dir.size(), 'd');
    ASSERT_EQ(0, ::mkdir(run_dir.c_str(), 0755));
    use_run_dir(run_dir);
    auto const path = server().create_lorvik_socket().string();
    EXPECT_EQ(107u, path.size());
    EXPECT_TRUE(accepted_and_closed(path));

    // One more byte gives a socket path of 108, which leaves no room in sun_path for the
    // terminating zero.
    std::string const longer = run_dir + "e";
    ASSERT_EQ(0, ::mkdir(longer.c_str(), 0755));
    use_run_dir(longer);
    // The umask can only be read by setting it, hence the pair of calls. Comparing before and
    // after shows that the failed request left no changed mask behind.
    mode_t const before = ::umask(022);
    ::umask(before);
    try {
        server().create_lorvik_socket();
        ADD_FAILURE() << "no error";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(ENAMETOOLONG, e.code().value());
    }
    mode_t const after = ::umask(022);
    ::umask(after);
    EXPECT_EQ(before, after);
}

TEST_F(Server, NewRunDirRemovesTheOldDirectory)
{
    auto const old_path = server().create_lorvik_socket().string();
    std::string const other = base + "/other";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
    use_run_dir(other);
    auto const path = server().create_lorvik_socket().string();
    EXPECT_EQ(other + "/.com.quelm.pellax/lorvik", path);
    // The old directory under `base` must be gone once the new run_dir has had its first socket
    // request.
    EXPECT_NE(0, ::access(socket_dir().c_str(), F_OK));
    EXPECT_TRUE(accepted_and_closed(path));
}

// A client that connected through a socket directory left behind for a new
// run_dir stays connected, whether its connection was accepted before the
// directory went or was still waiting to be; clients of the new directory
// are served as well.
TEST_F(Server, ConnectionsThroughAnAbandonedDirectoryAreServed)
{
    std::uint32_t const uid = ::getuid();
    auto const old_path = server().create_client_socket(uid).string();
    client_peer_t accepted(old_path);
    // An answer proves that this connection was accepted before run_dir changes.
    ASSERT_TRUE(served(accepted));
    std::string const other = base + "/other";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
    use_run_dir(other);
    // The loop does not turn before the next socket request.
    client_peer_t waiting(old_path);
    // This request removes the old directory while `waiting` is still in the backlog of the old
    // socket. The assertion below makes sure the old path is really gone, so the clients are
    // tested in that state.
    auto const new_path = server().create_client_socket(uid).string();
    ASSERT_NE(0, ::access(old_path.c_str(), F_OK));
    client_peer_t later(new_path);

    std::pair<char const*, client_peer_t*> const clients[] = {
        {"accepted before", &accepted}, {"waiting in the backlog", &waiting}, {"of the new directory", &later}};
    for (auto const& c : clients)
        EXPECT_TRUE(served(*c.second)) << c.first;
}

TEST_F(Server, DestructionRemovesTheDirectory)
{
    server().create_lorvik_socket();
    // TearDown resets the inventory again, which does nothing on an empty pointer.
    f.inventory.reset();
    EXPECT_NE(0, ::access(socket_dir().c_str(), F_OK));
}

// Out of descriptors for a while: each socket with a connection waiting logs
// its failure once (not at every retry), goes on accepting by itself once
// descriptors are free again, and says so once.
TEST_F(Server, AcceptingResumesAfterRunningOutOfDescriptors)
{
#if defined(PX_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors for its checks";
#endif
    // A child process keeps the lowered limit, the full descriptor table and the log threshold
    // away from other tests. Its exit status names the stage that failed: 2 for the limit, 3 for
    // connecting, 4 for the recovery, 5 for accepting afterwards.
    auto const result = run_in_child([this] {
        nb_log_threshold = NB_LOG_NOTICE;
        std::vector<std::string> const paths = {server().create_lorvik_socket().string(),
                                                server().create_client_socket(::getuid()).string()};
        std::vector<int> clients;
        // The client sockets are made before the table is filled, as none could be had later.
        for (std::size_t i = 0; i < paths.size(); ++i)
            clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));

        // Leave no descriptor free for the accepts (with a small limit, so
        // that filling the table stays cheap).
        rlimit limit;
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 512;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(2);
        std::vector<int> fillers;
        // Ends at the first open that fails, when the table is full.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
            fillers.push_back(fd);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, paths[i].c_str(), sizeof addr.sun_path - 1);
            // Connecting works although no descriptor is free: the client's socket exists already,
            // and the server needs a new one only at accept.
            if (::connect(clients[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                ::_exit(3);
            // A frame of length 0: the link closes as soon as it is accepted.
            char const empty_frame[4] = {0, 0, 0, 0};
            if (::write(clients[i], empty_frame, sizeof empty_frame) != sizeof empty_frame)
                ::_exit(3);
        }
        // The condition is never true, so the loop runs for the whole time and leaves room for
        // repeated failures.
        f.run_until([] { return false; }, 1000);  // accepts fail with EMFILE, and are retried
        for (int fd : fillers)
            ::close(fd);
        for (int client : clients) {
            bool const served = f.run_until([&] {
                char c;
                return ::read(client, &c, 1) == 0;
            }, 5000);
            if (!served)
                ::_exit(4);
        }
        // Accepting goes on without another line.
        ::_exit(accepted_and_closed(paths[0]) && accepted_and_closed(paths[1]) ? 0 : 5);
    });
    EXPECT_EQ(0, result.status) << result.err;
    auto const count = [&](std::string const& text) {
        std::size_t n = 0;
        for (std::size_t at = result.err.find(text); at != std::string::npos; at = result.err.find(text, at + 1))
            ++n;
        return n;
    };
    // Two sockets with one line each make 2. A line at every retry would give more, and a single
    // line shared by both would give 1.
    EXPECT_EQ(2u, count(": Too many open files\n")) << result.err;
    // Counts every notice that starts this way, so together with the next check it shows that the
    // server logged no notice besides the two about accepting again.
    EXPECT_EQ(2u, count("Notice: Server ")) << result.err;
    EXPECT_EQ(2u, count(": accepting again\n")) << result.err;
}
