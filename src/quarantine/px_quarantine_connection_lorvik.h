// The network-storage monitor's connection to the quarantine engine, and the
// delegate through which the engine drives the monitor's link. The monitor
// keeps quarantine directories of its own, whose entries it indexes in the
// quarantine database itself: the engine asks it to synchronise the database
// before it answers a subscription or discovery that involves them, and
// forwards operations on their entries to it. At most one monitor
// connection is current: a newer one replaces it, and a replaced one is
// inert. Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "action.pb.h"
#include "pellax_client_ipc.pb.h"

class px_quarantine_connection_lorvik_t
{
public:
    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;

        // The monitor is asked to bring the database at `db_path` up to date.
        virtual void sync_quarantine_db(std::string const& db_path) = 0;
        // An operation on an entry (a file row) the monitor manages, already
        // authorized by the daemon (no token goes to the monitor); returns
        // the serial the monitor answers with. Throws
        // boost::system::system_error (EC_BAD_MESSAGE_SIZE) when the request
        // cannot be sent.
        virtual std::uint32_t quarantine_op_request(qm::QEntryAction action, std::int64_t file_id,
                                                    std::string const& restore_path) = 0;
        // The relay has room again after my_quarantine_notification()
        // answered false: the link reads on.
        virtual void read_on() = 0;
    };

    virtual ~px_quarantine_connection_lorvik_t() = default;

    // The monitor has synchronised; false when no synchronisation was asked
    // of this connection (a protocol violation of the monitor).
    virtual bool quarantine_db_synced() = 0;
    // Entries the monitor changed; subscribers are told. Never empty. False
    // when the relay to the subscribers is full: the link reads nothing more
    // from the monitor until its delegate's read_on().
    virtual bool my_quarantine_notification(std::vector<px::QEntryId> ids) = 0;
    // The monitor's answer to the request of `serial`; false when no such
    // answer was expected.
    virtual bool quarantine_op_response(std::uint32_t serial, boost::system::error_code const& ec,
                                        boost::optional<qm::QEntryAction> action) = 0;
    // The link failed: what waits for the monitor fails with `ec`.
    virtual void ipc_error(boost::system::error_code const& ec) = 0;
};
