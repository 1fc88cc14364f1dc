#include "framework/nb_ipc_link.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "common/run_until.h"
#include "morvad_pellax_ipc.pb.h"

namespace {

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

std::string frame(std::string const& body)
{
    std::uint32_t const n = static_cast<std::uint32_t>(body.size());
    std::string f(reinterpret_cast<char const*>(&n), 4);
    return f + body;
}

std::string length_field(std::uint32_t n)
{
    return std::string(reinterpret_cast<char const*>(&n), 4);
}

BytesValue bytes_message(std::string const& text)
{
    BytesValue m;
    m.set_value(text);
    return m;
}

void write_all(int fd, std::string const& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t const n = ::write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// Reads exactly n bytes (blocking); shorter when the peer closed.
std::string read_exactly(int fd, std::size_t n)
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

std::string read_frame(int fd)
{
    std::string const len = read_exactly(fd, 4);
    if (len.size() != 4)
        return {};
    std::uint32_t n = 0;
    std::memcpy(&n, len.data(), 4);
    return read_exactly(fd, n);
}

template <class Pred>
bool run_until(boost::asio::io_context& io, Pred pred)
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

TEST_F(IpcLinkRawPeer, frame_arriving_byte_by_byte_is_delivered_once_and_whole)
{
    std::string const body = bytes_message("assembled from single bytes").SerializeAsString();
    std::string const f = frame(body);
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        write_all(peer_, f.substr(i, 1));
        io_.restart();
        io_.poll();
        ASSERT_TRUE(link_->messages.empty()) << "delivered after " << i + 1 << " bytes";
    }
    write_all(peer_, f.substr(f.size() - 1));
    ASSERT_TRUE(run_until(io_, [&] { return !link_->messages.empty(); }));
    io_.restart();
    io_.poll();
    ASSERT_EQ(link_->messages.size(), 1u);
    EXPECT_EQ(link_->messages[0], body);
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, frames_arriving_together_are_delivered_in_order)
{
    write_all(peer_, frame("first") + frame("second") + frame("third"));
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 3; }));
    EXPECT_EQ(link_->messages, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, sends_before_the_write_starts_leave_in_one_write_in_order)
{
    link_->async_send_message(bytes_message("one"));
    link_->async_send_message(bytes_message("two"));
    link_->async_send_message(bytes_message("three"));
    EXPECT_EQ(link_->writes_begun, 0) << "the write starts from the event loop";
    ASSERT_TRUE(run_until(io_, [&] { return link_->writes_idle == 1; }));
    EXPECT_EQ(link_->writes_begun, 1);
    EXPECT_EQ(link_->writes_ended, 1);
    EXPECT_EQ(link_->queued_bytes(), 0u);
    for (char const* expected : {"one", "two", "three"})
        ASSERT_TRUE(next_frame_is(expected));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, sends_during_a_write_go_together_in_the_next_one)
{
    // Larger than the socket pair holds, so the first write stays outstanding
    // until the peer reads.
    std::string const big(4 << 20, 'b');
    link_->async_send_message(bytes_message(big));
    ASSERT_TRUE(run_until(io_, [&] { return link_->writes_begun == 1; }));
    io_.restart();
    io_.poll();
    ASSERT_EQ(link_->writes_ended, 0);
    link_->async_send_message(bytes_message("two"));
    link_->async_send_message(bytes_message("three"));
    EXPECT_EQ(link_->queued_bytes(), 4 + bytes_message(big).ByteSizeLong() + (4 + 2 + 3) + (4 + 2 + 5))
        << "the frame being written and the two waiting ones";

    std::string first;
    std::thread reader([&] { first = read_frame(peer_); });
    ASSERT_TRUE(run_until(io_, [&] { return link_->writes_idle == 1; }));
    reader.join();
    EXPECT_EQ(link_->writes_begun, 2);
    EXPECT_EQ(link_->writes_ended, 2);
    BytesValue m;
    ASSERT_TRUE(m.ParseFromString(first));
    EXPECT_TRUE(m.value() == big);
    for (char const* expected : {"two", "three"})
        ASSERT_TRUE(next_frame_is(expected));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, answers_to_the_frames_of_a_read_leave_in_one_write_before_the_next_handler)
{
    link_->action = [](test_link_t& link, std::string const& body) {
        link.async_send_message(bytes_message("re: " + body));
    };
    write_all(peer_, frame("a") + frame("b") + frame("c"));
    io_.restart();
    while (link_->messages.size() < 3)
        ASSERT_EQ(io_.run_one_for(std::chrono::seconds(60)), 1u);
    // Written by the handler that delivered the frames, not by a later one.
    EXPECT_EQ(link_->writes_begun, 1);
    EXPECT_EQ(link_->queued_bytes(), 0u);
    ASSERT_EQ(unread_bytes(peer_), static_cast<int>(3 * (4 + bytes_message("re: a").ByteSizeLong())));
    for (char const* expected : {"re: a", "re: b", "re: c"})
        ASSERT_TRUE(next_frame_is(expected));
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, an_answer_leaves_when_its_read_ends_early)
{
    struct case_t
    {
        char const* name;
        std::string bytes;
        std::function<void(test_link_t&)> after_send; // inside on_message
        bool loop_throws;
        std::size_t errors;
    };
    std::vector<case_t> const cases = {
        {"handler throws", frame("q"), [](test_link_t&) { throw std::runtime_error("handler"); }, true, 0},
        {"handler closes the link", frame("q"), [](test_link_t& link) { link.close(); }, false, 0},
        {"bad length after the frame", frame("q") + length_field(0), [](test_link_t&) {}, false, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        link_->action = [&c](test_link_t& link, std::string const&) {
            link.async_send_message(bytes_message("answer"));
            c.after_send(link);
        };
        write_all(peer_, c.bytes);
        io_.restart();
        if (c.loop_throws)
            EXPECT_THROW(io_.run_for(std::chrono::seconds(60)), std::runtime_error);
        else
            ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 1 && unread_bytes(peer_) > 0; }));
        run_idle();
        ASSERT_TRUE(next_frame_is("answer"));
        EXPECT_EQ(link_->errors.size(), c.errors);
    }
}

