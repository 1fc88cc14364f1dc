// One client's connection to the quarantine engine, and the delegate through
// which the engine answers that client. Requests return at once; answers and
// notices come later on the event loop, through the delegate, and only while
// the connection lives. Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "action.pb.h"
#include "pellax_client_ipc.pb.h"

class px_quarantine_connection_t
{
public:
    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;

        virtual void discovery_quarantine_response(boost::system::error_code const& ec,
                                                   std::vector<std::string> const& paths) = 0;
        virtual void quarantine_subscribed(std::string const& db_path) = 0;
        virtual void quarantine_notification(std::vector<px::QEntryId> const& ids) = 0;
        // A notification the storage monitor's relay hands on. Its bytes
        // count in the relay's budget, not in the client links' quota; the
        // link calls its connection's relayed_taken() once it has written
        // it. Returns the bytes queued (0: the link is closed).
        virtual std::uint64_t relayed_notification(std::vector<px::QEntryId> const& ids) = 0;
        // The client took nothing of the relay for the wait limit while the
        // relay was full: the link is closed as too slow.
        virtual void relay_stalled() = 0;
        virtual void quarantine_alarm(boost::system::error_code const& ec) = 0;
        // `cured`: for a cure done, the engine's report of it (whether it
        // cured by deletion, so that the entry is gone).
        virtual void quarantine_op_response(std::uint32_t serial, boost::system::error_code const& ec,
                                            boost::optional<qm::QEntryAction> action,
                                            qm::ScanReport const* cured = nullptr) = 0;
        virtual void quarantine_lock_response(std::uint32_t serial, boost::system::error_code const& ec,
                                              std::string const& path) = 0;
    };

    virtual ~px_quarantine_connection_t() = default;

    // The roots are resolved as `uid`: a user finds only what it may reach.
    virtual void discovery_quarantine_request(std::vector<std::string> const& roots, std::uint32_t uid) = 0;
    virtual void subscribe_to_quarantine() = 0;
    virtual void unsubscribe_from_quarantine() = 0;
    virtual void quarantine_op_request(std::uint32_t serial, qm::QEntryAction action,
                                       std::int64_t file_id, std::string const& restore_path,
                                       std::string const& token, std::uint32_t uid) = 0;
    virtual void quarantine_lock_request(std::uint32_t serial, std::int64_t file_id) = 0;
    virtual void quarantine_unlock_request(std::uint32_t serial, std::int64_t file_id) = 0;
    // The link has written the last relayed_notification().
    virtual void relayed_taken() = 0;
};
