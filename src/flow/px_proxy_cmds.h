// Open proxies: another service of the suite has single files scanned on
// request over its client link. OPEN_PROXY opens one, PROXY_OPTIONS_NOTIFICATION
// sets its engine limits, every PROXY_SCAN_REQUEST (serial, path) is answered
// by exactly one PROXY_SCAN_RESPONSE with that serial (a report, with a threat
// id for a threat, or an error), CLOSE_PROXY_REQUEST closes it. A serial is
// taken again once it has been answered. A file the engine does not answer
// in time is answered with a report of the error KP_ENGINE_HANGUP. When the
// proxy ends (its engine lost, or closed by its client), threat reports held
// for the cloud's answer are answered with their report, every other waiting
// request with the error (EC_NOT_READY on a close), and the rest of its work
// is dropped.
//
// An open proxy scans like a flow: its own engine link and scan queue (digest
// and cloud stages), the shared verdict cache, statistics, cloud client and
// inode locks; hard links of one inode share one engine scan through its lock
// set. It talks to its client link only through px_proxy_link_t.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "pellax_client_ipc.pb.h"
#include "scan/px_file.h"
#include "scan_report.pb.h"

class px_inventory_t;
class px_threats_connection_t;

// What an open proxy needs of its client link.
class px_proxy_link_t
{
public:
    virtual ~px_proxy_link_t() = default;

    virtual px_inventory_t& registry() = 0;
    // Queues one message for the client; nothing when the link is closed.
    virtual void send(px::ServerMessage const& message) = 0;
    // The uid of the socket the client connected to.
    virtual std::uint32_t uid() const = 0;
    // The link's log prefix: "Client 0x" and its number.
    virtual std::string const& prefix() const = 0;
    // The client's threats connection, where a threat the open proxy reports
    // is registered before its answer goes out.
    virtual px_threats_connection_t& threats() = 0;
};

// One requested file. Its engine serial is an id of its own: a request
// answered from the cloud frees its serial at once, while the engine may
// still be scanning the file.
class px_proxy_file_t : public px_file_t
{
public:
    px_proxy_file_t(std::uint32_t serial, std::uint32_t id, std::string const& path, struct stat const& st)
        : px_file_t(path, st)
        , serial(serial)
        , id(id)
    {
    }
    std::uint32_t key_number() const { return serial; }

    std::uint32_t const serial;
    std::uint32_t const id;
};

// The client link's front: at most one open proxy at a time.
class px_proxy_cmds_t
{
public:
    class impl_t;

    // The requests of an open proxy that may wait at once for a scan (queued,
    // digested, at the engine), and the bytes of their paths; a request
    // beyond is answered at once with EC_LIMIT_REACHED.
    static constexpr unsigned max_pending = 4096;
    static constexpr std::uint64_t max_pending_bytes = 64u << 20;

    // States of an open proxy.
    enum state_t : int { open_state = 0, interrupted_state = 1, closed_state = 2 };

    explicit px_proxy_cmds_t(px_proxy_link_t& link);
    // Stops the open proxy, if any, and releases it.
    ~px_proxy_cmds_t();

    px_proxy_cmds_t(px_proxy_cmds_t const&) = delete;
    px_proxy_cmds_t& operator=(px_proxy_cmds_t const&) = delete;

    // Opens a new proxy in place of an interrupted or closed one. Throws
    // boost::system::system_error (EC_ALREADY_IN_PROGRESS) while one is open.
    void open(qm::Application origin, std::int32_t pid);
    // Throw boost::system::system_error (EC_NOT_READY) without an open proxy
    // or with a closed one; false when the open proxy is interrupted (the
    // request is not carried out).
    bool set_options(px::ProxyOptions const& options);
    bool scan(std::uint32_t serial, std::string const& path);
    // Answers what the open proxy still has waiting, then stops and
    // releases it whatever its state; throws EC_NOT_READY without one.
    void close();
    // The client link's teardown: stops the open proxy, which stays held.
    void stop();

    // The open proxy's state; -1 without one.
    int state() const;

private:
    px_proxy_link_t& link_;
    std::shared_ptr<impl_t> impl_;
};
