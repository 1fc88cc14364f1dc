/*
 * Turns task signals into records for one subscriber. Each event handler first drops the event
 * when the delegate is gone or the task is not visible. Reports gather in a task's record in
 * pending_, which on_timer() sends while the task is RUNNING; on_finishing() and on_finished()
 * send what has gathered by then themselves. A delegate call may end in detach(), which empties
 * pending_, so code that goes on using a pending record after such a call tests owner_ again.
 */
#include "client/px_scan_nexus.h"

#include <utility>

#include <google/protobuf/io/coded_stream.h>

#include <boost/asio/error.hpp>

#include "core/px_inventory.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_task.h"

std::shared_ptr<px_scan_nexus_t> px_scan_nexus_t::create(px_inventory_t& inventory, delegate* owner,
                                                         std::uint32_t uid, px::ScanInfoOptions const& options)
{
    std::shared_ptr<px_scan_nexus_t> nexus(new px_scan_nexus_t(inventory, owner, uid, options));
    nexus->connect(options);
    // Arming has to wait until the shared_ptr exists, because arm() calls shared_from_this(),
    // which cannot work inside the constructor.
    if (nexus->interval_ms_ != 0)
        nexus->arm(std::chrono::milliseconds(nexus->interval_ms_));
    return nexus;
}

px_scan_nexus_t::px_scan_nexus_t(px_inventory_t& inventory, delegate* owner, std::uint32_t uid,
                                 px::ScanInfoOptions const& options)
    : scan_(inventory.scan.get())
    , owner_(owner)
    , uid_(uid)
    , interval_ms_(options.progress_interval_ms())
    , timer_(inventory.io)
{
}

px_scan_nexus_t::~px_scan_nexus_t() = default;

// The slots hold no reference: the connections go with the nexus.
void px_scan_nexus_t::connect(px::ScanInfoOptions const& options)
{
    if (interval_ms_ != 0)
        min_interval_connection_ = scan_->connect_min_interval([this] { return progress_interval(); });
    enqueued_connection_ = scan_->connect_enqueued([this](unsigned int id) { on_enqueued(id); });
    started_connection_ = scan_->connect_started([this](unsigned int id) { on_started(id); });
    auto report = [this](unsigned int id, qm::ScanReport const& r) { on_report(id, r); };
    if (options.report_clean())
        clean_connection_ = scan_->connect_clean_report(report);
    if (options.report_errors())
        error_connection_ = scan_->connect_error_report(report);
    if (options.report_threats())
        threat_connection_ = scan_->connect_threat_report(
            [this](unsigned int id, qm::ScanReport const& r, unsigned long dev, unsigned long ino) {
                on_threat(id, r, dev, ino);
            });
    finishing_connection_ = scan_->connect_finishing([this](unsigned int id) { on_finishing(id); });
    finished_connection_ = scan_->connect_finished([this](unsigned int id) { on_finished(id); });

    // A task already running has sent its started signal before this subscription, so its record
    // is made here; without it the timer would report no progress for the task until a report came
    // in.
    for (unsigned int const id : scan_->task_ids())
        if (visible(id) && scan_->get_task(id).state() == px::SCAN_STATE_RUNNING) {
            px::ScanInfo& info = pending_of(id);
            info.set_state(px::SCAN_STATE_RUNNING);
        }
}

void px_scan_nexus_t::detach()
{
    // Cleared first, because the handlers and on_timer() take a null owner as the sign to do
    // nothing, even if one of them is already on its way.
    owner_ = nullptr;
    min_interval_connection_.disconnect();
    enqueued_connection_.disconnect();
    started_connection_.disconnect();
    clean_connection_.disconnect();
    error_connection_.disconnect();
    threat_connection_.disconnect();
    finishing_connection_.disconnect();
    finished_connection_.disconnect();
    pending_.clear();
    // The pending wait ends at once and releases the nexus.
    timer_.cancel();
    expiry_ = clock_t::time_point();
}

bool px_scan_nexus_t::visible(std::uint32_t id) const
{
    // The delegate is asked only about another uid's task that is not yet remembered.
    if (uid_ == 0 || scan_->task_uid(id) == uid_ || started_.count(id) != 0)
        return true;
    if (owner_ == nullptr || !owner_->started_task(id))
        return false;
    // Remembered so that the task stays visible without asking again, also once the owner is gone.
    // on_finished() removes it.
    started_.insert(id);
    return true;
}

