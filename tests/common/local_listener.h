// A listening local socket in a private directory, for tests that play the
// server end of a link by hand.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/scratch_dir.h"

class local_listener_t
{
public:
    // Listens on "<socket_name>" in a new scratch directory named after
    // `dir_name` (scratch_dir_t).
    local_listener_t(std::string const& dir_name, std::string const& socket_name)
        : dir_(dir_name)
        , path_(dir_.path() + "/" + socket_name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    ~local_listener_t() { ::close(fd_); }
    local_listener_t(local_listener_t const&) = delete;
    local_listener_t& operator=(local_listener_t const&) = delete;

    std::string const& path() const { return path_; }
    // The connect of the link under test has completed synchronously, so the
    // peer is already in the backlog.
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    scratch_dir_t dir_;
    std::string path_;
    int fd_ = -1;
};
