// The flow side of a client link: the four flow requests (OPEN_FLOW,
// FLOW_OPTIONS_NOTIFICATION, FLOW_DATA_NOTIFICATION, CLOSE_FLOW_REQUEST),
// the link's one flow, and the flow's answers turned into messages. It talks
// to its link only through px_flow_link_t.
//
// A request the link's state refuses, or one missing a required field,
// throws; the link's dispatch then closes the link. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "flow/px_flow.h"
#include "pellax_client_ipc.pb.h"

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

class px_flow_cmds_t : public px_flow_t::delegate_t
{
public:
    explicit px_flow_cmds_t(px_flow_link_t& link);
    // Stops the flow.
    ~px_flow_cmds_t();

    px_flow_cmds_t(px_flow_cmds_t const&) = delete;
    px_flow_cmds_t& operator=(px_flow_cmds_t const&) = delete;

    // The notifications take their elements out of the message.
    void open_flow(px::ClientMessage const& message);
    void flow_options_notification(px::ClientMessage& message);
    void flow_data_notification(px::ClientMessage& message);
    void close_flow_request();

    // From the threats connection: the threat handed over for `path` is done.
    void path_threat_handled(std::string const& path);
    // The link is torn down: the flow ends without answers.
    void stop();

    std::shared_ptr<px_flow_t> const& flow() const { return flow_; }

    // px_flow_t::delegate_t
    void flow_ready() override;
    void flow_alarm(boost::system::error_code const& error) override;
    void flow_closed() override;
    void flow_allow(px_flow_t::ask_ids_t const& ids) override;
    void flow_deny(px_flow_t::ask_ids_t const& ids) override;
    void flow_threat(qm::Application origin, int pid, qm::ThreatOp op, qm::ScanReport const& report,
                     std::uint64_t st_dev, std::uint64_t st_ino, px_hash_set_t hashes) override;

private:
    bool debug() const;
    void log(std::string const& text) const;
    // The flow a notification goes to, or none when the held one is closed;
    // throws when no flow is held.
    px_flow_t* open_flow_for_request();
    void send_answer(px_flow_t::ask_ids_t const& ids, bool allow);

    px_flow_link_t& link_;
    std::shared_ptr<px_flow_t> flow_;
};
