// A loop device over a small image file of the test's own: a block device
// whose boot record a test may write. It is attached with autoclear, so
// that the kernel detaches it should the test die holding it, and detached
// when the object goes. Tests run as root; where no loop device can be had
// (no loop driver, no /dev/loop-control, a container without the rights),
// valid() is false and the test skips with reason().
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/scratch_dir.h"

class loop_device_t
{
public:
    // An image of `size` bytes, zeros. With `partscan` the kernel may read
    // the device's partition tables again (BLKRRPART); without it refuses.
    explicit loop_device_t(bool partscan = true, off_t size = 1 << 20) : dir_("px-loop")
    {
        std::string const image = dir_.path() + "/image";
        int const image_fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (image_fd < 0 || ::ftruncate(image_fd, size) != 0) {
            fail("cannot make the image", image_fd);
            return;
        }
        int const control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            fail("cannot open /dev/loop-control", image_fd);
            return;
        }
        // Another process may take the free device first: ask again.
        for (int attempt = 0; attempt < 10 && fd_ < 0 && reason_.empty(); ++attempt)
            attach(control, image_fd, partscan);
        ::close(control);
        ::close(image_fd);
        if (fd_ < 0 && reason_.empty())
            reason_ = "no free loop device";
    }

    ~loop_device_t()
    {
        if (fd_ >= 0) {
            ::ioctl(fd_, LOOP_CLR_FD, 0);
            ::close(fd_);
        }
    }

    loop_device_t(loop_device_t const&) = delete;
    loop_device_t& operator=(loop_device_t const&) = delete;

    bool valid() const { return fd_ >= 0; }
    std::string const& reason() const { return reason_; }
    // "/dev/loop<n>"
    std::string const& path() const { return path_; }

    // Writes `bytes` at `offset` through the device; false on failure.
    bool write(std::string const& bytes, off_t offset = 0) const
    {
        return ::pwrite(fd_, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size())
               && ::fsync(fd_) == 0;
    }

    // `size` bytes at `offset`, read through the device (empty on failure).
    std::string read(std::size_t size, off_t offset = 0) const
    {
        std::string bytes(size, '\0');
        ssize_t const n = ::pread(fd_, &bytes[0], size, offset);
        bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return bytes;
    }

private:
    void attach(int control, int image_fd, bool partscan)
    {
        int const number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            reason_ = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
            return;
        }
        std::string const path = "/dev/loop" + std::to_string(number);
        int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            reason_ = "cannot open " + path + ": " + std::strerror(errno);
            return;
        }
        loop_config config;
        std::memset(&config, 0, sizeof config);
        config.fd = static_cast<__u32>(image_fd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (partscan ? LO_FLAGS_PARTSCAN : 0);
        if (::ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
            int const err = errno;
            ::close(fd);
            if (err != EBUSY)
                reason_ = "LOOP_CONFIGURE " + path + ": " + std::strerror(err);
            return;
        }
        fd_ = fd;
        path_ = path;
    }

    void fail(char const* what, int image_fd)
    {
        reason_ = std::string(what) + ": " + std::strerror(errno);
        if (image_fd >= 0)
            ::close(image_fd);
    }

    scratch_dir_t dir_;
    int fd_ = -1;
    std::string path_;
    std::string reason_;
};
