// The configuration daemon's end of a monitor link, driven synchronously by a
// test: frames out, frames in with a time limit.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "morvad_pellax_ipc.pb.h"

class monitor_peer_t
{
public:
    monitor_peer_t() = default;
    explicit monitor_peer_t(int fd) : fd_(fd) {}
    ~monitor_peer_t();
    monitor_peer_t(monitor_peer_t const&) = delete;
    monitor_peer_t& operator=(monitor_peer_t const&) = delete;

    void reset(int fd);
    int fd() const { return fd_; }
    void close();

    // One framed message, or raw bytes exactly as given.
    void send(qm::Morvad2PellaxMessage const& message);
    void send_raw(std::string const& bytes);

    // The daemon sends MY_STAT_NOTIFICATION every second whatever else it
    // does. While `skip_stats` holds, the receiving calls below and quiet()
    // drop those frames and count them in `stats_skipped`; expect() of
    // MY_STAT_NOTIFICATION takes the next frame whatever it is.
    bool skip_stats = true;
    unsigned stats_skipped = 0;
    // What failure messages call the connection.
    std::string link_name = "monitor link";

    // The next whole frame's body; fails on time-out or end of file.
    testing::AssertionResult receive_raw(std::string& body, int timeout_ms = 10000);
    testing::AssertionResult receive(qm::Pellax2MorvadMessage& message, int timeout_ms = 10000);
    // Receives one message and checks its tag.
    testing::AssertionResult expect(qm::Pellax2MorvadMessage::MessageTag tag,
                                    qm::Pellax2MorvadMessage* out = nullptr, int timeout_ms = 10000);
    // True when no frame (no byte, with skip_stats off) arrives within `ms`.
    bool quiet(int ms);
    // True when the daemon closed its end (end of file) within `timeout_ms`.
    bool wait_eof(int timeout_ms = 10000);

private:
    testing::AssertionResult read_exact(char* data, std::size_t n, int timeout_ms);
    testing::AssertionResult read_frame(std::string& body, int timeout_ms);
    testing::AssertionResult next_frame(std::string& body, int timeout_ms, bool skip);
    static bool is_stat(std::string const& body);

    int fd_ = -1;
    // Frames read by quiet() that the test has not received yet.
    std::deque<std::string> held_;
};

// Message builders for the common cases.
qm::Morvad2PellaxMessage px_config_response(qm::PellaxConfig const& config, std::uint32_t revision);
qm::Morvad2PellaxMessage px_morvad_message(qm::Morvad2PellaxMessage::MessageTag tag);
// A configuration that logs to standard error at the given threshold.
qm::PellaxConfig px_stderr_config(qm::LogLevel level = qm::LOG_LEVEL_DEBUG);
// A configuration at the given threshold whose log type (AUTO) gives no sink,
// so the daemon keeps the one in place: a test's scoped_log_capture_t.
qm::PellaxConfig px_captured_config(qm::LogLevel level = qm::LOG_LEVEL_DEBUG);
// A 4-byte frame header in host order.
std::string px_frame_header(std::uint32_t length);
// The message serialised (required fields may be missing) behind its header.
std::string px_frame_of(google::protobuf::MessageLite const& message);
// Bytes as lower-case hex pairs separated by spaces: "02 00 00 00 08 01".
std::string px_spaced_hex(std::string const& bytes);
