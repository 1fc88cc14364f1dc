/*
 * Moves files from the flow's queue to the scan engine and settles what comes back. A posted pump
 * fills a limited number of slots; each file taken is answered from the cache, delayed, parked
 * until its inode is free, or sent to the engine under its id. Reports are first collected in
 * results_ and settled later from the event loop, where the event is answered, the report stored
 * and a threat handed to the delegate. A file stays in scanning_ from its request until it is
 * settled or given up. Many of these steps can close the flow, so state_ is checked again on entry
 * and self references keep the object alive.
 */
#include "flow/px_flow.h"

#include <ctime>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_stat_collector.h"
#include "flow/px_aurven.h"
#include "framework/nb_log.h"
#include "scan/px_cache.h"
#include "scan/px_inode_lock.h"
#include "scan/px_report.h"

// Requests to the flow's engine, its answers, and the threats they find.

// --- Towards the engine -----------------------------------------------------

void px_flow_t::schedule_submit()
{
    // However many files become ready before the pump runs, only one run is posted.
    if (submit_posted_)
        return;
    submit_posted_ = true;
    auto self = shared_from_this();
    boost::asio::post(registry_.io, [self] { self->submit_ready(); });
}

void px_flow_t::submit_ready()
{
    // Cleared before the work, so that a file made ready during it can post another run.
    submit_posted_ = false;
    fill_slots();
    finish_close();
}

// Files whose report waits in results_ are still in scanning_ but no longer use a slot: with 8 in
// scanning_ and 3 in results_, 5 slots are taken. The difference cannot go below zero, as a report
// enters results_ only for a file in scanning_, and once per file.
void px_flow_t::fill_slots()
{
    // A request may lose the link: the flow is closed then.
    while (state_ != closed && engine_ && scanning_.size() - results_.size() < in_flight_limit) {
        file_ptr const file = queue_->pop_ready();
        if (!file)
            break;
        // May return without using a slot (cache hit, delay, busy inode); the loop then simply
        // tries the next file.
        submit_scan(file);
    }
}

void px_flow_t::submit_scan(file_ptr const& file)
{
    px::FlowOptions const& options = options_.options_for(file->option_set);
    // The cache is asked again at this late point because another scan of the same inode may have
    // finished while this file was queued or waiting for the lock.
    px_cache_t::report_t cached = registry_.cache->report(file->dev, file->ino, file->ctime, options);
    if (cached.result == px_cache_t::hit) {
        if (debug())
            log(NB_LOG_DEBUG, "cache hit: " + text_of(*file));
        qm::ScanReport& report = *cached.report;
        // The cache is looked up by inode, so the report may name another path. handle_threat()
        // keys on the report's object and needs this file's path.
        report.set_object(file->path);
        registry_.stat_collector->count_cache_hit(origin_, pid_);
        queue_->remove(file);
        if (px_report_has_virus(report)) {
            deny(*file);
            handle_threat(file->option_set, report, file->dev, file->ino, file->hashes);
        } else {
            allow(*file);
        }
        return;
    }
    if (cached.result == px_cache_t::changed) {
        if (debug())
            log(NB_LOG_DEBUG, "cache expired: " + text_of(*file));
        // The interval is in milliseconds and the scan times are in seconds; under one second
        // there is no delay.
        std::uint32_t const interval = registry_.config.rescan_interval();
        if (interval >= 1000) {
            std::int64_t const whole = interval / 1000;
            std::int64_t const left = cached.scan_time + whole - static_cast<std::int64_t>(std::time(nullptr));
            // With an interval of 10000, a scan at 100 and now 104, 6 seconds are left. If the
            // clock was set back to 90, 20 would be left, more than the whole interval, and the
            // file is scanned at once.
            if (left > 0 && left <= whole) {
                if (debug())
                    log(NB_LOG_DEBUG, "delayed for " + std::to_string(left) + "s: " + text_of(*file));
                delayed_.emplace(clock_t::now() + std::chrono::seconds(left), file);
                // Sets the timer anew, since this file may now be the earliest one due.
                process_delayed();
                return;
            }
        }
    }
    // The locks belong to the registry, not to this flow, so the holder may be another flow or
    // another path to the same inode.
    if (!registry_.inode_locks->lock(file->dev, file->ino)) {
        lock_pending_.emplace(inode_t(file->dev, file->ino), file);
        // One connection serves all the waiting files. The slot captures a bare this, so it must
        // be cut before the flow is destroyed.
        if (!release_connection_.connected())
            release_connection_ = registry_.inode_locks->released.connect(
                [this](unsigned long st_dev, unsigned long st_ino) { on_inode_released(st_dev, st_ino); });
        return;
    }
    file->locked = true;
    if (debug())
        log(NB_LOG_DEBUG, "submit scan: " + text_of(*file));
    // Scanning before the request goes: a failure of the link meanwhile
    // finds it there, its inode lock with it.
    file->scan_time = static_cast<std::int64_t>(std::time(nullptr));
    scanning_[file->id] = file;
    // These settings are made on the engine, not passed with the request, so they must come before
    // it: the previous file may have had another option set.
    engine_->set_cure(false);
    engine_->set_scan_options(options);
    // The file's id is also the serial of the request, by which the answers find the file in
    // scanning_.
    if (file->fd.valid())
        engine_->scan_held(file->id, file, kp::HIGH);
    else
        engine_->scan_file(file->id, file->path, kp::HIGH);
}

