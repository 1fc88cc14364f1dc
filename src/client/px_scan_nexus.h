// One client's subscription to scan information.
//
// It listens to the task registry's signals that the client's options select
// and turns them into px.ScanInfo records, each handed to its delegate (the
// client link) to go out as one SCAN_INFO_NOTIFICATION. Life-cycle events
// (enqueued, started, finishing, finished) go out at once. Reports are
// gathered per task and flushed by a timer: 10 ms after the first report of a
// quiet period, or, with a progress interval P, every P ms together with the
// progress of every RUNNING task (a threat report shortens a longer wait to
// 10 ms). Threat reports are registered through the delegate first; the id it
// returns travels with the report.
//
// A subscriber sees the tasks it may see: a uid-0 subscriber every task, any
// other the tasks that run for its own uid and the tasks its client started
// itself (a task started with a token runs for uid 0) — their records,
// reports and threat registrations — so one user never reads another user's
// scans.
//
// Main thread only. The client link holds the nexus; a pending timer wait
// holds it too until the wait ends. After detach() nothing reaches the
// delegate any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>
#include <google/protobuf/repeated_field.h>

#include "pellax_client_ipc.pb.h"
#include "scan_report.pb.h"

class px_inventory_t;
class px_scan_t;

class px_scan_nexus_t : public std::enable_shared_from_this<px_scan_nexus_t>
{
public:
    // Implemented by the client link.
    class delegate
    {
    public:
        virtual ~delegate() = default;
        // Sends one SCAN_INFO_NOTIFICATION carrying `info`.
        virtual void scan_info_notification(px::ScanInfo const& info) = 0;
        // Registers a threat of a scan task with the client's threats
        // connection; returns the id the client is to see.
        virtual std::int64_t register_task_threat(std::uint32_t task_id, qm::ScanReport const& report,
                                                  std::uint64_t st_dev, std::uint64_t st_ino) = 0;
        // Whether the client started this task itself (asked from the
        // enqueued signal on: the task may not be registered as the
        // client's yet).
        virtual bool started_task(std::uint32_t task_id) const
        {
            (void)task_id;
            return false;
        }
    };

    // Reports wait at most this long once a flush is due.
    static constexpr std::chrono::milliseconds batch_delay{10};

    // Subscribes `owner`, acting for `uid`, with `options`; arms the timer
    // with the progress interval when there is one.
    static std::shared_ptr<px_scan_nexus_t> create(px_inventory_t& inventory, delegate* owner, std::uint32_t uid,
                                                   px::ScanInfoOptions const& options);
    ~px_scan_nexus_t();

    px_scan_nexus_t(px_scan_nexus_t const&) = delete;
    px_scan_nexus_t& operator=(px_scan_nexus_t const&) = delete;

    // Appends the record of every task the subscriber may see, ascending id.
    void fill_all_tasks(google::protobuf::RepeatedPtrField<px::ScanInfo>& out) const;
    // The records of `records`, in order, as SCAN_INFO_NOTIFICATIONs whose
    // bodies each take at most `max_body` bytes; `records` is left empty.
    // A record too large for any body goes alone (its send then fails).
    static std::vector<px::ServerMessage> split_snapshot(google::protobuf::RepeatedPtrField<px::ScanInfo>& records,
                                                         std::uint64_t max_body);
    // Forgets the delegate; the slots are disconnected and a pending flush
    // does nothing.
    void detach();
    // The progress interval (ms) this subscriber asked for.
    unsigned int progress_interval() const { return interval_ms_; }

private:
    using clock_t = std::chrono::steady_clock;

    px_scan_nexus_t(px_inventory_t& inventory, delegate* owner, std::uint32_t uid,
                    px::ScanInfoOptions const& options);
    void connect(px::ScanInfoOptions const& options);

    bool visible(std::uint32_t id) const;
    // The record of a task as it stands: id, state, details, and progress and
    // result as its state and the options call for.
    void fill_record(std::uint32_t id, px::ScanInfo& info) const;
    px::ScanInfo& pending_of(std::uint32_t id);

    void on_enqueued(std::uint32_t id);
    void on_started(std::uint32_t id);
    void on_report(std::uint32_t id, qm::ScanReport const& report);
    void on_threat(std::uint32_t id, qm::ScanReport const& report, unsigned long st_dev, unsigned long st_ino);
    void on_finishing(std::uint32_t id);
    void on_finished(std::uint32_t id);

    bool armed() const { return expiry_ != clock_t::time_point(); }
    // Flush in `ms` (0: no flush due).
    void arm(std::chrono::milliseconds ms);
    void on_timer(boost::system::error_code const& ec);

    px_scan_t* scan_;
    delegate* owner_;
    std::uint32_t const uid_;
    unsigned int const interval_ms_;
    boost::asio::steady_timer timer_;
    clock_t::time_point expiry_;
    boost::signals2::scoped_connection min_interval_connection_;
    boost::signals2::scoped_connection enqueued_connection_;
    boost::signals2::scoped_connection started_connection_;
    boost::signals2::scoped_connection clean_connection_;
    boost::signals2::scoped_connection error_connection_;
    boost::signals2::scoped_connection threat_connection_;
    boost::signals2::scoped_connection finishing_connection_;
    boost::signals2::scoped_connection finished_connection_;
    std::map<unsigned int, px::ScanInfo> pending_;
    // Tasks of other uids the client started, seen until they finish.
    mutable std::set<std::uint32_t> started_;
};