TEST_F(IpcLinkRawPeer, frames_made_ahead_are_taken_without_a_copy_when_nothing_waits)
{
    nb_ipc_buffer_t frames;
    nb_ipc_append_frame(bytes_message("one"), frames);
    nb_ipc_append_frame(bytes_message("two"), frames);
    std::uint8_t const* const block = frames.data;
    std::uint64_t const size = frames.size;
    link_->async_send_frames(frames);
    EXPECT_EQ(frames.size, 0u);
    EXPECT_NE(frames.data, block) << "the link's own block is given back";
    EXPECT_EQ(link_->queued_bytes(), size);

    // Behind a queued message they are copied, in order.
    link_->async_send_message(bytes_message("three"));
    nb_ipc_append_frame(bytes_message("four"), frames);
    link_->async_send_frames(frames);
    EXPECT_EQ(frames.size, 0u);
    ASSERT_TRUE(run_until(io_, [&] { return link_->writes_idle == 1; }));
    for (char const* expected : {"one", "two", "three", "four"})
        ASSERT_TRUE(next_frame_is(expected));

    // A body above the limit is refused when it is framed.
    BytesValue big;
    big.set_value(std::string(100, 'x'));
    EXPECT_THROW(nb_ipc_append_frame(big, frames, 50), boost::system::system_error);
    EXPECT_EQ(frames.size, 0u);
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, a_frame_sent_just_before_close_still_leaves)
{
    link_->async_send_message(bytes_message("last words"));
    link_->close();
    run_idle();
    ASSERT_TRUE(next_frame_is("last words"));
    EXPECT_EQ(read_exactly(peer_, 1), "");
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, read_buffer_follows_the_bytes_received_not_the_declared_length)
{
    write_all(peer_, length_field(67108864) + "0123456789");
    ASSERT_TRUE(run_until(io_, [&] { return unread_bytes(link_fd_) == 0; }));
    io_.restart();
    io_.poll();
    EXPECT_TRUE(link_->messages.empty());
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_LE(link_->read_capacity(), 128u * 1024) << "a 64 MiB frame with 10 bytes of its body";

    // The largest body arriving whole is the case of the test below.
    close_peer();
    ASSERT_TRUE(run_until(io_, [&] { return !link_->errors.empty(); }));
    EXPECT_EQ(link_->errors, std::vector<boost::system::error_code>{boost::asio::error::eof});
    EXPECT_TRUE(link_->messages.empty());
}

TEST_F(IpcLinkRawPeer, close_inside_on_message_is_silent)
{
    link_->action = [](test_link_t& link, std::string const&) { link.close(); };
    write_all(peer_, frame("a") + frame("b"));
    run_idle();
    EXPECT_EQ(link_->messages, std::vector<std::string>{"a"});
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_FALSE(link_->is_open());

    // A message sent after the close is accepted and never written.
    EXPECT_NO_THROW(link_->async_send_message(bytes_message("late")));
    run_idle();
    EXPECT_TRUE(link_->errors.empty());
    EXPECT_EQ(read_exactly(peer_, 1), "");
}

