// The client link's scan-information subscription: the two requests and the
// subscription's delegate.
#include "client/px_client_tie.h"

#include <boost/system/system_error.hpp>

#include "client/px_client_scan.h"
#include "client/px_scan_nexus.h"
#include "framework/nb_error.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

// A refused subscription request: the code, named as the request is.
[[noreturn]] void refuse(qm::ErrorCode code, char const* what)
{
    throw boost::system::system_error(qm::make_error_code(code), what);
}

} // namespace

void px_client_tie_t::subscribe_to_scan_info(M& m)
{
    if (!m.has_info_options())
        refuse(qm::EC_INVALID_ARGUMENT, "SUBSRIBE_TO_SCAN_INFO");
    debug("<-- SUBSCRIBE_TO_SCAN_INFO");
    if (nexus_)
        refuse(qm::EC_ALREADY_IN_PROGRESS, "SUBSCRIBE_TO_SCAN_INFO");
    nexus_ = px_scan_nexus_t::create(registry_, this, uid_, m.info_options());
    // A snapshot of many tasks may not fit in one frame: it goes in as
    // many notifications as it takes.
    google::protobuf::RepeatedPtrField<px::ScanInfo> records;
    nexus_->fill_all_tasks(records);
    for (S const& part : px_scan_nexus_t::split_snapshot(records, max_message_size))
        answer(part);
    client_scan_.set_subscribed(true);
}

void px_client_tie_t::unsubscribe_from_scan_info(M&)
{
    debug("<-- UNSUBSCRIBE_FROM_SCAN_INFO");
    if (!nexus_)
        return;
    nexus_->detach();
    nexus_.reset();
    client_scan_.set_subscribed(false);
}

void px_client_tie_t::scan_info_notification(px::ScanInfo const& info)
{
    if (torn_down_ || !is_open())
        return;
    S message;
    message.set_tag(S::SCAN_INFO_NOTIFICATION);
    *message.add_info() = info;
    answer(message);
}

std::int64_t px_client_tie_t::register_task_threat(std::uint32_t task_id, qm::ScanReport const& report,
                                                   std::uint64_t st_dev, std::uint64_t st_ino)
{
    client_scan_.threat_registered(task_id);
    std::int64_t const id = threats_->register_threat(report, st_dev, st_ino, task_id);
    // The threat counts in the link's holding.
    if (!hold(holding(read_buffer.capacity)))
        close_over_quota(holding(read_buffer.capacity));
    return id;
}

bool px_client_tie_t::started_task(std::uint32_t task_id) const
{
    return starting_task_ || client_scan_.has_task(task_id);
}
