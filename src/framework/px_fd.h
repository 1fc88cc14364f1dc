// An owning file descriptor.
#pragma once

// Owns one file descriptor (-1 when none). Move-only.
class px_fd_t {
public:
    px_fd_t() noexcept = default;
    explicit px_fd_t(int fd) noexcept
        : fd_(fd)
    {
    }
    px_fd_t(px_fd_t&& other) noexcept
        : fd_(other.fd_)
    {
        other.fd_ = -1;
    }
    px_fd_t& operator=(px_fd_t&& other) noexcept;
    ~px_fd_t();

    px_fd_t(px_fd_t const&) = delete;
    px_fd_t& operator=(px_fd_t const&) = delete;

    int get() const noexcept { return fd_; }
    operator int() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives up ownership; the object is left with -1.
    int release() noexcept;
    // Closes the owned descriptor, if any, and takes `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};