TEST_F(IpcLinkRawPeer, exception_from_on_message_leaves_the_loop_and_stops_reading)
{
    link_->action = [](test_link_t&, std::string const&) { throw std::runtime_error("handler"); };
    write_all(peer_, frame("a") + frame("b"));
    io_.restart();
    EXPECT_THROW(io_.run_for(std::chrono::seconds(60)), std::runtime_error);
    run_idle();
    EXPECT_EQ(link_->messages, std::vector<std::string>{"a"});
    EXPECT_TRUE(link_->errors.empty());
}

struct bad_input_case_t
{
    char const* name;
    std::string bytes;
    bool peer_closes;
    boost::system::error_code expected;
    std::size_t messages;
};

TEST_F(IpcLinkRawPeer, bad_input_is_reported_and_never_delivered)
{
    std::vector<bad_input_case_t> const cases = {
        {"length 0", length_field(0) + "xyz", false, qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), 0},
        {"length 64 MiB + 1", length_field(67108865) + "xyz", false,
         qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), 0},
        {"length after a good frame", frame("ok") + length_field(0), false,
         qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE), 1},
        {"peer closes mid-length", std::string("\x05\x00", 2), true, boost::asio::error::eof, 0},
        {"peer closes mid-body", length_field(10) + "abc", true, boost::asio::error::eof, 0},
        {"peer closes between frames", frame("ok"), true, boost::asio::error::eof, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        write_all(peer_, c.bytes);
        if (c.peer_closes)
            close_peer();
        ASSERT_TRUE(run_until(io_, [&] { return !link_->errors.empty(); }));
        run_idle();
        ASSERT_EQ(link_->errors.size(), 1u);
        EXPECT_EQ(link_->errors[0], c.expected);
        EXPECT_EQ(link_->messages.size(), c.messages);
    }
}

