// libFuzzer target: arbitrary bytes as the stream of frames a client sends on
// its socket, read by a client link inside a real registry (configured, every
// debug switch on, so the log paths run as well). After the bytes the client
// closes its end; the link must tear down without a crash, a sanitizer report
// or a leak, whatever it was sent.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <google/protobuf/stubs/logging.h>

#include "client/px_client_tie.h"
#include "common/registry_fixture.h"
#include "core/px_stat_collector.h"
#include "framework/nb_log.h"
#include "main/nb_process.h"

namespace {

// Every line is built (the threshold admits Debug) and dropped.
class null_log_t : public nb_log_t
{
public:
    void open() override {}
    void print(int, std::string const&) override {}
    void out_of_memory() noexcept override {}
};

registry_fixture_t& registry()
{
    static registry_fixture_t* const f = [] {
        auto* fixture = new registry_fixture_t;
        auto config = px_stderr_config(qm::LOG_LEVEL_DEBUG);
        config.set_debug_client_ipc(true);
        config.set_debug_scan(true);
        config.set_debug_flow_scan(true);
        config.set_debug_proxy_scan(true);
        config.set_debug_cache(true);
        fixture->configure(config);
        nb_log_set_sink(std::make_shared<null_log_t>());
        google::protobuf::SetLogHandler(nb_protobuf_log_handler);
        return fixture;
    }();
    return *f;
}

int open_links = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& f = registry();
    static auto const counting = px_client_count_signal.connect([](int n) { open_links += n; });
    (void)counting;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    auto socket = std::make_shared<px_client_tie_t::socket_t>(f.inventory->io);
    socket->assign(boost::asio::local::stream_protocol(), fds[1]);
    px_client_tie_t::create(*f.inventory, 1000, socket);

    // As much as the socket takes at once; then the client is gone.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::size_t done = 0;
    while (done < size) {
        ssize_t const n = ::send(fds[0], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);

    // Until the link is torn down and nothing it left behind is pending.
    auto& io = f.inventory->io;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (open_links != 0 && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        if (io.poll() == 0)
            io.run_one_for(std::chrono::milliseconds(1));
    }
    f.run();
    if (open_links != 0)
        __builtin_trap();
    return 0;
}
