#include "framework/px_peer_mounts.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/px_fd.h"

// Linux 6.5; the C library's headers may not have it yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// The mount namespace at `path` (a "ns/mnt" of /proc): its identity and
// name; false with errno set when it cannot be read.
bool read_namespace(std::string const& path, struct stat& st, std::string& name)
{
    if (::stat(path.c_str(), &st) != 0)
        return false;
    name = "mnt:[" + std::to_string(st.st_ino) + "]";
    return true;
}

} // namespace

px_peer_mounts_t px_peer_mounts(int socket)
{
    px_peer_mounts_t out;
    auto const unknown = [&](std::string why) {
        out.state = px_peer_mounts_t::unknown;
        out.why = std::move(why);
        return out;
    };
    struct stat own {};
    if (!read_namespace("/proc/self/ns/mnt", own, out.own))
        return unknown(std::string("this process's mount namespace cannot be read: ") + std::strerror(errno));
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return unknown(std::string("the peer is not known: ") + std::strerror(errno));
    out.pid = cred.pid;
    if (cred.pid <= 0)
        return unknown("the peer's process is not in this process's pid namespace");
    int pidfd = -1;
    length = sizeof pidfd;
    int const pin_error = ::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 ? 0 : errno;
    px_fd_t const process(pidfd);
    bool const pinned = process.valid();
    // A kernel that does not know the option: the pid alone. EINVAL is a
    // kernel that knows it and has no process for the peer any more (its
    // maker ended): its pid may be another's by now.
    if (!pinned && pin_error != ENOPROTOOPT)
        return unknown("the process " + std::to_string(cred.pid) + " that made the peer's socket has ended");
    struct stat peer {};
    std::string name;
    bool const read = read_namespace("/proc/" + std::to_string(cred.pid) + "/ns/mnt", peer, name);
    int const read_error = errno;
    // Read from the peer itself only if it still lives: else its pid may be
    // another's by now.
    if (pinned && ::syscall(SYS_pidfd_send_signal, static_cast<int>(process), 0, nullptr, 0) != 0)
        return unknown("the process " + std::to_string(cred.pid) + " that made the peer's socket has ended");
    if (!read)
        return unknown("the mount namespace of the process " + std::to_string(cred.pid)
                       + " that made the peer's socket cannot be read: " + std::strerror(read_error));
    out.peer = name;
    out.state = peer.st_dev == own.st_dev && peer.st_ino == own.st_ino ? px_peer_mounts_t::same
                                                                        : px_peer_mounts_t::other;
    return out;
}
