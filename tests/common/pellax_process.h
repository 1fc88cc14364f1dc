// Starts the real daemon (build*/quelm-pellax) the way its configuration
// daemon does, with the test as a scripted configuration daemon on the other
// end of the monitor socket:
//
//     pellax_process_t daemon;                      // started, monitor connected
//     ASSERT_TRUE(daemon.configure(px_stderr_config(), 7));
//     auto req = px_morvad_message(qm::Morvad2PellaxMessage::CREATE_SOCKET_REQUEST);
//     req.set_uid(1000);
//     daemon.monitor().send(req);
//     qm::Pellax2MorvadMessage answer;
//     ASSERT_TRUE(daemon.monitor().expect(qm::Pellax2MorvadMessage::CREATE_SOCKET_RESPONSE, &answer));
//     daemon.signal(SIGTERM);
//     EXPECT_EQ(107, daemon.wait_exit());
//     EXPECT_TRUE(daemon.has_line("Notice: Termination signal received, exiting..."));
//
// The daemon runs in a private temporary directory (`dir()`, removed with the
// object; also a good run_dir), with its standard error in "stderr" there.
// When the test has failed, the object's end prints how the daemon ended (exit
// status or signal, or that it still ran) and its whole standard error, so
// that a sanitizer report or a last log line is never lost with the directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/build_copy.h"
#include "common/monitor_peer.h"
#include "common/read_file.h"
#include "pellax_config.pb.h"

struct pellax_options_t
{
    // Extra environment entries (a name mapped to its value), on top of PATH.
    std::map<std::string, std::string> env;
    // COM_QUELM_MONITOR as given instead of the monitor socket's number.
    bool monitor_override = false;
    std::string monitor_value;
    // Descriptors the daemon inherits unchanged (besides the monitor socket).
    std::vector<int> inherit_fds;
    mode_t umask = 022;
    // RLIMIT_NOFILE the daemon starts with, when `nofile_hard` is not 0.
    unsigned nofile_soft = 0;
    unsigned nofile_hard = 0;
    // Not 0: the daemon runs as this uid (and as its group of the same
    // number, with no other), without any capability; its directory is
    // given to it. It runs from a copy of the build's daemon and libraries
    // that the uid can reach, wherever the checkout lies.
    uid_t uid = 0;
    // The daemon starts without CAP_SYS_PTRACE (dropped from its bounding
    // set), as a hardened service unit runs it.
    bool without_ptrace = false;
    // Not empty: the daemon runs in a mount namespace of its own where this
    // file stands over /proc/partitions (a table of disk_tables_t), so that it
    // sees only the disks the test names. Mounts the test makes after the
    // start do not reach that namespace.
    std::string proc_partitions;
};

class pellax_process_t
{
public:
    explicit pellax_process_t(pellax_options_t options = {});
    // Kills the daemon when it still runs; one that has closed its monitor end
    // is given a few seconds to finish first when the test has failed.
    ~pellax_process_t();

    pellax_process_t(pellax_process_t const&) = delete;
    pellax_process_t& operator=(pellax_process_t const&) = delete;

    pid_t pid() const { return pid_; }
    // Why the daemon was not started (its program could not be made
    // reachable for the uid); empty when it was. A test skips with it.
    std::string const& not_started() const { return not_started_; }
    std::string const& dir() const { return dir_; }
    monitor_peer_t& monitor() { return monitor_; }

    // GET_CONFIG_REQUEST in, GET_CONFIG_RESPONSE out, MY_INFO_NOTIFICATION in.
    testing::AssertionResult configure(qm::PellaxConfig const& config, std::uint32_t revision = 1);

    void signal(int signo);
    // Whether the daemon is stopped (by SIGSTOP, its own included). A line
    // the daemon wrote just before it stops itself comes before the stop:
    // a SIGCONT sent on the line alone may come first and be lost.
    bool stopped() const;
    // Waits until the daemon is stopped; false after `timeout_ms`.
    bool wait_stopped(int timeout_ms = 10000) const;
    // Exit status (128 + signal number for a killed daemon); -1 on time-out.
    int wait_exit(int timeout_ms = 30000);
    bool running();

    std::string stderr_text() const;
    std::vector<std::string> stderr_lines() const;
    bool has_line(std::string const& line) const;
    // Whether a line of standard error begins with `prefix`.
    bool has_line_starting(std::string const& prefix) const;
    // Waits until standard error holds the line.
    bool wait_line(std::string const& line, int timeout_ms = 10000) const;

    // "exited with status 1", "killed by signal 11 (Segmentation fault)",
    // "still running".
    std::string end_text();

private:
    // The daemon has closed (or lost) its end of the monitor link.
    bool monitor_hung_up() const;

    std::string dir_;
    std::unique_ptr<build_copy_t> copy_;
    std::string not_started_;
    pid_t pid_ = -1;
    int status_ = -1;
    int wait_status_ = 0;
    monitor_peer_t monitor_;
};

// Splits a text into lines without their newlines.
std::vector<std::string> px_split_lines(std::string const& text);

// Answers the engine lookups of `serving` with `engine_socket` until `done`
// or 60 s pass; false when they passed.
template <class Done>
bool px_serve_engine_lookups_until(pellax_process_t& serving, std::string const& engine_socket, Done done)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        qm::Pellax2MorvadMessage lookup;
        if (serving.monitor().receive(lookup, 10) && lookup.tag() == qm::Pellax2MorvadMessage::GET_KP_REQUEST) {
            qm::Morvad2PellaxMessage reply = px_morvad_message(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
            reply.set_socket_path(engine_socket);
            serving.monitor().send(reply);
        }
    }
    return true;
}
