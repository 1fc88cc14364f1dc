// The registry of scan tasks and the hub of their events.
//
// It hands out task ids (1, 2, ... wrapping after 2^32 - 1), owns each task
// from new_task until the task erases itself on turning FINISHED, and carries
// the signals through which the tasks announce their life and their results.
// The client service listens: the start and interrupt commands create and
// interrupt tasks, subscriptions and each client's bookkeeping connect to the
// signals. The order one task's listeners see: enqueued (from the posted start
// job), started, any number of reports, finishing (not for an interrupted
// task), finished (the task still registered while the slots run).
//
// It also reads the engine queue size of the configuration: an unset
// kp_queue_size is read as 8; a set 0 would let no file reach the engine and
// is read as 8 too, a value above 1024 as 1024, each such configuration with
// one Warning.
//
// Main thread only. Unregistered ids throw boost::system::system_error with
// EC_RECORD_NOT_FOUND.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>
#include <boost/system/error_code.hpp>

#include "error.pb.h"
#include "pellax_client_ipc.pb.h"
#include "scan_report.pb.h"

class px_inventory_t;
class px_config_t;
class px_scan_task_t;
class px_disk_worker_t;

class px_scan_t
{
public:
    // Combiner of the min-interval signal: the smallest answer of the
    // connected slots (the first of equal ones), 0 when none is connected.
    struct MinInterval
    {
        using result_type = unsigned int;
        template <class It>
        unsigned int operator()(It first, It last) const
        {
            if (first == last)
                return 0;
            unsigned int best = *first;
            for (++first; first != last; ++first) {
                unsigned int const value = *first;
                if (value < best)
                    best = value;
            }
            return best;
        }
    };

    template <class Signature>
    using signal_t = typename boost::signals2::signal_type<Signature,
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    using min_interval_signal_t = boost::signals2::signal_type<unsigned int(),
        boost::signals2::keywords::combiner_type<MinInterval>,
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    using id_slot_t = std::function<void(unsigned int)>;
    using report_slot_t = std::function<void(unsigned int, qm::ScanReport const&)>;
    using threat_slot_t = std::function<void(unsigned int, qm::ScanReport const&, unsigned long, unsigned long)>;

    // Engine queue sizes the configuration may ask for.
    static constexpr std::uint32_t default_queue_size = 8;
    static constexpr std::uint32_t max_queue_size = 1024;

    explicit px_scan_t(px_inventory_t& inventory);
    // Remaining tasks are destroyed without any signal.
    ~px_scan_t();

    px_scan_t(px_scan_t const&) = delete;
    px_scan_t& operator=(px_scan_t const&) = delete;

    // Registers a new task (PENDING) for `uid` and posts its start; returns
    // its id at once.
    std::uint32_t new_task(px::ScanRequest const& request, std::uint32_t uid);
    // Ends the task with `reason` (a "qm.Error" code).
    void interrupt(std::uint32_t id, qm::ErrorCode reason);
    std::uint32_t task_uid(std::uint32_t id) const;
    px_scan_task_t& get_task(std::uint32_t id) const;
    // Registered ids, ascending.
    std::vector<unsigned int> task_ids() const;
    // Normal end of a FINISHING task.
    void finish(std::uint32_t id);
    // Called by the task as it turns FINISHED: finished(id), then the task
    // leaves the registry.
    void erase(std::uint32_t id);

    // The worker of the disk work of boot-record scans, shared by every task
    // (see px_disk_worker_t); it outlives the tasks.
    px_disk_worker_t& disk_worker() { return *disk_worker_; }

    // The engine requests one file scanner keeps outstanding, as the current
    // configuration asks (see the file comment).
    std::uint32_t engine_queue_size() const { return queue_size_; }
    // The smallest progress interval (ms) any listener wants; 0 for none.
    unsigned int min_interval() { return min_interval_signal_(); }

    void emit_started(std::uint32_t id) { started_signal_(id); }
    void emit_finishing(std::uint32_t id) { finishing_signal_(id); }
    // Most reports of a task are clean, and often nobody listens.
    void emit_clean_report(std::uint32_t id, qm::ScanReport const& report)
    {
        if (!clean_signal_.empty())
            clean_signal_(id, report);
    }
    void emit_error_report(std::uint32_t id, qm::ScanReport const& report) { error_signal_(id, report); }
    void emit_threat_report(std::uint32_t id, qm::ScanReport const& report, unsigned long st_dev,
                            unsigned long st_ino)
    {
        threat_signal_(id, report, st_dev, st_ino);
    }

    boost::signals2::connection connect_min_interval(std::function<unsigned int()> slot);
    boost::signals2::connection connect_enqueued(id_slot_t slot);
    boost::signals2::connection connect_started(id_slot_t slot);
    boost::signals2::connection connect_finishing(id_slot_t slot);
    boost::signals2::connection connect_finished(id_slot_t slot);
    boost::signals2::connection connect_clean_report(report_slot_t slot);
    boost::signals2::connection connect_error_report(report_slot_t slot);
    boost::signals2::connection connect_threat_report(threat_slot_t slot);

private:
    using tasks_t = std::map<unsigned int, std::shared_ptr<px_scan_task_t>>;

    tasks_t::const_iterator find(std::uint32_t id) const;
    void start_job(std::uint32_t id);
    void apply_config(px_config_t const& config);

    px_inventory_t& registry_;
    std::uint32_t next_id_ = 1;
    min_interval_signal_t min_interval_signal_;
    signal_t<void(unsigned int)> enqueued_signal_;
    signal_t<void(unsigned int)> started_signal_;
    signal_t<void(unsigned int, qm::ScanReport const&)> clean_signal_;
    signal_t<void(unsigned int, qm::ScanReport const&)> error_signal_;
    signal_t<void(unsigned int, qm::ScanReport const&, unsigned long, unsigned long)> threat_signal_;
    signal_t<void(unsigned int)> finishing_signal_;
    signal_t<void(unsigned int)> finished_signal_;
    // Declared before the tasks: it is stopped after they are gone.
    std::unique_ptr<px_disk_worker_t> disk_worker_;
    tasks_t tasks_;
    std::uint32_t queue_size_ = default_queue_size;
    boost::signals2::scoped_connection config_connection_;
};
