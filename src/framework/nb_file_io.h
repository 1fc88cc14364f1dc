// Exact-size transfers on descriptors, repeating calls that a signal
// interrupted.
#pragma once

#include <cerrno>
#include <cstddef>

#include <boost/system/error_code.hpp>

// Writes all `size` bytes. On failure sets `ec` (errno in the system
// category, or EC_UNEXPECTED_ERROR when a write makes no progress) and
// returns; on success leaves `ec` untouched. Never throws.
void nb_write(int fd, void const* data, std::size_t size, boost::system::error_code& ec) noexcept;

// Fills the whole buffer. Throws boost::system::system_error ("read") on a
// failed read and std::runtime_error "unexpected eof" when the data ends
// first.
void nb_read_exact(int fd, void* buffer, std::size_t size);

// Makes `call` (a system call returning -1 and errno on failure) again
// while a signal interrupts it; returns its last result with its errno.
template <class F>
auto nb_retry_eintr(F call) -> decltype(call())
{
    for (;;) {
        auto const result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}
