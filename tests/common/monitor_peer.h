// The configuration daemon's end of a monitor link, driven synchronously by a
// test: frames out, frames in with a time limit.
#pragma once

#include <cstdint>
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

    // The next whole frame's body; fails on time-out or end of file.
    testing::AssertionResult receive_raw(std::string& body, int timeout_ms = 10000);
    testing::AssertionResult receive(qm::Pellax2MorvadMessage& message, int timeout_ms = 10000);
    // Receives one message and checks its tag.
    testing::AssertionResult expect(qm::Pellax2MorvadMessage::MessageTag tag,
                                    qm::Pellax2MorvadMessage* out = nullptr, int timeout_ms = 10000);
    // True when no byte arrives within `ms`.
    bool quiet(int ms);
    // True when the daemon closed its end (end of file) within `timeout_ms`.
    bool wait_eof(int timeout_ms = 10000);

private:
    testing::AssertionResult read_exact(char* data, std::size_t n, int timeout_ms);

    int fd_ = -1;
};

// Message builders for the common cases.
qm::Morvad2PellaxMessage px_config_response(qm::PellaxConfig const& config, std::uint32_t revision);
qm::Morvad2PellaxMessage px_morvad_message(qm::Morvad2PellaxMessage::MessageTag tag);
// A configuration that logs to standard error at the given threshold.
qm::PellaxConfig px_stderr_config(qm::LogLevel level = qm::LOG_LEVEL_DEBUG);
// A 4-byte frame header in host order.
std::string px_frame_header(std::uint32_t length);
