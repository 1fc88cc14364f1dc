// Whether the process at the other end of a connected local socket sees this
// process's mounts: whether it is in the same mount namespace.
//
// The peer is the process that the kernel names for the socket
// (SO_PEERCRED): for a socket connected to a listener, the process that
// made the listening socket. Its namespace is read from
// "/proc/<pid>/ns/mnt" and held to that process by a descriptor of the
// process itself (SO_PEERPIDFD), so a pid that another process took after
// the peer ended is never read for it; a kernel without that descriptor
// (before Linux 6.5) is trusted on the pid alone, and one that knows it but
// has no process for the peer (EINVAL) leaves the state unknown.
//
// The process that made the listener need not be the one that serves the
// link (socket activation, pre-forked workers that move elsewhere): this
// names a namespace in words; what the peer reaches is known only by
// trying it (scan/px_kp_connector.h).
//
// Nothing here throws; any thread.
#pragma once

#include <sys/types.h>

#include <string>

struct px_peer_mounts_t
{
    enum state_t
    {
        // In this process's mount namespace.
        same,
        // In another one.
        other,
        // Not known: the peer has ended, is not in this process's pid
        // namespace, or its namespace cannot be read (`why`).
        unknown,
    };
    state_t state = unknown;
    // The peer's pid, as this process's pid namespace numbers it (0: none).
    pid_t pid = 0;
    // The namespaces as the kernel names them ("mnt:[4026531841]"): the
    // peer's (empty while not known) and this process's.
    std::string peer;
    std::string own;
    // Why the state is unknown (a log text).
    std::string why;
};

px_peer_mounts_t px_peer_mounts(int socket);