void px_scan_nexus_t::fill_all_tasks(google::protobuf::RepeatedPtrField<px::ScanInfo>& out) const
{
    for (unsigned int const id : scan_->task_ids())
        if (visible(id))
            fill_record(id, *out.Add());
}

std::vector<px::ServerMessage> px_scan_nexus_t::split_snapshot(
    google::protobuf::RepeatedPtrField<px::ScanInfo>& records, std::uint64_t max_body)
{
    using google::protobuf::io::CodedOutputStream;
    std::vector<px::ServerMessage> out;
    std::uint64_t body = 0;
    for (px::ScanInfo& record : records) {
        // Each record is a length-delimited field of the envelope: its key,
        // its length, then its bytes.
        std::size_t const n = record.ByteSizeLong();
        // The key is sized without its wire type, which fills only the low three bits and so
        // cannot change the varint's length. A 200-byte record needs a two-byte length and adds
        // 202 bytes plus the key.
        std::uint64_t const field = CodedOutputStream::VarintSize32(px::ServerMessage::kInfoFieldNumber << 3)
                                    + CodedOutputStream::VarintSize64(n) + n;
        // A message that has no record yet takes the next one whatever its size. With a 10-byte
        // head, a max_body of 100 and fields of 60, 50 and 200 bytes, the first message reaches
        // 70, the second field would make it 120 and starts another, and the third goes alone.
        if (out.empty() || (out.back().info_size() > 0 && body + field > max_body)) {
            out.emplace_back();
            out.back().set_tag(px::ServerMessage::SCAN_INFO_NOTIFICATION);
            body = out.back().ByteSizeLong();
        }
        // Swapping avoids copying the record, which may hold long details; its size was taken
        // beforehand because it is left empty here.
        out.back().add_info()->Swap(&record);
        body += field;
    }
    records.Clear();
    return out;
}

void px_scan_nexus_t::fill_record(std::uint32_t id, px::ScanInfo& info) const
{
    px_scan_task_t const& task = scan_->get_task(id);
    px::ScanState const state = task.state();
    info.set_task_id(id);
    info.set_state(state);
    task.fill_details(*info.mutable_details());
    // Progress is left out for a task that has not started and for a subscriber without an
    // interval; a result exists only once the task is FINISHED.
    if (state != px::SCAN_STATE_PENDING && interval_ms_ != 0)
        task.fill_progress(*info.mutable_progress());
    if (state == px::SCAN_STATE_FINISHED)
        task.fill_result(*info.mutable_result());
}

// A record made here for a task that was FINISHING already when the client
// subscribed keeps the default state PENDING, so flushes pass it by.
px::ScanInfo& px_scan_nexus_t::pending_of(std::uint32_t id)
{
    // Creates the record on first use; the id is set then and survives the clearing done after
    // each flush.
    px::ScanInfo& info = pending_[id];
    if (!info.has_task_id())
        info.set_task_id(id);
    return info;
}

void px_scan_nexus_t::on_enqueued(std::uint32_t id)
{
    if (owner_ == nullptr || !visible(id))
        return;
    px::ScanInfo info;
    fill_record(id, info);
    owner_->scan_info_notification(info);
}

void px_scan_nexus_t::on_started(std::uint32_t id)
{
    if (owner_ == nullptr || !visible(id))
        return;
    px::ScanInfo& info = pending_of(id);
    // This state is what lets on_timer() flush the record. The message sent below is a separate
    // one, so reports gathered in the pending record are neither sent twice nor lost.
    info.set_state(px::SCAN_STATE_RUNNING);
    px::ScanInfo sent;
    sent.set_task_id(id);
    sent.set_state(px::SCAN_STATE_RUNNING);
    owner_->scan_info_notification(sent);
}

void px_scan_nexus_t::on_report(std::uint32_t id, qm::ScanReport const& report)
{
    if (owner_ == nullptr || !visible(id))
        return;
    *pending_of(id).add_report()->mutable_scanreport() = report;
    // Only the first report of a quiet period starts the wait; later ones join the same flush.
    // With a progress interval the timer is already armed, so the report waits for the next
    // period.
    if (!armed())
        arm(batch_delay);
}

