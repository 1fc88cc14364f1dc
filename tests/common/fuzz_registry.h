// What the libFuzzer targets of tests/fuzz share: one real registry for the
// whole run (configured, every debug switch on, so the log paths run as
// well, into a sink that drops every line), a link's peer end that sends
// the fuzzer's bytes and hangs up, and the wait for the links to go.
// Header-only: only the fuzz targets use it.
//
// Like every test program, a fuzz target runs in a mount namespace of its
// own, made before the registry: the handed places the registry binds in its
// scratch directory are seen by no other process and end with the target
// however it ends. /tmp stays the machine's, where libFuzzer's corpus
// directories are; the registry's directories there, named with the run's
// prefix (scratch_dir.h), go at the end.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/filesystem/operations.hpp>
#include <google/protobuf/stubs/logging.h>

#include "common/private_mounts.h"
#include "common/registry_fixture.h"
#include "framework/nb_log.h"
#include "framework/nb_thread_census.h"
#include "main/nb_process.h"

// Every line is built (the threshold admits Debug) and dropped.
class fuzz_null_log_t : public nb_log_t
{
public:
    void open() override {}
    void print(int, std::string const&) override {}
    void out_of_memory() noexcept override {}
};

inline registry_fixture_t& fuzz_registry()
{
    static registry_fixture_t* const f = [] {
        if (!px_private_mounts().empty())
            std::fprintf(stderr, "fuzz_registry: %s\n", px_private_mounts().c_str());
        auto* fixture = new registry_fixture_t;
        // The registry lives until the process ends; its disk tables'
        // directory goes then, and so do its handed places: taken off
        // first, then their directory and the scratch directory holding it,
        // each only when empty (nothing is removed through a binding).
        static std::string const tables =
            boost::filesystem::path(fixture->disks.roots().proc_partitions).parent_path().string();
        static boost::filesystem::path const handed = px_handed_places()->path();
        std::atexit([] {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(tables, ignored);
            if (auto const places = px_handed_places())
                places->close();
            ::rmdir(handed.c_str());
            ::rmdir(handed.parent_path().c_str());
        });
        auto config = px_stderr_config(qm::LOG_LEVEL_DEBUG);
        config.set_debug_client_ipc(true);
        config.set_debug_scan(true);
        config.set_debug_flow_scan(true);
        config.set_debug_proxy_scan(true);
        config.set_debug_cache(true);
        fixture->configure(config);
        nb_log_set_sink(std::make_shared<fuzz_null_log_t>());
        google::protobuf::SetLogHandler(nb_protobuf_log_handler);
        return fixture;
    }();
    return *f;
}

// The task queue workers the registry itself keeps running once configured;
// those of a link come on top.
inline std::size_t fuzz_registry_workers()
{
    static std::size_t const workers = [] {
        fuzz_registry();
        return nb_thread_census_t::count();
    }();
    return workers;
}

// A connected pair: the link's end as a socket of the registry's event
// loop, and the peer's descriptor in `peer`; null when none can be made.
inline std::shared_ptr<boost::asio::local::stream_protocol::socket> fuzz_socket_pair(int& peer)
{
    fuzz_registry_workers();  // counted before the link can start any
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return nullptr;
    auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(fuzz_registry().inventory->io);
    socket->assign(boost::asio::local::stream_protocol(), fds[1]);
    peer = fds[0];
    return socket;
}

// Sends as much of the bytes as the socket takes at once, then hangs up.
inline void fuzz_send_and_close(int peer, std::uint8_t const* data, std::size_t size)
{
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    std::size_t done = 0;
    while (done < size) {
        ssize_t const n = ::send(peer, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(peer);
}

// Turns the event loop until `open_links` is 0 and nothing the link left
// behind is pending; a link still open after 10 s is a finding. Then, for
// at most a second more, until the task queue workers the link started have
// ended.
//
// A worker outlives its link's teardown for a while (the frame checker ends
// its turn of a large frame, then learns on the event loop that the link is
// gone; an abandoned worker ends on its own), and what it holds then is only
// on its own stack. The leak checks must not run meanwhile: LeakSanitizer
// finds a thread's stack by the thread's kernel id, and once the ids wrap
// (thousands of workers start and end in a run) it can take a live worker
// for an ended one of the same id and skip its stack, reporting all it holds
// as leaked.
inline void fuzz_drain(int const& open_links)
{
    auto& f = fuzz_registry();
    auto& io = f.inventory->io;
    std::size_t const workers = fuzz_registry_workers();
    auto turn = [&] {
        io.restart();
        if (io.poll() == 0)
            io.run_one_for(std::chrono::milliseconds(1));
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_links != 0 && std::chrono::steady_clock::now() < deadline)
        turn();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (nb_thread_census_t::count() > workers && std::chrono::steady_clock::now() < deadline)
        turn();
    f.run();
    if (open_links != 0)
        __builtin_trap();
}
