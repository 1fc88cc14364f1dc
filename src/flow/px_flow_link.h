// What the flow side of a client link (px_flow_cmds_t) needs of the link.
#pragma once

#include <cstdint>
#include <string>

#include "action.pb.h"
#include "application.pb.h"
#include "pellax_client_ipc.pb.h"
#include "scan/px_hash.h"
#include "scan_report.pb.h"

class px_inventory_t;

// What the flow side needs of its client link.
class px_flow_link_t
{
public:
    virtual px_inventory_t& registry() const = 0;
    // The uid of the socket the client connected to.
    virtual std::uint32_t uid() const = 0;
    // The link's log prefix ("Client 0x" and its number).
    virtual std::string const& prefix() const = 0;
    // False once the link is closed: nothing is sent then.
    virtual bool link_open() const = 0;
    virtual void send(px::ServerMessage const& message) = 0;
    // The link's threats connection: records a flow's threat and runs the
    // operation for the link's user; reports the path handled later.
    virtual void neutralize(qm::ThreatOp op, qm::ScanReport const& report, std::uint64_t st_dev,
                            std::uint64_t st_ino, qm::Application origin, std::int32_t pid, std::uint32_t uid,
                            px_hash_set_t hashes) = 0;

protected:
    ~px_flow_link_t() = default;
};
