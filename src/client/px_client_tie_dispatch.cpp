// The dispatch of the client link: one row per client tag.
#include "client/px_client_tie.h"

#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"

namespace {

using M = px::ClientMessage;

// One row of the dispatch table. The handler is a pointer to member bound to no link, so one table
// serves all links and dispatch supplies the object.
struct route_t
{
    M::ClientMessageTag tag;
    px_client_tie_t::handler_t handler;
};

} // namespace

// Searches the table from the top and returns the first match, so a second row for the same tag
// would not be reached. The result is never null, because a tag without a row yields unexpected,
// and dispatch calls it unchecked.
px_client_tie_t::handler_t px_client_tie_t::handler_of(M::ClientMessageTag tag)
{
    // Built once, on the first call, and constant from then on. A new client tag needs a row here,
    // or its messages end in unexpected.
    static route_t const routes[] = {
        // Scan commands
        {M::START_SCAN_REQUEST, &px_client_tie_t::start_scan},
        {M::INTERRUPT_SCAN_REQUEST, &px_client_tie_t::interrupt_scan},

        // Scan-information subscription
        {M::SUBSCRIBE_TO_SCAN_INFO, &px_client_tie_t::subscribe_to_scan_info},
        {M::UNSUBSCRIBE_FROM_SCAN_INFO, &px_client_tie_t::unsubscribe_from_scan_info},

        // Directory listing
        {M::LIST_DIR_REQUEST, &px_client_tie_t::list_dir_request},

        // Threats
        {M::SUBSCRIBE_TO_THREATS, &px_client_tie_t::subscribe_to_threats},
        {M::UNSUBSCRIBE_FROM_THREATS, &px_client_tie_t::unsubscribe_from_threats},
        {M::THREAT_OP_REQUEST, &px_client_tie_t::threat_op_request},
        {M::THREAT_SYNC_REQUEST, &px_client_tie_t::threat_sync_request},
        {M::MY_THREAT_NOTIFICATION, &px_client_tie_t::my_threat_notification},

        // Quarantine
        {M::DISCOVERY_QUARANTINE_REQUEST, &px_client_tie_t::discovery_quarantine_request},
        {M::SUBSCRIBE_TO_QUARANTINE, &px_client_tie_t::subscribe_to_quarantine},
        {M::UNSUBSCRIBE_FROM_QUARANTINE, &px_client_tie_t::unsubscribe_from_quarantine},
        {M::QUARANTINE_OP_REQUEST, &px_client_tie_t::quarantine_op_request},
        {M::QUARANTINE_LOCK_REQUEST, &px_client_tie_t::quarantine_lock_request},
        {M::QUARANTINE_UNLOCK_REQUEST, &px_client_tie_t::quarantine_unlock_request},

        // File-event flow
        {M::OPEN_FLOW, &px_client_tie_t::open_flow},
        {M::FLOW_OPTIONS_NOTIFICATION, &px_client_tie_t::flow_options_notification},
        {M::FLOW_DATA_NOTIFICATION, &px_client_tie_t::flow_data_notification},
        {M::CLOSE_FLOW_REQUEST, &px_client_tie_t::close_flow_request},

        // Open proxy
        {M::OPEN_PROXY, &px_client_tie_t::open_proxy},
        {M::PROXY_OPTIONS_NOTIFICATION, &px_client_tie_t::proxy_options_notification},
        {M::PROXY_SCAN_REQUEST, &px_client_tie_t::proxy_scan_request},
        {M::CLOSE_PROXY_REQUEST, &px_client_tie_t::close_proxy_request},

        // Disks
        {M::ENUMERATE_DISKS_REQUEST, &px_client_tie_t::enumerate_disks_request},

        // Op handlers
        {M::REGISTER_HANDLERS_REQUEST, &px_client_tie_t::register_handlers_request},
        {M::HANDLE_CURE_RESPONSE, &px_client_tie_t::handle_cure_response},
        {M::HANDLE_QUARANTINE_RESPONSE, &px_client_tie_t::handle_quarantine_response},
        {M::HANDLE_DELETE_RESPONSE, &px_client_tie_t::handle_delete_response},
        {M::HANDLE_RESTORE_QENTRY_RESPONSE, &px_client_tie_t::handle_restore_qentry_response},
        {M::HANDLE_DISCOVERY_RESPONSE, &px_client_tie_t::handle_discovery_response},
        {M::HANDLE_UPDATE_QENTRY_RESPONSE, &px_client_tie_t::handle_update_qentry_response},
    };
    for (auto const& route : routes)
        if (route.tag == tag)
            return route.handler;
    return &px_client_tie_t::unexpected;
}

// Runs the handler on the caller's thread and lets its failures out to the caller.
void px_client_tie_t::dispatch(M& message)
{
    // Handlers may throw a bare error_code, which is no std::exception and which a catch of that
    // type would miss. It leaves here as a system_error that carries the tag's text: a
    // HANDLE_DELETE_RESPONSE without a serial throws EC_PROTOCOL_VIOLATION in its handler and gets
    // its tag here. Other exceptions pass unchanged.
    try {
        (this->*handler_of(message.tag()))(message);
    } catch (boost::system::error_code const& ec) {
        throw boost::system::system_error(ec, nb_enum_text<M::ClientMessageTag>(message.tag()));
    }
}

// Fails by throwing instead of answering; dispatch adds the tag to the code.
void px_client_tie_t::unexpected(M&)
{
    throw qm::make_error_code(qm::EC_UNEXPECTED_MESSAGE);
}
