// Throughput of the message link on a socket pair, against two plain loops
// that carry the same frames (serialize, length, body; take the length, take
// the body, parse) on a socket pair in the same run:
// - one thread, coalesced: as many frames per write as the link's window
//   (256 small ones) and up to 64 KiB per read, every frame of a read parsed
//   before the next read;
// - two threads, blocking: a writer writing one frame per write, a reader
//   reading the length and then the body of each frame.
// Prints link/plain ratios for both.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <google/protobuf/wrappers.pb.h>

#include "framework/nb_ipc_link.h"
#include "rate_reporter.h"

namespace {

using socket_t = boost::asio::local::stream_protocol::socket;
using google::protobuf::BytesValue;

// A message whose serialized size is exactly `body` bytes.
BytesValue message_of(std::size_t body)
{
    BytesValue m;
    // One tag byte, the varint length (1 to 4 bytes here), then the value.
    for (std::size_t len_bytes = 1; len_bytes <= 4; ++len_bytes) {
        // For a body of 100 the first try fits: tag, 1-byte length and 98 value bytes. For 1 MiB
        // the length takes 3 bytes, so the first two tries give 1048578 and 1048577, and the
        // third, with 1048572 value bytes, fits.
        m.set_value(std::string(body - 1 - len_bytes, 'x'));
        if (m.ByteSizeLong() == body)
            return m;
    }
    throw std::logic_error("no message of that size");
}

class bench_link_t : public nb_ipc_link_t, public std::enable_shared_from_this<bench_link_t>
{
public:
    static std::shared_ptr<bench_link_t> create(socket_t&& s)
    {
        // A shared_ptr has to own the link before reading starts: shared_link() goes through
        // shared_from_this(), which throws std::bad_weak_ptr on an object that no shared_ptr owns.
        std::shared_ptr<bench_link_t> link(new bench_link_t);
        link->socket = std::make_shared<socket_t>(std::move(s));
        link->async_read_message();
        return link;
    }

    std::size_t received = 0;
    std::function<void()> on_received;

private:
    BytesValue parsed_;

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        if (!nb_parse_ipc_body(input, parsed_))
            throw std::runtime_error("parse");
        // Counted before the callback, because top_up in bm_link works out the frames in flight
        // from received; with the old count a full window would still look full and nothing would
        // be sent.
        ++received;
        if (on_received)
            on_received();
    }
    void on_error(boost::system::error_code const& ec) override { throw boost::system::system_error(ec); }
    std::shared_ptr<nb_ipc_link_t> shared_link() override { return shared_from_this(); }
};

void bm_link(benchmark::State& state)
{
    std::size_t const body = static_cast<std::size_t>(state.range(0));
    std::size_t const frames = static_cast<std::size_t>(state.range(1));
    std::size_t const window = static_cast<std::size_t>(state.range(2));
    BytesValue const message = message_of(body);

    boost::asio::io_context io;
    socket_t a(io), b(io);
    boost::asio::local::connect_pair(a, b);
    auto sender = bench_link_t::create(std::move(a));
    auto receiver = bench_link_t::create(std::move(b));

    std::size_t sent = 0;
    auto top_up = [&] {
        // received does not exceed sent, so the unsigned difference does not wrap. The first call
        // sends 256 small frames; after that each received frame makes room for one more, until
        // all 10000 are out.
        while (sent < frames && sent - receiver->received < window) {
            sender->async_send_message(message);
            ++sent;
        }
    };
    receiver->on_received = top_up;

    for (auto _ : state) {
        // The previous iteration ended with every frame received, so nothing is in flight and both
        // counters can restart together.
        sent = 0;
        receiver->received = 0;
        top_up();
        while (receiver->received < frames)
            io.run_one();
    }
    // The 4-byte length counts too: 10000 small frames make 10000 * 104 = 1040000 bytes per
    // iteration. The plain loops count alike, so the rates compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * (body + 4)));
    // After the closes, poll() runs the handlers that are ready without waiting for more, while
    // the locals that top_up refers to still exist.
    sender->close();
    receiver->close();
    io.poll();
}

// A stream socket may take just part of the buffer, so the loop advances by what each call wrote.
// True means all n bytes went out; on false some of them may have gone already.
bool write_all(int fd, char const* p, std::size_t n)
{
    while (n) {
        ssize_t const w = ::write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, char* p, std::size_t n)
{
    while (n) {
        ssize_t const r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// No window here: the socket buffer alone limits how far the writer gets ahead, blocking it when
// full. The third benchmark argument is not read.
void bm_plain(benchmark::State& state)
{
    std::size_t const body = static_cast<std::size_t>(state.range(0));
    std::size_t const frames = static_cast<std::size_t>(state.range(1));
    BytesValue const message = message_of(body);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        throw std::runtime_error("socketpair");

    for (auto _ : state) {
        std::thread writer([&] {
            std::vector<char> out;
            for (std::size_t i = 0; i < frames; ++i) {
                // SerializeWithCachedSizesToArray() uses the sizes that ByteSizeLong() caches, so
                // this call must come first. The length travels in host byte order, which both
                // ends share because they are in one process.
                std::uint32_t const n = static_cast<std::uint32_t>(message.ByteSizeLong());
                out.resize(4 + n);
                std::memcpy(out.data(), &n, 4);
                message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + 4));
                if (!write_all(fds[0], out.data(), out.size()))
                    return;
            }
        });
        std::vector<char> in;
        BytesValue parsed;
        for (std::size_t i = 0; i < frames; ++i) {
            std::uint32_t n = 0;
            if (!read_all(fds[1], reinterpret_cast<char*>(&n), 4))
                break;
            in.resize(n);
            if (!read_all(fds[1], in.data(), n) || !parsed.ParseFromArray(in.data(), static_cast<int>(n)))
                break;
        }
        // The next iteration starts a new writer on the same descriptor, so this one must have
        // finished. Thread start and join are part of the measured time.
        writer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * (body + 4)));
    ::close(fds[0]);
    ::close(fds[1]);
}

