// File-event flow handlers of the client link: OPEN_FLOW,
// FLOW_OPTIONS_NOTIFICATION, FLOW_DATA_NOTIFICATION and CLOSE_FLOW_REQUEST go
// to the link's flow commands, which reach the link as a px_flow_link_t.
#include "client/px_client_tie.h"

#include "flow/px_flow_cmds.h"

void px_client_tie_t::open_flow(px::ClientMessage& message)
{
    flows_->open_flow(message);
}

void px_client_tie_t::flow_options_notification(px::ClientMessage& message)
{
    flows_->flow_options_notification(message);
}

void px_client_tie_t::flow_data_notification(px::ClientMessage& message)
{
    flows_->flow_data_notification(message);
}

void px_client_tie_t::close_flow_request(px::ClientMessage&)
{
    flows_->close_flow_request();
}

bool px_client_tie_t::link_open() const
{
    return is_open();
}

void px_client_tie_t::neutralize(qm::ThreatOp op, qm::ScanReport const& report, std::uint64_t st_dev,
                                 std::uint64_t st_ino, qm::Application origin, std::int32_t pid, std::uint32_t uid,
                                 px_hash_set_t hashes)
{
    threats().neutralize(op, report, st_dev, st_ino, origin, pid, uid, std::move(hashes));
}
