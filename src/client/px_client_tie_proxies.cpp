// The client link's open proxy: OPEN_PROXY, PROXY_OPTIONS_NOTIFICATION,
// PROXY_SCAN_REQUEST and CLOSE_PROXY_REQUEST. The proxy itself (px_proxy_cmds_t)
// answers through proxy_link_t; its refusals (EC_ALREADY_IN_PROGRESS,
// EC_NOT_READY) leave the handlers and close the link.
#include <exception>

#include <boost/system/system_error.hpp>

#include "client/px_client_tie.h"
#include "framework/nb_error.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

boost::system::system_error invalid_argument(char const* what)
{
    return boost::system::system_error(qm::make_error_code(qm::EC_INVALID_ARGUMENT), what);
}

} // namespace

void px_client_tie_t::proxy_link_t::send(S const& message)
{
    // An answer above the frame limit fails this link, not the proxy's caller.
    try {
        link_.send(message);
    } catch (std::exception const& e) {
        link_.fail(e);
    }
}

void px_client_tie_t::open_proxy(M& message)
{
    if (!message.has_origin() || !message.has_pid())
        throw invalid_argument("OPEN_PROXY");
    proxy_.open(message.origin(), static_cast<std::int32_t>(message.pid()));
}

void px_client_tie_t::proxy_options_notification(M& message)
{
    if (!message.has_proxy_options())
        throw invalid_argument("PROXY_OPTIONS_REQUEST");
    if (!proxy_.set_options(message.proxy_options()))
        debug("PROXY_OPTIONS_REQUEST: IGNORED");
}

void px_client_tie_t::proxy_scan_request(M& message)
{
    if (!message.has_serial() || !message.has_path())
        throw invalid_argument("PROXY_SCAN_REQUEST");
    if (proxy_.scan(message.serial(), message.path()))
        return;
    // The proxy lost its engine: the request is not carried out, yet answered.
    debug("PROXY_SCAN_REQUEST: IGNORED");
    S response;
    response.set_tag(S::PROXY_SCAN_RESPONSE);
    response.set_serial(message.serial());
    nb_set_error_from_code(*response.mutable_error(), qm::make_error_code(qm::EC_NOT_READY));
    answer(response);
}

void px_client_tie_t::close_proxy_request(M&)
{
    proxy_.close();
    S response;
    response.set_tag(S::CLOSE_PROXY_RESPONSE);
    answer(response);
}