void px_flow_t::on_inode_released(std::uint64_t st_dev, std::uint64_t st_ino)
{
    // Called for releases of inodes this flow may not be waiting for; those end here.
    auto const range = lock_pending_.equal_range(inode_t(st_dev, st_ino));
    if (range.first == range.second)
        return;
    std::vector<file_ptr> resumed;
    for (auto it = range.first; it != range.second; ++it)
        if (file_ptr file = it->second.lock())
            resumed.push_back(std::move(file));
    lock_pending_.erase(range.first, range.second);
    // The pump is posted, not run here. handle_result() unlocks before it stores its report, so a
    // waiting file gets to ask the cache only after the store and can be answered from it.
    for (file_ptr const& file : resumed)
        queue_->requeue(file);
    if (!resumed.empty())
        schedule_submit();
}

void px_flow_t::process_delayed()
{
    auto const now = clock_t::now();
    // Entries are ordered by due time, so the first one still in the future ends the loop. A file
    // that no longer exists is just dropped.
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
        file_ptr const file = delayed_.begin()->second.lock();
        delayed_.erase(delayed_.begin());
        if (file) {
            queue_->requeue(file);
            schedule_submit();
        }
    }
    if (!delayed_.empty()) {
        // Setting a new expiry cancels a wait still pending; its handler comes with
        // operation_aborted and is ignored in on_delay_timer().
        delay_timer_.expires_at(delayed_.begin()->first);
        auto self = shared_from_this();
        delay_timer_.async_wait([self](boost::system::error_code const& error) { self->on_delay_timer(error); });
    }
    finish_close();
}

void px_flow_t::on_delay_timer(boost::system::error_code const& ec)
{
    if (state_ == closed || ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "FlowScan delay timer");
    if (debug())
        log(NB_LOG_DEBUG, "delay timer fired");
    process_delayed();
}

// --- Engine answers ---------------------------------------------------------

// A result frees its slot at once, and the slot is filled again before the
// result is settled: the requests made while the engine link hands over the
// results of one read leave in one write right after that read, ahead of
// whatever else the event loop has queued meanwhile (a monitor's next batch
// of events, say), and the engine works on them while the results are
// settled from the event loop.
void px_flow_t::on_scan_report(std::uint32_t serial, qm::ScanReport const& report)
{
    // take_scan_report() swaps the content out of its argument, so a const report has to be copied
    // first.
    qm::ScanReport copy(report);
    take_scan_report(serial, copy);
}

void px_flow_t::take_scan_report(std::uint32_t serial, qm::ScanReport& report)
{
    if (state_ == closed)
        return;
    auto const found = scanning_.find(serial);
    // Drops a second report for one serial, and a report for a file already given up or settled.
    if (found == scanning_.end() || found->second->result_in)
        return;
    found->second->result_in = true;
    results_.emplace_back();
    results_.back().first = serial;
    results_.back().second.Swap(&report);
    // fill_slots() may lose the link and close the flow, so a reference is held across it.
    auto self = shared_from_this();
    fill_slots();
    if (settle_posted_)
        return;
    settle_posted_ = true;
    boost::asio::post(registry_.io, [self] { self->settle_results(); });
}

void px_flow_t::settle_results()
{
    settle_posted_ = false;
    // Reuses the storage of the last round: results_ receives the empty vector and settling the
    // reports. Reports that arrive during the loop go to results_ and leave the iteration
    // undisturbed.
    std::vector<std::pair<std::uint32_t, qm::ScanReport>> settling = std::move(settle_room_);
    settling.swap(results_);
    for (auto const& result : settling)
        handle_result(result.first, result.second);
    settling.clear();
    settle_room_ = std::move(settling);
}

void px_flow_t::on_scan_info(std::uint32_t, kp::ScanFileInfo const&) {}

void px_flow_t::on_link_error(boost::system::error_code const& ec)
{
    if (state_ == closed)
        return;
    if (debug())
        log(NB_LOG_DEBUG, "interrupted: " + ec.message());
    fail(ec);
}