TEST(IpcLink, largest_body_passes_and_one_byte_more_is_refused)
{
    boost::asio::io_context io;
    socket_t a(io), b(io);
    boost::asio::local::connect_pair(a, b);
    auto left = test_link_t::create(std::move(a));
    auto right = test_link_t::create(std::move(b));

    // One link sends the largest body and the other receives it: both
    // directions of the limit. Built in place and compared in place, since
    // every copy of 64 MiB costs.
    BytesValue big;
    std::string& text = *big.mutable_value();
    text.assign(67108864 - 5, 'q');
    for (std::size_t i = 0; i < text.size(); i += 4093)
        text[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(big.ByteSizeLong(), 67108864u);
    left->async_send_message(big);
    ASSERT_TRUE(run_until(io, [&] { return right->messages.size() == 1 || !right->errors.empty(); }));
    ASSERT_TRUE(left->errors.empty());
    ASSERT_TRUE(right->errors.empty());
    {
        std::string const& body = right->messages[0];
        ASSERT_EQ(body.size(), 67108864u);
        EXPECT_EQ(body.compare(body.size() - text.size(), text.size(), text), 0);
        BytesValue header;
        EXPECT_TRUE(header.ParseFromArray(body.data(), static_cast<int>(body.size())));
        right->messages.clear();
    }

    text.push_back('!');
    ASSERT_EQ(big.ByteSizeLong(), 67108865u);
    try {
        left->async_send_message(big);
        ADD_FAILURE() << "no exception";
    } catch (boost::system::system_error const& e) {
        EXPECT_EQ(e.code(), qm::make_error_code(qm::EC_BAD_MESSAGE_SIZE));
        EXPECT_EQ(std::string(e.what()).rfind("async_send_message: ", 0), 0u) << e.what();
    }

    // Nothing was queued and the link still works.
    left->async_send_message(bytes_message("after"));
    ASSERT_TRUE(run_until(io, [&] { return right->messages.size() == 1; }));
    BytesValue back;
    ASSERT_TRUE(back.ParseFromString(right->messages[0]));
    EXPECT_EQ(back.value(), "after");
    EXPECT_TRUE(left->errors.empty());
    EXPECT_TRUE(right->errors.empty());

    left->close();
    right->close();
    io.restart();
    io.poll();
}

TEST(IpcBody, parses_as_a_stream_would_with_required_fields_checked)
{
    qm::Morvad2PellaxMessage complete;
    complete.set_tag(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
    complete.set_socket_path("/run/engine.sock");
    std::string const good = complete.SerializeAsString();
    std::string const other = bytes_message("not this type").SerializeAsString();
    std::string const missing = std::string("\x2a\x03" "abc");  // a socket path, no tag
    struct case_t
    {
        char const* name;
        std::string bytes;
        bool parses;
    };
    for (auto const& c : std::vector<case_t>{{"complete", good, true},
                                             {"another message type", other, false},
                                             {"required field missing", missing, false}}) {
        SCOPED_TRACE(c.name);
        qm::Morvad2PellaxMessage from_body, from_stream;
        nb_ipc_body_t body(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(nb_parse_ipc_body(body, from_body), c.parses);
        // Any other stream, in pieces, goes through protobuf's stream parser.
        google::protobuf::io::ArrayInputStream pieces(c.bytes.data(), static_cast<int>(c.bytes.size()), 3);
        EXPECT_EQ(nb_parse_ipc_body(pieces, from_stream), c.parses);
        if (c.parses) {
            EXPECT_EQ(from_body.SerializeAsString(), good);
            EXPECT_EQ(from_stream.SerializeAsString(), good);
        }
    }

    // A body a handler has begun to read is parsed from where it stands.
    nb_ipc_body_t body(good.data(), static_cast<int>(good.size()));
    void const* data = nullptr;
    int size = 0;
    ASSERT_TRUE(body.Next(&data, &size));
    body.BackUp(size - 2);
    qm::Morvad2PellaxMessage rest;
    EXPECT_FALSE(nb_parse_ipc_body(body, rest)) << "the tag was skipped";
}

TEST(IpcBody, reads_as_one_block_with_back_up_and_skip)
{
    std::string const bytes = "0123456789";
    nb_ipc_body_t body(bytes.data(), static_cast<int>(bytes.size()));
    void const* data = nullptr;
    int size = 0;
    ASSERT_TRUE(body.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<char const*>(data), static_cast<std::size_t>(size)), bytes);
    EXPECT_EQ(body.ByteCount(), 10);
    body.BackUp(4);
    EXPECT_EQ(body.ByteCount(), 6);
    EXPECT_TRUE(body.Skip(2));
    ASSERT_TRUE(body.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<char const*>(data), static_cast<std::size_t>(size)), "89");
    EXPECT_FALSE(body.Next(&data, &size)) << "the end was reached";
    EXPECT_EQ(body.ByteCount(), 10);

    nb_ipc_body_t short_body(bytes.data(), 3);
    EXPECT_FALSE(short_body.Skip(4)) << "skipping past the end fails";
    EXPECT_EQ(short_body.ByteCount(), 3) << "and stops at the end";
    EXPECT_FALSE(short_body.Next(&data, &size));
}

TEST(IpcBuffer, growth_keeps_contents_and_never_shrinks)
{
    nb_ipc_buffer_t buf;
    buf.resize(4, nb_ipc_buffer_t::keep);
    std::memcpy(buf.data, "abcd", 4);
    EXPECT_EQ(buf.capacity, 4u);
    buf.resize(5, nb_ipc_buffer_t::keep);  // 1.5 x 4 = 6
    EXPECT_EQ(buf.capacity, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), 4), "abcd");
    buf.resize(100, nb_ipc_buffer_t::keep_wipe);
    EXPECT_EQ(buf.capacity, 100u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), 4), "abcd");
    buf.resize(2, nb_ipc_buffer_t::keep_wipe);
    EXPECT_EQ(buf.capacity, 100u);
    EXPECT_EQ(buf.size, 2u);
    EXPECT_EQ(buf.data[2], 0) << "bytes given up in wipe mode are cleared";
}

TEST(IpcBuffer, arrays_keep_their_contents_across_the_mapped_size_both_ways)
{
    struct case_t
    {
        char const* name;
        std::uint64_t from, to;
    };
    // Arrays from 1 MiB on are mapped, smaller ones allocated.
    case_t const cases[] = {
        {"small to small", 4096, 65536},
        {"small to mapped", 65536, 2u << 20},
        {"mapped to mapped", 2u << 20, 64u << 20},
        {"mapped back to small", 8u << 20, 65536},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        nb_ipc_buffer_t buf;
        buf.reserve(c.from);
        buf.size = 4096;
        for (std::size_t i = 0; i < buf.size; ++i)
            buf.data[i] = static_cast<std::uint8_t>(i * 7);
        if (c.to > c.from)
            buf.reserve(c.to);
        else
            buf.shrink(c.to);
        EXPECT_EQ(c.to, buf.capacity);
        for (std::size_t i = 0; i < buf.size; ++i)
            ASSERT_EQ(static_cast<std::uint8_t>(i * 7), buf.data[i]) << i;
        buf.data[buf.capacity - 1] = 1;  // the whole array is there
    }
    nb_ipc_buffer_t full;
    full.reserve(100);
    full.size = 100;
    full.shrink(50);
    EXPECT_EQ(100u, full.capacity) << "never below what it holds";
}

