// One client's connection to the threats engine, and the delegate through
// which the engine answers that client. Requests return at once; answers and
// notices come later on the event loop, through the delegate, and only while
// the connection lives. Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "action.pb.h"
#include "application.pb.h"
#include "scan/px_hash_set.h"
#include "scan_report.pb.h"

// The stored record that an answer to an operation names, so that the client
// asks again on its own record and on no other: the stored threat's id, when
// the threat had one, and the history id of the operation's own record, once
// written; 0 for none.
struct px_op_record_t
{
    std::int64_t threat_id = 0;
    std::int64_t history_id = 0;
};

class px_threats_connection_t
{
public:
    class delegate_t
    {
    public:
        virtual ~delegate_t() = default;

        // Subscribed: the threats database and the latest history id.
        virtual void threats_subscribed(std::string const& db_path, std::int64_t history_id) = 0;
        // A history id became public (subscribed clients only).
        virtual void threats_notification(std::int64_t history_id) = 0;
        // The threats database failed; the client is no longer subscribed.
        virtual void threats_alarm(boost::system::error_code const& ec) = 0;
        // `cure`: the report of the cure that the answer stands for (what
        // became of the file: cured in place, by deletion or at a new path,
        // or not cured and moved to a new path, with the failure), or of the
        // failed cure before a fallback that moved the file; null for any
        // other answer. `cure_failed`: for an answer of the fallback of a
        // cure-or-quarantine or cure-or-delete (`op` the fallback's, `ec` its
        // result), why the cure failed before it; no failure otherwise.
        // `record`: what a refusal for a bound that lasts left in the threats
        // database (nothing otherwise).
        virtual void threats_op_response(boost::system::error_code const& ec, std::uint32_t serial,
                                         boost::optional<qm::ThreatOp> op, qm::ScanReport const* cure,
                                         boost::system::error_code const& cure_failed,
                                         px_op_record_t const& record) = 0;
        virtual void threat_sync_response(boost::system::error_code const& ec, std::uint32_t serial,
                                          std::int64_t history_id) = 0;
        // No threat work of the task is outstanding any more.
        virtual void task_threat_handled(std::uint32_t task_id) = 0;
        // A neutralisation the client's flow asked for has ended.
        virtual void path_threat_handled(std::string const& path) = 0;
    };

    virtual ~px_threats_connection_t() = default;

    virtual void subscribe_to_threats() = 0;
    virtual void unsubscribe_from_threats() = 0;
    virtual void my_threat_notification(std::int64_t history_id) = 0;
    // The id the client is to see for a threat of one of its scan tasks (task
    // id set) or of its open proxy (none).
    virtual std::int64_t register_threat(qm::ScanReport const& report, std::uint64_t st_dev,
                                         std::uint64_t st_ino,
                                         boost::optional<std::uint32_t> task_id) = 0;
    // About the bytes the client's registered threats and the threats of its
    // operations in flight hold (their reports and paths), which the client
    // counts in its own memory budget.
    virtual std::uint64_t held_bytes() const = 0;
    // An operation of the client, whose peer is `uid`. It takes a place in
    // the uid's bounds (px_op_places.h), held until its answer whatever the
    // link or its serials do; one beyond is answered EC_LIMIT_REACHED.
    // When the connection goes, its operations that wait are dropped.
    virtual void op_request(std::uint32_t serial, std::int64_t threat_id, qm::ThreatOp op,
                            qm::Application origin, std::int32_t pid, std::string const& token,
                            bool shell_trace, std::uint32_t uid) = 0;
    // Records a registered threat; its digests are computed in the share of
    // `uid`, the client's.
    virtual void sync_request(std::uint32_t serial, std::int64_t threat_id, qm::Application origin,
                              std::int32_t pid, std::uint32_t uid) = 0;
    // A threat the client's flow found: neutralised for `uid`; ends with
    // delegate_t::path_threat_handled of the report's object.
    virtual void neutralize(qm::ThreatOp op, qm::ScanReport const& report, std::uint64_t st_dev,
                            std::uint64_t st_ino, qm::Application origin, std::int32_t pid,
                            std::uint32_t uid, px_hash_set_t hashes) = 0;
};