// The engine will send no report for this file, so its event is allowed. Nothing is stored in the
// cache, and a later event is scanned afresh. If a report is already in, that report decides
// instead.
void px_flow_t::on_scan_given_up(std::uint32_t serial)
{
    if (state_ == closed)
        return;
    auto const found = scanning_.find(serial);
    if (found == scanning_.end() || found->second->result_in)
        return;
    auto self = shared_from_this();
    file_ptr const file = found->second;
    scanning_.erase(found);
    unlock(*file);
    if (debug())
        log(NB_LOG_DEBUG, "given up, allowed: " + text_of(*file));
    queue_->remove(file);
    allow(*file);
    fill_slots();
    finish_close();
}

void px_flow_t::handle_result(std::uint32_t serial, qm::ScanReport const& report, bool may_hold)
{
    if (state_ == closed)
        return;
    auto const found = scanning_.find(serial);
    if (found == scanning_.end())
        return;
    file_ptr const file = found->second;
    // Unlocked even if the result is about to be held, so that other files on this inode need not
    // wait for the cloud.
    unlock(*file);

    bool const virus = px_report_has_virus(report);
    auto const deadline = file->cloud_time + px_cloud_wait_limit;
    // Only a virus report waits, and only while a cloud time is set, no verdict is in and the
    // deadline lies ahead. With may_hold false the report is settled at once.
    if (may_hold && virus && file->cloud_state == 0 && file->cloud_time != clock_t::time_point()
        && clock_t::now() < deadline) {
        if (debug())
            log(NB_LOG_DEBUG, "threat detected: wait cloud answer for " + text_of(*file));
        held_.push(deadline, serial, report);
        return;
    }

    // A later event of the same key may have taken the key once the cloud
    // settled this file; only this file's own entry goes.
    queue_->remove(file);
    // A virus report that contradicts the cloud's clean word is neither stored nor counted, and
    // the answer stands; only the notification further down can still go out.
    if (file->cloud_state == 1) {
        // Allowed already on the cloud's word.
        if (!virus)
            registry_.cache->store_report(file->dev, file->ino, file->ctime, file->scan_time, report);
    } else {
        if (debug())
            log(NB_LOG_DEBUG, "scanned: " + px_report_summary(report));
        registry_.stat_collector->count_scan(origin_, pid_, px_scan_counts(report));
        registry_.cache->store_report(file->dev, file->ino, file->ctime, file->scan_time, report);
        // After a cloud virus verdict the event is answered and the threat
        // handed over already: one event, one answer.
        if (file->cloud_state != 3) {
            if (virus) {
                deny(*file);
                handle_threat(file->option_set, report, file->dev, file->ino, file->hashes);
            } else {
                allow(*file);
            }
        }
    }
    if (virus && !file->hashes.sha1.empty() && !px_report_has_error(report) && registry_.aurven->is_available()) {
        boost::optional<qm::Virus> const worst = px_worst_virus(report);
        if (worst)
            registry_.aurven->notify_detect(origin_, *worst, file->hashes.sha1, file->path,
                                            static_cast<std::uint32_t>(file->size), std::string());
    }
    // Erased by serial, not through the iterator: the calls above leave this function's control
    // and may have changed scanning_.
    scanning_.erase(serial);
    // A result held for the cloud kept its slot until now.
    fill_slots();
    finish_close();
}

// --- Threats ----------------------------------------------------------------

void px_flow_t::handle_threat(std::uint32_t option_set, qm::ScanReport const& report, std::uint64_t st_dev,
                              std::uint64_t st_ino, px_hash_set_t const& hashes)
{
    // One threat per path is in hand at a time. A further detection only marks the entry for a
    // retry, with the latest option set.
    auto const found = in_hand_.find(report.object());
    if (found != in_hand_.end()) {
        found->second.option_set = option_set;
        found->second.retry = true;
        return;
    }
    // Entered before the delegate is called, so that the entry is there even if the threat is
    // reported as handled during that call.
    in_hand_.emplace(report.object(), in_hand_t{option_set, false});
    qm::ThreatOp const op = px_flow_threat_op(options_.actions_for(option_set), report);
    delegate_.flow_threat(origin_, pid_, op, report, st_dev, st_ino, hashes);
}

void px_flow_t::on_threat_handled(std::string const& path)
{
    if (state_ == closed)
        return;
    auto self = shared_from_this();
    auto const found = in_hand_.find(path);
    if (found == in_hand_.end()) {
        finish_close();
        return;
    }
    if (!found->second.retry) {
        in_hand_.erase(found);
        finish_close();
        return;
    }
    // The event carries no ask id, as the earlier events were already answered. It passes through
    // the whole intake, so a file that the handling removed ends at the lstat there.
    px::FlowPath event;
    event.set_path(path);
    event.set_option_set(found->second.option_set);
    // Must go before intake(): if that finds the virus again in the cache, handle_threat() would
    // see the old entry and only mark it, and the threat would not be handed over.
    in_hand_.erase(found);
    if (debug())
        log(NB_LOG_DEBUG, "retry: " + text_of(event));
    intake(event);
}