void px_scan_nexus_t::on_threat(std::uint32_t id, qm::ScanReport const& report, unsigned long st_dev,
                                unsigned long st_ino)
{
    if (owner_ == nullptr || !visible(id))
        return;
    std::int64_t const threat_id = owner_->register_task_threat(id, report, st_dev, st_ino);
    px::ScanInfoReport* entry = pending_of(id).add_report();
    *entry->mutable_scanreport() = report;
    entry->set_threat_id(threat_id);
    // Brings a distant flush closer but never postpones a near one: with 400 ms left the wait
    // becomes 10 ms, with 6 ms left it stays. Re-arming on each threat would let a steady stream
    // of them hold the flush back.
    if (!armed() || expiry_ - clock_t::now() > batch_delay)
        arm(batch_delay);
}

void px_scan_nexus_t::on_finishing(std::uint32_t id)
{
    if (owner_ == nullptr || !visible(id))
        return;
    px::ScanInfo& info = pending_of(id);
    px_scan_task_t const& task = scan_->get_task(id);
    // From here on on_timer() skips the record, so reports that still arrive wait for
    // on_finished().
    info.set_state(px::SCAN_STATE_FINISHING);
    task.fill_details(*info.mutable_details());
    if (interval_ms_ != 0)
        task.fill_progress(*info.mutable_progress());
    owner_->scan_info_notification(info);
    // If the delegate detached during the call, pending_ is empty and info refers to a destroyed
    // record.
    if (owner_ != nullptr)
        info.clear_report();
}

void px_scan_nexus_t::on_finished(std::uint32_t id)
{
    if (owner_ == nullptr || !visible(id))
        return;
    // Moved out and erased before sending, so the last message carries the reports gathered since
    // on_finishing() and does not depend on pending_ during the delegate call.
    px::ScanInfo info = std::move(pending_of(id));
    pending_.erase(id);
    px_scan_task_t const& task = scan_->get_task(id);
    info.set_state(px::SCAN_STATE_FINISHED);
    task.fill_details(*info.mutable_details());
    task.fill_result(*info.mutable_result());
    if (interval_ms_ != 0)
        task.fill_progress(*info.mutable_progress());
    started_.erase(id);
    owner_->scan_info_notification(info);
}

void px_scan_nexus_t::arm(std::chrono::milliseconds ms)
{
    // Leaves expiry_ at its default value, which armed() reads as no flush due, so the next report
    // starts a new wait.
    if (ms.count() == 0) {
        timer_.cancel();
        expiry_ = clock_t::time_point();
        return;
    }
    clock_t::time_point const now = clock_t::now();
    // Compares with the time left on the clock before adding, so a huge interval ends at the last
    // time point instead of overflowing.
    expiry_ = ms < clock_t::time_point::max() - now ? now + ms : clock_t::time_point::max();
    // Setting a new expiry cancels a wait still pending; its handler then gets an error and
    // on_timer() returns without flushing or arming again.
    timer_.expires_at(expiry_);
    std::shared_ptr<px_scan_nexus_t> self = shared_from_this();
    timer_.async_wait([self](boost::system::error_code const& ec) { self->on_timer(ec); });
}

void px_scan_nexus_t::on_timer(boost::system::error_code const& ec)
{
    if (owner_ == nullptr || ec)
        return;
    for (auto& entry : pending_) {
        px::ScanInfo& info = entry.second;
        // Sending a FINISHING record here would repeat what on_finishing() sent.
        if (info.state() != px::SCAN_STATE_RUNNING)
            continue;
        if (interval_ms_ != 0)
            scan_->get_task(entry.first).fill_progress(*info.mutable_progress());
        owner_->scan_info_notification(info);
        // detach() has cleared the map being walked, so the loop must not touch info or its
        // iterator again.
        if (owner_ == nullptr)
            return;
        // The id and state stay, so the next flush sends this task again with new progress and
        // only the reports added since.
        info.clear_progress();
        info.clear_report();
    }
    // With an interval of 250 the next flush is due 250 ms from now; with 0 this disarms the timer
    // until a report comes.
    arm(std::chrono::milliseconds(interval_ms_));
}
