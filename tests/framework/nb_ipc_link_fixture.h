// Fixture of the IPC link tests: a link that records what it is handed, and a
// link on one end of a socket pair whose other end the test drives by hand.
#pragma once

#include "framework/nb_ipc_link.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "common/run_until.h"

namespace nb_ipc_link_test {

using socket_t = boost::asio::local::stream_protocol::socket;
using google::protobuf::BytesValue;

class test_link_t : public nb_ipc_link_t, public std::enable_shared_from_this<test_link_t>
{
public:
    static std::shared_ptr<test_link_t> create(socket_t&& s)
    {
        std::shared_ptr<test_link_t> link(new test_link_t);
        link->socket = std::make_shared<socket_t>(std::move(s));
        link->async_read_message();
        return link;
    }

    std::vector<std::string> messages;
    std::vector<boost::system::error_code> errors;
    int writes_begun = 0;
    int writes_ended = 0;
    int writes_idle = 0;
    std::uint64_t read_capacity() const { return read_buffer.capacity; }
    // Runs inside on_message after the body was recorded.
    std::function<void(test_link_t&, std::string const&)> action;
    // Bodies of this size or more go to on_large_frame (0: none).
    void take_large_frames(std::uint64_t size) { large_frame_size = size; }
    // Large frames go to on_large_frame as soon as their length field is in.
    void take_large_frames_begun() { large_frame_begun = true; }
    socket_t& raw_socket() { return *socket; }
    void release_room() { release_read_room = true; }
    // The large frames taken over, length field included.
    std::vector<std::string> large_frames;
    // Growths of the read buffer beyond this close the link.
    std::uint64_t max_read_capacity = ~std::uint64_t(0);
    // What on_read_reserve was told, in order.
    std::vector<std::uint64_t> reserves;
    using nb_ipc_link_t::resume_reading;

private:
    bool inside_ = false;

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        EXPECT_FALSE(inside_) << "on_message entered again before it returned";
        inside_ = true;
        std::string body;
        void const* data = nullptr;
        int size = 0;
        while (input.Next(&data, &size))
            body.append(static_cast<char const*>(data), static_cast<std::size_t>(size));
        messages.push_back(std::move(body));
        struct reset_t { bool& b; ~reset_t() { b = false; } } reset{inside_};
        if (action)
            action(*this, messages.back());
    }
    void on_error(boost::system::error_code const& ec) override { errors.push_back(ec); }
    std::shared_ptr<nb_ipc_link_t> shared_link() override { return shared_from_this(); }
    void on_write_begin() override { ++writes_begun; }
    void on_write_end() override { ++writes_ended; }
    void on_write_idle() override { ++writes_idle; }
    void on_large_frame(nb_ipc_buffer_t& frame) override
    {
        large_frames.emplace_back(reinterpret_cast<char const*>(frame.data), frame.size);
        nb_ipc_buffer_t taken;
        taken.swap(frame);
    }
    void on_read_reserve(std::uint64_t capacity) override
    {
        reserves.push_back(capacity);
        if (capacity > max_read_capacity)
            close();
    }
};

inline std::string frame(std::string const& body)
{
    std::uint32_t const n = static_cast<std::uint32_t>(body.size());
    std::string f(reinterpret_cast<char const*>(&n), 4);
    return f + body;
}

inline std::string length_field(std::uint32_t n)
{
    return std::string(reinterpret_cast<char const*>(&n), 4);
}

inline BytesValue bytes_message(std::string const& text)
{
    BytesValue m;
    m.set_value(text);
    return m;
}

inline void write_all(int fd, std::string const& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t const n = ::write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// Reads exactly n bytes (blocking); shorter when the peer closed.
inline std::string read_exactly(int fd, std::size_t n)
{
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        ssize_t const r = ::read(fd, &out[done], n - done);
        if (r <= 0)
            break;
        done += static_cast<std::size_t>(r);
    }
    out.resize(done);
    return out;
}

inline std::string read_frame(int fd)
{
    std::string const len = read_exactly(fd, 4);
    if (len.size() != 4)
        return {};
    std::uint32_t n = 0;
    std::memcpy(&n, len.data(), 4);
    return read_exactly(fd, n);
}

template <class Pred>
inline bool run_until(boost::asio::io_context& io, Pred pred)
{
    return px_run_until(io, pred, std::chrono::seconds(60), std::chrono::milliseconds(100));
}

// A link on one end of a socket pair; the test drives the other end by hand.
class IpcLinkRawPeer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_ = fds[1];
        link_fd_ = fds[0];
        socket_t s(io_);
        s.assign(boost::asio::local::stream_protocol(), fds[0]);
        link_ = test_link_t::create(std::move(s));
    }
    void TearDown() override
    {
        close_peer();
        if (link_->is_open())
            link_->close();
        io_.restart();
        io_.poll();
    }
    void close_peer()
    {
        if (peer_ >= 0)
            ::close(peer_);
        peer_ = -1;
    }
    // The next frame the peer reads carries `expected`.
    testing::AssertionResult next_frame_is(std::string const& expected)
    {
        BytesValue m;
        if (!m.ParseFromString(read_frame(peer_)))
            return testing::AssertionFailure() << "an unparsable frame where \"" << expected << "\" was due";
        if (m.value() != expected)
            return testing::AssertionFailure() << "\"" << m.value() << "\" where \"" << expected << "\" was due";
        return testing::AssertionSuccess();
    }
    void run_idle()
    {
        io_.restart();
        io_.run_for(std::chrono::seconds(60));
    }
    static int unread_bytes(int fd)
    {
        int n = -1;
        return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    }

    boost::asio::io_context io_;
    int peer_ = -1;
    int link_fd_ = -1;
    std::shared_ptr<test_link_t> link_;
};

}  // namespace nb_ipc_link_test
