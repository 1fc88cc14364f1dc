// What the benchmarks that run against the stand-in services share: starting
// a stand-in for the run, the engine's own request rate through a bare
// connector (the baseline of every engine-bound benchmark), and playing the
// configuration daemon on the registry's monitor socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <google/protobuf/message.h>

#include "common/stand_in_process.h"
#include "descriptor_paths.h"
#include "scan/px_kp_connector.h"

// A stand-in service started for the run, its standard error dropped (a link
// cut at the end of the run is no news); ends with the object.
class service_t
{
public:
    service_t(std::string const& binary, std::vector<std::string> args, std::string const& ready)
    {
        args.insert(args.begin(), binary);
        if (!process_.start(args, ready, {}))
            throw std::runtime_error(binary + " did not start");
    }

private:
    stand_in_process_t process_;
};

// build*/tools, next to the benchmark's own directory.
inline std::string tools_dir()
{
    auto const self = boost::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "tools").string();
}

// Engine requests answered per second through a bare connector, `cap` in flight.
class engine_baseline_t : public px_kp_connector_t::delegate
{
public:
    engine_baseline_t(boost::asio::io_context& io, std::string const& socket, std::vector<std::string> const& paths,
                      std::size_t cap)
        : io_(io)
        , paths_(paths)
        , cap_(cap)
        , connector_(px_kp_connector_t::create(io, socket))
    {
        connector_->set_delegate(this);
    }
    ~engine_baseline_t() override { connector_->close(); }

    double run(unsigned count)
    {
        count_ = count;
        auto const start = std::chrono::steady_clock::now();
        while (sent_ < cap_ && sent_ < count_)
            send();
        while (answered_ < count) {
            io_.restart();
            io_.run_one();
        }
        return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    void on_scan_report(std::uint32_t, qm::ScanReport const&) override
    {
        ++answered_;
        if (sent_ < count_)
            send();
    }
    void on_scan_info(std::uint32_t, kp::ScanFileInfo const&) override {}
    void on_link_error(boost::system::error_code const& ec) override
    {
        throw std::runtime_error("engine link: " + ec.message());
    }

private:
    void send()
    {
        connector_->scan_file(sent_ + 1, paths_[sent_ % paths_.size()], kp::MEDIUM);
        ++sent_;
    }

    boost::asio::io_context& io_;
    std::vector<std::string> const& paths_;
    std::size_t cap_;
    std::shared_ptr<px_kp_connector_t> connector_;
    unsigned count_ = 0;
    unsigned sent_ = 0;
    unsigned answered_ = 0;
};

// One frame to a link of the daemon (its monitor link, as the configuration
// daemon, or a client link), in one write.
inline void send_frame(int fd, google::protobuf::Message const& message)
{
    std::string const body = message.SerializeAsString();
    std::uint32_t const length = static_cast<std::uint32_t>(body.size());
    std::string const frame = std::string(reinterpret_cast<char const*>(&length), 4) + body;
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
        throw std::runtime_error("frame write");
}

// A client connection to the daemon's socket at `path`.
inline int connect_client(std::string const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
    return fd;
}

// The monitor peer never reads: what the daemon writes to it (lookups,
// statistics) is drained here so that its writes never block.
inline void drain(int fd)
{
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}
