/*
 * Puts bytes on a descriptor in order and gives up once a stop signal is pending and the
 * descriptor has no room. Text collects in the put area until that is full, flushed or destroyed,
 * when drain hands it to px_write_until_stopped. A piece too large for the room left is written
 * directly, behind what was buffered.
 */
#include "output_buffer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "stop_signals.h"

bool px_write_until_stopped(int fd, char const* data, std::size_t size)
{
    int const wake = stop_signals_t::wake_fd();
    while (size > 0) {
        bool const stopping = stop_signals_t::pending() != 0;
        // A pipe that reports room takes a write of PIPE_BUF bytes without
        // waiting; the wake descriptor ends the wait for a signal caught
        // between the check above and the poll.
        pollfd ready[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        // After a caught signal only fd is looked at, without waiting. Before one the wait has no
        // limit and takes in the wake descriptor when there is one.
        int const n = ::poll(ready, stopping || wake < 0 ? 1 : 2, stopping ? 0 : -1);
        if (n < 0 && errno != EINTR)
            return false;
        if (n <= 0 || ready[0].revents == 0) {
            if (stopping) {
                errno = EINTR;
                return false;
            }
            continue;
        }
        ssize_t const written = ::write(fd, data, std::min<std::size_t>(size, PIPE_BUF));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

output_buffer_t::output_buffer_t(int fd, std::size_t size) : fd_(fd), buffer_(size)
{
    // Without a buffer the put area stays empty, so each single character comes to overflow.
    if (!buffer_.empty())
        setp(buffer_.data(), buffer_.data() + buffer_.size());
}

output_buffer_t::~output_buffer_t() { drain(); }

bool output_buffer_t::drain()
{
    std::size_t const n = static_cast<std::size_t>(pptr() - pbase());
    bool const ok = n == 0 || px_write_until_stopped(fd_, pbase(), n);
    // What could not be written is dropped: it would only wait again.
    if (!buffer_.empty())
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    return ok;
}

output_buffer_t::int_type output_buffer_t::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    char const one = traits_type::to_char_type(c);
    if (buffer_.empty())
        return px_write_until_stopped(fd_, &one, 1) ? c : traits_type::eof();
    // The drain has emptied the area, so this finds room and does not call overflow again.
    sputc(one);
    return c;
}

std::streamsize output_buffer_t::xsputn(char const* s, std::streamsize n)
{
    if (n <= 0)
        return 0;
    std::size_t const size = static_cast<std::size_t>(n);
    // With 65000 of 65536 bytes used, 600 more do not fit the 536 left: the 65000 are written
    // first, then the 600 directly.
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
        std::copy(s, s + size, pptr());
        pbump(static_cast<int>(size));
        return n;
    }
    if (!drain() || !px_write_until_stopped(fd_, s, size))
        return 0;
    return n;
}

int output_buffer_t::sync() { return drain() ? 0 : -1; }
