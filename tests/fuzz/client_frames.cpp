// libFuzzer target: arbitrary bytes as the stream of frames a client sends on
// its socket, read by a client link inside a real registry (configured, every
// debug switch on, so the log paths run as well). After the bytes the client
// closes its end; the link must tear down without a crash, a sanitizer report
// or a leak, whatever it was sent.
#include <cstddef>
#include <cstdint>

#include "client/px_client_tie.h"
#include "common/fuzz_registry.h"
#include "core/px_stat_collector.h"

namespace {

int open_links = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& f = fuzz_registry();
    static auto const counting = px_client_count_signal.connect([](int n) { open_links += n; });
    (void)counting;

    int peer = -1;
    auto socket = fuzz_socket_pair(peer);
    if (!socket)
        return 0;
    px_client_tie_t::create(*f.inventory, 1000, socket);
    fuzz_send_and_close(peer, data, size);
    fuzz_drain(open_links);
    return 0;
}
