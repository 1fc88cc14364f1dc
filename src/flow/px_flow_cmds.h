// The flow side of a client link: the four flow requests (OPEN_FLOW,
// FLOW_OPTIONS_NOTIFICATION, FLOW_DATA_NOTIFICATION, CLOSE_FLOW_REQUEST),
// the link's one flow, and the flow's answers turned into messages. It talks
// to its link only through px_flow_link_t (flow/px_flow_link.h).
//
// A request the link's state refuses, or one missing a required field,
// throws; the link's dispatch then closes the link. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "flow/px_flow.h"
#include "flow/px_flow_link.h"
#include "pellax_client_ipc.pb.h"

class px_inventory_t;

class px_flow_cmds_t final : public px_flow_t::delegate_t
{
public:
    explicit px_flow_cmds_t(px_flow_link_t& link);
    // Stops the flow.
    ~px_flow_cmds_t();

    px_flow_cmds_t(px_flow_cmds_t const&) = delete;
    px_flow_cmds_t& operator=(px_flow_cmds_t const&) = delete;

    // The notifications take their elements out of the message. Events
    // that reach a flow closed by its alarm are allowed without a scan.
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
    // The FLOW_ANSWER of every answer, its id lists emptied between uses so
    // that answers allocate nothing once the lists have grown.
    px::ServerMessage answer_;
};
