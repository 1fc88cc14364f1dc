/*
 * Plays the far end of a daemon link by hand, over a connected socket given to reset(). Each frame
 * is a four-byte length in host byte order followed by a serialized message. Receiving goes from
 * receive() or expect() through next_frame() and read_frame() down to read_exact(), which does the
 * waiting. quiet() may have to read a frame to judge it; such a frame goes to held_, which
 * next_frame() empties before it touches the socket, so order is kept. Statistics frames can be
 * passed over and are then counted.
 */
#include "common/monitor_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {
// How long the rest of a frame may take once its first byte is in.
constexpr int whole_frame_ms = 10000;
} // namespace

monitor_peer_t::~monitor_peer_t() { close(); }

// Takes over `fd`, which close() or the destructor will close; the descriptor held before is
// closed first.
void monitor_peer_t::reset(int fd)
{
    close();
    fd_ = fd;
}

void monitor_peer_t::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close() harmless, when the number may already belong to another file.
    fd_ = -1;
}

void monitor_peer_t::send_raw(std::string const& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a closed peer into an error that the assertion reports, where SIGPIPE would end
        // the test program.
        ssize_t const n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << "send to the daemon on the " << link_name << ": " << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

void monitor_peer_t::send(qm::Morvad2PellaxMessage const& message)
{
    send_raw(px_frame_of(message));
}

testing::AssertionResult monitor_peer_t::read_exact(char* data, std::size_t n, int timeout_ms)
{
    // One deadline covers all the pieces, so bytes that trickle in do not extend the wait. With
    // `n` 0 the loop is not entered and the read succeeds at once, as an empty message body needs.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < n) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        // Checked before the poll, so a timeout of 0 fails without looking at the socket.
        if (left <= 0)
            return testing::AssertionFailure()
                   << "no message from the daemon on the " << link_name << " within " << timeout_ms << " ms";
        pollfd p{fd_, POLLIN, 0};
        int const r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        // A poll that timed out goes back to the top, where the deadline check words the failure.
        if (r <= 0)
            continue;
        ssize_t const got = ::recv(fd_, data + done, n - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            return testing::AssertionFailure() << "the daemon closed the " << link_name;
        if (got < 0)
            return testing::AssertionFailure() << "recv on the " << link_name << ": " << std::strerror(errno);
        done += static_cast<std::size_t>(got);
    }
    return testing::AssertionSuccess();
}

// timeout_ms bounds the wait for a frame to begin. Once its first byte is
// read, the rest of it is waited for as long as a whole frame may take: a
// short wait that ended mid-frame would drop what it read and leave the
// link out of step, every later frame read from the middle of another.
testing::AssertionResult monitor_peer_t::read_frame(std::string& body, int timeout_ms)
{
    int const rest_ms = std::max(timeout_ms, whole_frame_ms);
    std::uint32_t length = 0;
    char* const head = reinterpret_cast<char*>(&length);
    // Only this first byte is read under the caller's timeout; the other three and the body get
    // the longer one.
    auto r = read_exact(head, 1, timeout_ms);
    if (!r)
        return r;
    r = read_exact(head + 1, sizeof length - 1, rest_ms);
    if (!r)
        return r;
    body.assign(length, '\0');
    return read_exact(&body[0], length, rest_ms);
}

bool monitor_peer_t::is_stat(std::string const& body)
{
    // A partial parse accepts missing required fields. A body that does not parse at all is not
    // taken for statistics, so it reaches the caller, who can report it.
    qm::Pellax2MorvadMessage message;
    return message.ParsePartialFromString(body) && message.tag() == qm::Pellax2MorvadMessage::MY_STAT_NOTIFICATION;
}

testing::AssertionResult monitor_peer_t::next_frame(std::string& body, int timeout_ms, bool skip)
{
    // Fixed before the loop, so a run of skipped statistics frames does not restart the caller's
    // timeout.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!held_.empty()) {
            body = std::move(held_.front());
            held_.pop_front();
        } else {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            auto r = read_frame(body, static_cast<int>(left > 0 ? left : 0));
            if (!r)
                return r;
        }
        if (!(skip && is_stat(body)))
            return testing::AssertionSuccess();
        ++stats_skipped;
    }
}

testing::AssertionResult monitor_peer_t::receive_raw(std::string& body, int timeout_ms)
{
    return next_frame(body, timeout_ms, skip_stats);
}

