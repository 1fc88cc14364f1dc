/*
 * Both functions loop over short transfers, moving the pointer on and reducing the remaining size
 * until nothing is left. They differ in reporting: writing fills an error code, reading throws.
 */
#include "framework/nb_file_io.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"

void nb_write(int fd, void const* data, std::size_t size, boost::system::error_code& ec) noexcept
{
    auto const* p = static_cast<char const*>(data);
    // A size of 0 still makes one write.
    do {
        ssize_t const n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec = nb_errno_code(errno);
            return;
        }
        // No progress on a non-empty request ends the loop, which could otherwise spin forever.
        if (n == 0) {
            if (size > 0)
                ec = qm::make_error_code(qm::EC_UNEXPECTED_ERROR);
            return;
        }
        // After 4 of 10 bytes, the next call gets the 6 that remain.
        p += n;
        size -= static_cast<std::size_t>(n);
    } while (size > 0);
}

void nb_read_exact(int fd, void* buffer, std::size_t size)
{
    auto* p = static_cast<char*>(buffer);
    do {
        ssize_t const n = ::read(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw boost::system::system_error(errno, boost::system::system_category(), "read");
        }
        // Zero means end of data, an error only while bytes are still owed.
        if (n == 0) {
            if (size > 0)
                throw std::runtime_error("unexpected eof");
            return;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    } while (size > 0);
}
