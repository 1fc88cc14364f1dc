// The stand-in client's standard output and error: a stream buffer that
// writes to a descriptor, waiting for room as long as it takes, but only
// until a stop signal is caught (stop_signals.h): a reader that has stopped
// reading never keeps the client from ending. What cannot be written once
// a signal is caught is dropped, and the stream fails.
#pragma once

#include <cstddef>
#include <streambuf>
#include <vector>

// Writes all of `size` bytes to `fd`: while no stop signal is caught it
// waits for room as long as it takes; after one, it writes only what goes
// without waiting. False when not all was written (a failed write, with
// errno set, or a stop signal, with EINTR).
bool px_write_until_stopped(int fd, char const* data, std::size_t size);

class output_buffer_t : public std::streambuf
{
public:
    // `size` 0: unbuffered, every put written at once (standard error).
    output_buffer_t(int fd, std::size_t size);
    ~output_buffer_t() override;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(char const* s, std::streamsize n) override;
    int sync() override;

private:
    bool drain();

    int fd_;
    std::vector<char> buffer_;
};