testing::AssertionResult monitor_peer_t::receive(qm::Pellax2MorvadMessage& message, int timeout_ms)
{
    std::string body;
    auto r = receive_raw(body, timeout_ms);
    if (!r)
        return r;
    if (!message.ParseFromString(body))
        return testing::AssertionFailure() << "the daemon sent a message that does not parse";
    return testing::AssertionSuccess();
}

testing::AssertionResult monitor_peer_t::expect(qm::Pellax2MorvadMessage::MessageTag tag,
                                                qm::Pellax2MorvadMessage* out, int timeout_ms)
{
    qm::Pellax2MorvadMessage message;
    std::string body;
    // A test that expects a statistics frame must get it, so skipping is off for that tag whatever
    // skip_stats says.
    auto r = next_frame(body, timeout_ms, skip_stats && tag != qm::Pellax2MorvadMessage::MY_STAT_NOTIFICATION);
    if (r && !message.ParseFromString(body))
        r = testing::AssertionFailure() << "the daemon sent a message that does not parse";
    if (!r)
        return r << " (waiting for " << qm::Pellax2MorvadMessage::MessageTag_Name(tag) << ")";
    // A frame with another tag has been consumed by now and is not put back; `out` is left
    // untouched.
    if (message.tag() != tag)
        return testing::AssertionFailure()
               << "expected " << qm::Pellax2MorvadMessage::MessageTag_Name(tag) << ", got "
               << message.ShortDebugString();
    if (out)
        *out = message;
    return testing::AssertionSuccess();
}

bool monitor_peer_t::quiet(int ms)
{
    // A held frame arrived earlier but has not been received yet, so the link does not count as
    // quiet.
    if (!held_.empty())
        return false;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        // With no time left the poll still looks once without waiting, so bytes already there are
        // noticed even when `ms` is 0.
        int const r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return true;
        // Without skipping, any arrival ends the quiet, and it stays unread in the socket for the
        // next receive.
        if (!skip_stats)
            return false;
        // Something arrived: a statistics frame does not count; anything
        // else is kept for the next receive.
        std::string body;
        // The daemon closing the link also makes it readable; the read then fails and the answer
        // is false.
        if (!read_frame(body, whole_frame_ms))
            return false;
        if (!is_stat(body)) {
            held_.push_back(std::move(body));
            return false;
        }
        ++stats_skipped;
    }
}

// Data that still arrives is read and dropped. An error such as a reset connection counts as the
// end too. Polls last up to 100 ms, so the return may come that much after the deadline.
bool monitor_peer_t::wait_eof(int timeout_ms)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t const n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
    return false;
}

qm::Morvad2PellaxMessage px_morvad_message(qm::Morvad2PellaxMessage::MessageTag tag)
{
    qm::Morvad2PellaxMessage m;
    m.set_tag(tag);
    return m;
}

qm::Morvad2PellaxMessage px_config_response(qm::PellaxConfig const& config, std::uint32_t revision)
{
    auto m = px_morvad_message(qm::Morvad2PellaxMessage::GET_CONFIG_RESPONSE);
    m.set_config_revision(revision);
    *m.mutable_config() = config;
    return m;
}

qm::PellaxConfig px_stderr_config(qm::LogLevel level)
{
    qm::PellaxConfig config;
    config.set_log_level(level);
    config.mutable_actual_log()->set_type(qm::Log::STDERR);
    return config;
}

qm::PellaxConfig px_captured_config(qm::LogLevel level)
{
    qm::PellaxConfig config = px_stderr_config(level);
    // Differs from px_stderr_config() in the log type alone.
    config.mutable_actual_log()->set_type(qm::Log::AUTO);
    return config;
}

std::string px_frame_header(std::uint32_t length)
{
    // The explicit count keeps the zero bytes: on a little-endian machine a length of 5 gives 05
    // 00 00 00.
    return std::string(reinterpret_cast<char const*>(&length), 4);
}

std::string px_frame_of(google::protobuf::MessageLite const& message)
{
    // Partial serialization lets a test send a message that lacks required fields.
    std::string const body = message.SerializePartialAsString();
    return px_frame_header(static_cast<std::uint32_t>(body.size())) + body;
}

std::string px_spaced_hex(std::string const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string s;
    // As unsigned char, a byte from 0x80 up cannot give a negative index. The bytes 0x05 and 0xff
    // become "05 ff".
    for (unsigned char c : bytes) {
        if (!s.empty())
            s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}