// One thread: serialize up to `window` frames beyond those received into one
// buffer, write what the socket takes, read up to 64 KiB (or the room a large
// frame needs), parse every complete frame; again until all are through.
void bm_coalesced(benchmark::State& state)
{
    std::size_t const body = static_cast<std::size_t>(state.range(0));
    std::size_t const frames = static_cast<std::size_t>(state.range(1));
    std::size_t const window = static_cast<std::size_t>(state.range(2));
    BytesValue const message = message_of(body);
    int fds[2];
    // Nonblocking because one thread serves both ends: a blocking write into a full socket would
    // wait for a read that this same thread has to make.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        throw std::runtime_error("socketpair");

    // Bytes of out before out_at are already written. in holds in_size unparsed bytes, beginning
    // at a frame's length. Both are used up when an iteration ends, so they can carry over.
    std::vector<std::uint8_t> out;
    std::size_t out_at = 0;
    // Room for a whole frame with its length, 1048580 bytes for 1 MiB bodies. Parsing leaves less
    // than one frame behind, so the next read has space; a read of zero bytes would make no
    // progress.
    std::vector<std::uint8_t> in(std::max<std::size_t>(65536, body + 4));
    std::size_t in_size = 0;
    BytesValue parsed;
    for (auto _ : state) {
        std::size_t sent = 0, received = 0;
        while (received < frames) {
            // Waiting until at least half of out is written means that no more bytes are moved
            // than dropped; when everything is written, nothing has to move.
            if (out_at != 0 && out_at >= out.size() / 2) {
                out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_at));
                out_at = 0;
            }
            for (; sent < frames && sent - received < window; ++sent) {
                std::uint32_t const n = static_cast<std::uint32_t>(message.ByteSizeLong());
                std::size_t const at = out.size();
                out.resize(at + 4 + n);
                std::memcpy(out.data() + at, &n, 4);
                message.SerializeWithCachedSizesToArray(out.data() + at + 4);
            }
            if (out_at < out.size()) {
                // A short write or EAGAIN is normal when the socket is full: the read below makes
                // room, and the rest goes out on a later pass.
                ssize_t const w = ::write(fds[0], out.data() + out_at, out.size() - out_at);
                if (w > 0)
                    out_at += static_cast<std::size_t>(w);
                else if (errno != EAGAIN)
                    throw std::runtime_error("write");
            }
            std::size_t const room = std::min<std::size_t>(in.size() - in_size, std::max<std::size_t>(65536, body + 4));
            ssize_t const r = ::read(fds[1], in.data() + in_size, room);
            if (r < 0 && errno != EAGAIN)
                throw std::runtime_error("read");
            if (r <= 0)
                continue;
            in_size += static_cast<std::size_t>(r);
            std::size_t at = 0;
            for (;;) {
                std::uint32_t n = 0;
                if (in_size - at < 4)
                    break;
                std::memcpy(&n, in.data() + at, 4);
                // Subtracting before comparing avoids the sum 4 + n, which could wrap in 32 bits
                // for a large n.
                if (in_size - at - 4 < n)
                    break;
                if (!parsed.ParseFromArray(in.data() + at + 4, static_cast<int>(n)))
                    throw std::runtime_error("parse");
                at += 4 + n;
                ++received;
            }
            // With 250 bytes of 104-byte frames, two are parsed, at is 208 and 42 bytes remain.
            // They move to the front for the next read to complete; the ranges may overlap, hence
            // memmove.
            std::memmove(in.data(), in.data() + at, in_size - at);
            in_size -= at;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * (body + 4)));
    ::close(fds[0]);
    ::close(fds[1]);
}

// Small frames: 100-byte bodies, 10000 per iteration, 256 in flight; large:
// 1 MiB, 32, 4 in flight.
BENCHMARK(bm_link)->Name("link/small")->Args({100, 10000, 256})->UseRealTime();
BENCHMARK(bm_coalesced)->Name("coalesced/small")->Args({100, 10000, 256})->UseRealTime();
BENCHMARK(bm_plain)->Name("plain/small")->Args({100, 10000, 0})->UseRealTime();
BENCHMARK(bm_link)->Name("link/large")->Args({1 << 20, 32, 4})->UseRealTime();
BENCHMARK(bm_coalesced)->Name("coalesced/large")->Args({1 << 20, 32, 4})->UseRealTime();
BENCHMARK(bm_plain)->Name("plain/large")->Args({1 << 20, 32, 0})->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    rate_reporter_t reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto rate = [&reporter](std::string const& name) {
        auto const it = reporter.rates.find(name);
        // A benchmark that did not run, for instance because of --benchmark_filter, has no entry
        // and counts as 0. Its ratio is then left out, and without a link rate the whole size is
        // skipped.
        return it == reporter.rates.end() ? 0.0 : it->second;
    };
    for (char const* size : {"small", "large"}) {
        double const link = rate(std::string("link/") + size);
        double const coalesced = rate(std::string("coalesced/") + size);
        double const plain = rate(std::string("plain/") + size);
        if (link <= 0)
            continue;
        std::printf("%s frames: link %.1f MB/s", size, link / 1e6);
        if (coalesced > 0)
            std::printf(", one-thread coalesced loop %.1f MB/s (ratio link/coalesced %.2f)", coalesced / 1e6,
                        link / coalesced);
        if (plain > 0)
            std::printf(", two-thread frame-by-frame loop %.1f MB/s (ratio link/plain %.2f)", plain / 1e6,
                        link / plain);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
