// Starts the stand-in scanning engine (build*/tools/kelpra) for a test and
// reads its request journal.
//
//     kelpra_options_t options;
//     options.rules = "virus */bad* KP_ADWARE Test.Adware\n";
//     kelpra_process_t engine(options);
//     auto c = px_kp_connector_t::create(io, engine.socket_path());
//     ...
//     auto requests = engine.wait_journal(1);
//
// The engine runs in a private temporary directory (socket, rules, journal,
// its standard error as "kelpra.log"), which is removed with the object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/stand_in_process.h"
#include "common/scratch_dir.h"
#include "kp_client_ipc.pb.h"

struct kelpra_options_t
{
    std::string socket_path;  // empty: "kelpra.sock" in the private directory
    std::string rules;        // text of the rules file (see tools/kelpra/kelpra_rules.h)
    std::string fingerprint;  // empty: the engine's default
    unsigned delay_ms = 0;    // delay of answers without a delay rule
    bool unasked = false;     // INFO_NOTIFICATION and REMOTE_ENGINE_MESSAGE unasked
    bool times = false;       // log when requests arrive and results leave (see times())
    // Two names the engine exchanges on receipt of every cure request,
    // before it opens anything (--swap-on-cure); none when empty.
    std::vector<std::string> swap_on_cure;
    // Not 0: the listening process forks this many workers that accept and
    // answer (--workers); it ends on SIGHUP while they go on.
    unsigned workers = 0;
    // With workers: each moves to a mount namespace of its own right after
    // the fork (--workers-unshare).
    bool workers_unshare = false;
    // Not -1: the engine accepts on this listening socket, which the test
    // made (socket_path names it) and the engine inherits (--listen-fd).
    int listen_fd = -1;
    // Not empty: the engine serves from this root directory once it
    // listens (--chroot).
    std::string chroot_dir;
    // Not empty: a command, found on PATH, that runs the engine by exec in
    // the same process (such as {"unshare", "-m"}), its arguments first.
    std::vector<std::string> wrapper;
    // Not 0: each request is looked at this many ms after it arrived
    // (--open-delay-ms).
    unsigned open_delay_ms = 0;
    // Not 0: once it has looked at this many requests the engine changes
    // its root to sandbox_root (--sandbox-after).
    unsigned sandbox_after = 0;
    std::string sandbox_root;
};

// A file request as the engine got it: its serial and the path handed, not
// followed.
struct kelpra_handed_t
{
    std::uint32_t serial = 0;
    std::string path;
};

// When the engine received a request or sent its result, on
// std::chrono::steady_clock (the monotonic clock every process shares).
struct kelpra_time_t
{
    unsigned connection = 0;
    std::uint32_t serial = 0;
    bool answered = false;  // false: the request arrived
    std::chrono::steady_clock::time_point at;
};

struct kelpra_journal_entry_t
{
    unsigned connection = 0;  // 1 for the first accepted connection, and so on
    kp::ClientMessage request;
};

class kelpra_process_t
{
public:
    // Starts the engine and waits until it accepts connections; throws
    // std::runtime_error (with the engine's log) when it does not start.
    explicit kelpra_process_t(kelpra_options_t options = {});
    // Ends the workers that outlived the listening process, then the engine.
    ~kelpra_process_t();

    kelpra_process_t(kelpra_process_t const&) = delete;
    kelpra_process_t& operator=(kelpra_process_t const&) = delete;

    std::string const& socket_path() const { return socket_path_; }
    std::string const& dir() const { return dir_.path(); }
    pid_t pid() const { return process_.pid(); }

    // The requests journalled so far, without the daemon's probes of what
    // the engine reaches (px_kp_connector.h), which probes_too() adds.
    std::vector<kelpra_journal_entry_t> journal() const;
    std::vector<kelpra_journal_entry_t> probes_too() const;
    static bool is_probe(std::uint32_t serial);
    // The paths handed in the cure requests journalled so far, in order.
    std::vector<std::string> cure_paths() const;
    // Every file request so far as handed, probes included, in order.
    std::vector<kelpra_handed_t> handed() const;
    // Waits until at least `count` requests are journalled (or the time is
    // up) and returns the journal.
    std::vector<kelpra_journal_entry_t> wait_journal(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The engine's standard error so far.
    std::string log() const;
    // Arrivals and answers so far, in the order they happened (needs
    // options.times), without the probes.
    std::vector<kelpra_time_t> times() const;

    // SIGTERM and wait; also done by the destructor.
    void stop() { process_.stop(); }
    // The pids of the worker processes (options.workers), as they said.
    std::vector<pid_t> workers() const;
    // SIGHUP to the listening process of workers, and wait for its end.
    void end_listener();

    // The standard anti-virus test string, assembled at run time.
    static std::string test_string();
    static std::string binary();

private:
    scratch_dir_t dir_{"kelpra"};
    std::string socket_path_;
    stand_in_process_t process_;
};
