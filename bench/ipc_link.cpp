// Throughput of the message link on a socket pair, against a plain blocking
// write/read loop that carries the same frames (serialize, length, body; read
// length, read body, parse) in the same run. Prints link/plain ratios.
#include <sys/socket.h>
#include <unistd.h>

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
        if (!parsed_.ParseFromZeroCopyStream(&input))
            throw std::runtime_error("parse");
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
        while (sent < frames && sent - receiver->received < window) {
            sender->async_send_message(message);
            ++sent;
        }
    };
    receiver->on_received = top_up;

    for (auto _ : state) {
        sent = 0;
        receiver->received = 0;
        top_up();
        while (receiver->received < frames)
            io.run_one();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * (body + 4)));
    sender->close();
    receiver->close();
    io.poll();
}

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
        writer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * (body + 4)));
    ::close(fds[0]);
    ::close(fds[1]);
}

// Small frames: 100-byte bodies, 10000 per iteration; large: 1 MiB, 32.
BENCHMARK(bm_link)->Name("link/small")->Args({100, 10000, 256})->UseRealTime();
BENCHMARK(bm_plain)->Name("plain/small")->Args({100, 10000, 0})->UseRealTime();
BENCHMARK(bm_link)->Name("link/large")->Args({1 << 20, 32, 4})->UseRealTime();
BENCHMARK(bm_plain)->Name("plain/large")->Args({1 << 20, 32, 0})->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    rate_reporter_t reporter("bytes_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (char const* size : {"small", "large"}) {
        auto const link = reporter.rates.find(std::string("link/") + size);
        auto const plain = reporter.rates.find(std::string("plain/") + size);
        if (link == reporter.rates.end() || plain == reporter.rates.end() ||
            plain->second <= 0)
            continue;
        std::printf("%s frames: link %.1f MB/s, plain write/read loop %.1f MB/s, ratio link/plain %.2f\n", size,
                    link->second / 1e6, plain->second / 1e6, link->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
