/*
 * Keeps the scan tasks in a map by id and passes their events to listeners. new_task registers a
 * task and posts start_job to the event loop; start_job announces the task and starts it; the task
 * later calls erase, which announces the end and drops the map's reference. Slots may call back
 * into this object while a signal runs, so ids are looked up afresh afterwards, and a shared_ptr
 * is held across calls that can end a task.
 */
#include "tasks/px_scan.h"

#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "tasks/px_disk_worker.h"
#include "tasks/px_scan_task.h"

namespace {

// The engine queue size a configured value stands for; the warning that
// names it when a value was set and is not the value itself. Unset means
// the default, without a word.
std::uint32_t usable_queue_size(bool set, std::uint32_t configured)
{
    if (!set)
        return px_scan_t::default_queue_size;
    // A set 0 gives 8 and 5000 gives 1024, both with the warning; 300 is returned as it is.
    if (configured == 0 || configured > px_scan_t::max_queue_size) {
        std::uint32_t const used = configured == 0 ? px_scan_t::default_queue_size : px_scan_t::max_queue_size;
        if (nb_log_threshold <= NB_LOG_WARNING) {
            std::ostringstream s;
            s << "Scan: kp_queue_size " << configured << " is out of range (1 to " << px_scan_t::max_queue_size
              << "), " << used << " is used";
            nb_log(NB_LOG_WARNING, s.str());
        }
        return used;
    }
    return configured;
}

} // namespace

// The slot captures this. config_connection_ is the last member and so is destroyed first, which
// keeps a configuration from reaching a half-destroyed object.
px_scan_t::px_scan_t(px_inventory_t& inventory)
    : registry_(inventory)
    , disk_worker_(new px_disk_worker_t(inventory.io))
    , config_connection_(inventory.config_signal.connect(
          [this](px_config_t const& config) { apply_config(config); }, boost::signals2::at_back))
{
}

px_scan_t::~px_scan_t()
{
    NB_LOG(NB_LOG_DEBUG, "Scan: destroyed");
}

void px_scan_t::apply_config(px_config_t const& config)
{
    queue_size_ = usable_queue_size(config.has_kp_queue_size(), config.kp_queue_size());
}

std::uint32_t px_scan_t::new_task(px::ScanRequest const& request, std::uint32_t uid)
{
    std::uint32_t const id = next_id_++;
    auto task = std::make_shared<px_scan_task_t>(registry_, id, request, uid);
    tasks_[id] = std::move(task);
    // Posted rather than called, so that the caller has the id before enqueued is emitted. The job
    // carries the id, not the task, and so does not keep an interrupted task alive.
    boost::asio::post(registry_.io, [this, id] { start_job(id); });
    return id;
}

// A task interrupted before its start job ran (its client left at once) is
// gone already: its listeners have seen it finish, so the job is skipped.
void px_scan_t::start_job(std::uint32_t id)
{
    if (tasks_.count(id) == 0)
        return;
    enqueued_signal_(id);
    // An enqueued slot may have interrupted the task, which removes it from the map, so the check
    // above no longer holds.
    auto const it = tasks_.find(id);
    if (it == tasks_.end())
        return;
    std::shared_ptr<px_scan_task_t> const task = it->second;
    task->start();
}

void px_scan_t::interrupt(std::uint32_t id, qm::ErrorCode reason)
{
    // The copy keeps the task alive until its interrupt has returned, although erase drops the
    // map's reference on the way.
    std::shared_ptr<px_scan_task_t> const task = find(id)->second;
    task->interrupt(qm::make_error_code(reason));
}

std::uint32_t px_scan_t::task_uid(std::uint32_t id) const
{
    return find(id)->second->uid();
}

// The reference is good only while the task lives; do not use it after a call that may end the
// task.
px_scan_task_t& px_scan_t::get_task(std::uint32_t id) const
{
    return *find(id)->second;
}

void px_scan_t::finish(std::uint32_t id)
{
    std::shared_ptr<px_scan_task_t> const task = find(id)->second;
    task->finish();
}

void px_scan_t::erase(std::uint32_t id)
{
    auto const it = tasks_.find(id);
    if (it == tasks_.end())
        return;
    finished_signal_(id);
    // By id, not through the iterator: a finished slot may have changed the map.
    tasks_.erase(id);
}

std::vector<unsigned int> px_scan_t::task_ids() const
{
    std::vector<unsigned int> ids;
    ids.reserve(tasks_.size());
    for (auto const& entry : tasks_)
        ids.push_back(entry.first);
    return ids;
}

px_scan_t::tasks_t::const_iterator px_scan_t::find(std::uint32_t id) const
{
    auto const it = tasks_.find(id);
    if (it == tasks_.end())
        throw boost::system::system_error(qm::make_error_code(qm::EC_RECORD_NOT_FOUND));
    return it;
}

// at_back calls the slots in the order they were connected, here and in the functions below. The
// returned connection does not disconnect by itself when it is dropped.
boost::signals2::connection px_scan_t::connect_min_interval(std::function<unsigned int()> slot)
{
    return min_interval_signal_.connect(std::move(slot), boost::signals2::at_back);
}

boost::signals2::connection px_scan_t::connect_enqueued(id_slot_t slot)
{
    return enqueued_signal_.connect(std::move(slot), boost::signals2::at_back);
}

boost::signals2::connection px_scan_t::connect_started(id_slot_t slot)
{
    return started_signal_.connect(std::move(slot), boost::signals2::at_back);
}

boost::signals2::connection px_scan_t::connect_finishing(id_slot_t slot)
{
    return finishing_signal_.connect(std::move(slot), boost::signals2::at_back);
}

boost::signals2::connection px_scan_t::connect_finished(id_slot_t slot)
{
    return finished_signal_.connect(std::move(slot), boost::signals2::at_back);
}

boost::signals2::connection px_scan_t::connect_clean_report(report_slot_t slot)
{
    return clean_signal_.connect(std::move(slot), boost::signals2::at_back);
}

boost::signals2::connection px_scan_t::connect_error_report(report_slot_t slot)
{
    return error_signal_.connect(std::move(slot), boost::signals2::at_back);
}

boost::signals2::connection px_scan_t::connect_threat_report(threat_slot_t slot)
{
    return threat_signal_.connect(std::move(slot), boost::signals2::at_back);
}
