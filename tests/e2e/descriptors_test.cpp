// The running daemon's open descriptors, read from /proc: what it opens is
// closed on exec, and socket directories it leaves behind take no
// descriptors with them.
#include <sys/socket.h>
#include <sys/un.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/monitor_peer.h"
#include "common/pellax_process.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

namespace {

// The daemon's open descriptor numbers.
std::vector<int> descriptors(pid_t pid)
{
    std::vector<int> fds;
    std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                fds.push_back(std::stoi(e->d_name));
        ::closedir(d);
    }
    return fds;
}

// What a descriptor of the daemon names ("socket:[123]", a path, ...).
std::string target_of(pid_t pid, int fd)
{
    std::string const link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char buffer[4096];
    ssize_t const n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The daemon's sockets and the descriptors it holds below `dir`: what a
// change of run_dir may add. Passing descriptors of its workers (the mount
// table, the password database) are not counted.
std::size_t run_descriptors(pid_t pid, std::string const& dir)
{
    std::size_t n = 0;
    for (int fd : descriptors(pid)) {
        std::string const target = target_of(pid, fd);
        if (target.compare(0, 7, "socket:") == 0 || target.compare(0, dir.size(), dir) == 0)
            ++n;
    }
    return n;
}

// The open flags of a descriptor of the daemon, from its fdinfo.
long open_flags(pid_t pid, int fd)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key, value;
    while (in >> key >> value)
        if (key == "flags:")
            return std::stol(value, nullptr, 8);
    return -1;
}

qm::PellaxConfig logged_to_file(std::string const& dir)
{
    qm::PellaxConfig config;
    config.set_log_level(qm::LOG_LEVEL_DEBUG);
    config.mutable_actual_log()->set_type(qm::Log::FILE);
    config.mutable_actual_log()->set_path(dir + "/pellax.log");
    config.set_run_dir(dir);
    return config;
}

} // namespace

// Everything the daemon opens for its configuration and its requests (the
// log file, listening sockets) is closed on exec; only what it inherited may
// be passed on.
TEST(Descriptors, EveryDescriptorTheDaemonOpensIsClosedOnExec)
{
    pellax_process_t daemon;
    ASSERT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
    // Inherited or opened before the configuration, by number and what it
    // names: a number a passing descriptor had then may be the log file's
    // or a socket's now.
    std::vector<std::pair<int, std::string>> at_start;
    for (int fd : descriptors(daemon.pid()))
        at_start.emplace_back(fd, target_of(daemon.pid(), fd));
    daemon.monitor().send(px_config_response(logged_to_file(daemon.dir()), 1));
    ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION));
    auto socket_request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
    socket_request.set_uid(::getuid());
    daemon.monitor().send(socket_request);
    daemon.monitor().send(px_morvad_message(In::CREATE_LORVIK_SOCKET_REQUEST));
    ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_SOCKET_RESPONSE));
    ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_LORVIK_SOCKET_RESPONSE));

    int checked = 0;
    for (int fd : descriptors(daemon.pid())) {
        if (std::find(at_start.begin(), at_start.end(), std::make_pair(fd, target_of(daemon.pid(), fd))) !=
            at_start.end())
            continue;
        // A worker's passing descriptor may be closed, and its number taken
        // again, between any two reads: a reading counts when the number
        // names the same thing before and after its fdinfo is read. A number
        // that is free, or never holds still, belongs to a passing worker.
        long flags = -1;
        std::string target;
        for (auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             std::chrono::steady_clock::now() < give_up;
             std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
            target = target_of(daemon.pid(), fd);
            if (target.empty())
                break;
            flags = open_flags(daemon.pid(), fd);
            if (flags >= 0 && target_of(daemon.pid(), fd) == target)
                break;
            flags = -1;
        }
        if (flags < 0)
            continue;
        EXPECT_NE(0, flags & O_CLOEXEC) << "descriptor " << fd << " (" << target
                                        << ") is inherited by programs the daemon runs";
        ++checked;
    }
    EXPECT_GE(checked, 3) << "the log file and two listening sockets at least";
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
}

// Every change of run_dir leaves a socket directory behind; its listening
// sockets go with it, so the daemon's descriptors do not grow with the
// changes. A client connected through the first directory is still served,
// and so is one of the last.
TEST(Descriptors, AbandonedSocketDirectoriesTakeTheirSocketsAlong)
{
    pellax_process_t daemon;
    ASSERT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
    std::size_t settled = 0;
    std::unique_ptr<client_peer_t> early;
    std::string last_socket;
    for (int i = 1; i <= 60; ++i) {
        std::string const run_dir = daemon.dir() + "/run" + std::to_string(i);
        ASSERT_EQ(0, ::mkdir(run_dir.c_str(), 0755));
        qm::PellaxConfig config = px_stderr_config(qm::LOG_LEVEL_NOTICE);
        config.set_run_dir(run_dir);
        daemon.monitor().send(px_config_response(config, static_cast<std::uint32_t>(i)));
        ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION));
        auto socket_request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
        socket_request.set_uid(::getuid());
        daemon.monitor().send(socket_request);
        daemon.monitor().send(px_morvad_message(In::CREATE_LORVIK_SOCKET_REQUEST));
        Out answer;
        ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_SOCKET_RESPONSE, &answer));
        EXPECT_EQ(run_dir + "/.com.quelm.pellax/" + std::to_string(::getuid()), answer.client_socket());
        ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_LORVIK_SOCKET_RESPONSE));
        if (i == 1)
            early = std::make_unique<client_peer_t>(answer.client_socket());
        last_socket = answer.client_socket();
        if (i == 5)
            settled = run_descriptors(daemon.pid(), daemon.dir());
    }
    EXPECT_EQ(settled, run_descriptors(daemon.pid(), daemon.dir()));
    client_peer_t late(last_socket);
    for (client_peer_t* client : {early.get(), &late}) {
        client->send(px_client_message(px::ClientMessage::UNSUBSCRIBE_FROM_THREATS));
        px::ServerMessage reply;
        ASSERT_TRUE(client->receive(reply)) << (client == &late ? "last" : "first") << " directory";
        EXPECT_EQ(px::ServerMessage::THREATS_ALARM, reply.tag()) << reply.ShortDebugString();
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
}
