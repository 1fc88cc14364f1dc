// The network-storage monitor's connection to the threats engine, and the
// delegate through which the engine drives the monitor's link. At most one
// monitor connection is current: a newer one replaces it, and a replaced one
// is inert. Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "action.pb.h"
#include "application.pb.h"

class px_threats_connection_lorvik_t
{
public:
    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;

        // The monitor is told the threats database's path.
        virtual void sync_threat_db(std::string const& db_path) = 0;
        // An operation on a threat the monitor manages, already authorized
        // by the daemon (no token goes to the monitor); returns the serial
        // the monitor answers with. Throws boost::system::system_error
        // (EC_BAD_MESSAGE_SIZE) when the request cannot be sent.
        virtual std::uint32_t threat_op_request(std::int64_t threat_id, qm::ThreatOp op, qm::Application origin,
                                                std::uint32_t pid) = 0;
    };

    virtual ~px_threats_connection_lorvik_t() = default;

    // The monitor wrote history with this id; subscribers are told.
    virtual void my_threat_notification(std::int64_t history_id) = 0;
    // The monitor's answer to the request of `serial`; false when no such
    // answer was expected (a protocol violation of the monitor).
    virtual bool threat_op_response(boost::system::error_code const& ec, std::uint32_t serial,
                                    boost::optional<qm::ThreatOp> op) = 0;
    // The link failed: the requests it carried fail with `ec`.
    virtual void ipc_error(boost::system::error_code const& ec) = 0;
};
