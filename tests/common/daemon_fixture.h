// The fixture of end-to-end tests: the real daemon, the test as its
// configuration daemon, and the client socket made for a uid.
//
//     class Disks : public daemon_fixture_t
//     {
//         void SetUp() override { start_serving(client_config()); }
//     };
//
//     TEST_F(Disks, ...)
//     {
//         client_peer_t client(socket_path);
//         ...
//         ASSERT_TRUE(answer_kp(engine.socket_path()));   // a task's engine lookup
//     }
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/pellax_process.h"
#include "error.pb.h"
#include "pellax_config.pb.h"

class daemon_fixture_t : public testing::Test
{
protected:
    // The daemon started with `options` (its environment, descriptor limits).
    explicit daemon_fixture_t(pellax_options_t options = {})
        : daemon(std::move(options))
    {
    }

    // Logs to standard error at `level`, client frames included (at Debug),
    // with the daemon's private directory as run_dir.
    qm::PellaxConfig client_config(qm::LogLevel level = qm::LOG_LEVEL_DEBUG) const;

    // The first configuration, then the client socket of `uid` into
    // socket_path; failures are fatal. A daemon that could not be started
    // for its uid (pellax_process_t::not_started) skips the test.
    void start_serving(qm::PellaxConfig const& config, std::uint32_t uid = ::getuid());

    // CREATE_SOCKET_REQUEST for `uid` and the client socket of its answer; a
    // missing answer or socket is a test failure, and the path is empty then.
    std::string client_socket(std::uint32_t uid);

    // Waits for an engine lookup (GET_KP_REQUEST) and answers it with the
    // engine's socket, or with `error` when that is not EC_OK.
    [[nodiscard]] testing::AssertionResult answer_kp(std::string const& engine_socket,
                                                     qm::ErrorCode error = qm::EC_OK);
    // Waits for a token check (CHECK_TOKEN_REQUEST) and answers it: `token`
    // is valid, with a passport of the configuration daemon.
    [[nodiscard]] testing::AssertionResult answer_token(std::string const& token);
    // Waits for a token check and answers that `token` is unknown.
    [[nodiscard]] testing::AssertionResult refuse_token(std::string const& token);

    // Reads the statistics until the links they count (client and
    // storage-monitor links) are `n`; fails after 15 reports.
    [[nodiscard]] testing::AssertionResult link_count_reaches(std::uint64_t n);

    // Waits for a cloud daemon lookup (GET_AURVEN_REQUEST) and answers it
    // with the cloud daemon's socket.
    [[nodiscard]] testing::AssertionResult answer_aurven(std::string const& cloud_socket);

    // The environment entry that shortens the daemon's wait for an engine
    // answer (the grace added to a request's scan time-out) to `ms`.
    static pellax_options_t short_engine_grace(unsigned ms);

    pellax_process_t daemon;
    // The client socket of start_serving().
    std::string socket_path;
};

// client_socket() and answer_kp() of the fixture for any daemon, such as one
// a test starts again.
std::string px_client_socket(pellax_process_t& daemon, std::uint32_t uid);
[[nodiscard]] testing::AssertionResult px_answer_kp(pellax_process_t& daemon, std::string const& engine_socket,
                                                    qm::ErrorCode error = qm::EC_OK);
