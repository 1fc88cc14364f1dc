// libFuzzer target: arbitrary bytes as the stream of frames the network-
// storage monitor sends on the "lorvik" socket, read by a storage-monitor
// link inside a real registry (configured, every debug switch on). After the
// bytes the monitor closes its end; the link must end (link count back to
// 0) without a crash, a sanitizer report or a leak, whatever it was sent.
// Each input's link replaces the previous one as the current monitor.
#include <cstddef>
#include <cstdint>

#include "common/fuzz_registry.h"
#include "quarantine/px_lorvik_tie.h"

namespace {

int open_links = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& f = fuzz_registry();
    static auto const counting = px_lorvik_tie_t::link_count.connect([](int n) { open_links += n; });
    (void)counting;

    int peer = -1;
    auto socket = fuzz_socket_pair(peer);
    if (!socket)
        return 0;
    px_lorvik_tie_t::create(*f.inventory, socket);
    fuzz_send_and_close(peer, data, size);
    fuzz_drain(open_links);
    return 0;
}