TEST_F(IpcLinkRawPeer, a_large_frame_is_taken_over_and_the_frames_after_it_wait_for_the_resume)
{
    // Larger than the read buffer's first chunk: it arrives in reads of its own.
    link_->take_large_frames(nb_ipc_read_chunk);
    std::string const large = frame(std::string(3 * nb_ipc_read_chunk, 'L'));
    write_all(peer_, frame("before"));
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 1; }));
    std::thread writer([&] { write_all(peer_, large + frame("after")); });
    ASSERT_TRUE(run_until(io_, [&] { return link_->large_frames.size() == 1; }));
    writer.join();
    run_idle();
    EXPECT_EQ(std::vector<std::string>{large}, link_->large_frames);
    EXPECT_EQ(std::vector<std::string>{"before"}, link_->messages) << "nothing read while paused";
    link_->resume_reading();
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 2; }));
    EXPECT_EQ("after", link_->messages.back());
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, a_large_frame_begun_is_handed_over_with_what_arrived_and_the_rest_stays_in_the_socket)
{
    link_->take_large_frames(nb_ipc_read_chunk);
    link_->take_large_frames_begun();
    std::string const large = frame(std::string(3 * nb_ipc_read_chunk, 'L'));
    // The length field and a little of the body, after a small frame.
    write_all(peer_, frame("before") + large.substr(0, 100));
    ASSERT_TRUE(run_until(io_, [&] { return link_->large_frames.size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"before"}, link_->messages);
    EXPECT_EQ(large.substr(0, 100), link_->large_frames.front());
    EXPECT_EQ(nb_ipc_read_chunk, link_->read_capacity());

    // The rest is the link's to read, and nothing past it was taken.
    std::thread writer([&] { write_all(peer_, large.substr(100) + frame("after")); });
    std::string rest(large.size() - 100, '\0');
    for (std::size_t got = 0; got < rest.size();) {
        pollfd more{link_->raw_socket().native_handle(), POLLIN, 0};
        ASSERT_EQ(1, ::poll(&more, 1, 30000));
        ssize_t const n = ::recv(more.fd, &rest[got], rest.size() - got, MSG_DONTWAIT);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    writer.join();
    EXPECT_EQ(large.substr(100), rest);
    run_idle();
    EXPECT_EQ(1u, link_->messages.size()) << "nothing read while paused";
    link_->resume_reading();
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 2; }));
    EXPECT_EQ("after", link_->messages.back());
    EXPECT_TRUE(link_->errors.empty());
}

TEST_F(IpcLinkRawPeer, room_of_a_large_frame_is_given_back_and_a_refused_growth_ends_the_read)
{
    link_->release_room();
    std::string const large = frame(std::string(1u << 20, 'L'));
    // More than the socket takes at once: written beside the loop.
    std::thread first([&] { write_all(peer_, large); });
    ASSERT_TRUE(run_until(io_, [&] { return link_->messages.size() == 1; }));
    first.join();
    EXPECT_EQ(nb_ipc_read_chunk, link_->read_capacity());
    ASSERT_FALSE(link_->reserves.empty());
    EXPECT_EQ(large.size(), *std::max_element(link_->reserves.begin(), link_->reserves.end()) )
        << "grown to the frame's end, never past it";
    EXPECT_EQ(nb_ipc_read_chunk, link_->reserves.back()) << "told of the room given back";

    link_->max_read_capacity = 256 * 1024;
    std::thread second([&] { ::send(peer_, large.data(), large.size(), MSG_NOSIGNAL); });
    ASSERT_TRUE(run_until(io_, [&] { return !link_->is_open(); }));
    ::shutdown(link_fd_, SHUT_RDWR);
    second.join();
    run_idle();
    EXPECT_EQ(1u, link_->messages.size());
    EXPECT_TRUE(link_->errors.empty()) << "the link that refused closed itself, silently";
}

}  // namespace
