/*
 * Closes, hands over or replaces the owned descriptor; destruction and move assignment both go
 * through reset().
 */
#include "framework/px_fd.h"

#include <unistd.h>

px_fd_t& px_fd_t::operator=(px_fd_t&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then forget it.
    if (this != &other) {
        reset(other.fd_);
        other.fd_ = -1;
    }
    return *this;
}

px_fd_t::~px_fd_t()
{
    reset();
}

int px_fd_t::release() noexcept
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void px_fd_t::reset(int fd) noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}
