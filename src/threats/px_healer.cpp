/*
 * Sorts cure jobs into lanes and decides when each lane may work. The public calls pack their
 * arguments into a job for queue(), which finds or creates the lane and, if it is idle, starts it
 * at once for root or lines its uid up in waiting_ for others. A lane reports back through
 * turn_done(); for a user's lane that frees the turn and runs schedule() again, as does a turn's
 * timer when it expires.
 */
#include "threats/px_healer.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/px_inventory.h"
#include "core/px_wait_limit.h"
#include "framework/nb_log.h"

px_healer_t::px_healer_t(px_inventory_t& inventory) : inventory_(inventory) {}

px_healer_t::~px_healer_t()
{
    // Lanes go without calling back: their queued jobs are dropped uncalled.
    alive_.end();
    waiting_.clear();
    turns_.clear();
    lanes_.clear();
}

void px_healer_t::cure(std::string const& path, std::uint64_t dev, std::uint64_t ino, std::uint32_t uid,
                       result_callback_t callback)
{
    cure(path, dev, ino, uid, uid, nullptr, std::move(callback));
}

void px_healer_t::cure(std::string const& path, std::uint64_t dev, std::uint64_t ino, std::uint32_t uid,
                       std::uint32_t lane, place_ptr_t const& place, result_callback_t callback)
{
    px_healer_lane_t::job_t job;
    job.path = path;
    job.kind = px_healer_lane_t::THREAT_FILE;
    job.callback = std::move(callback);
    job.dev = dev;
    job.ino = ino;
    job.uid = uid;
    job.place = place;
    queue(lane, std::move(job));
}

void px_healer_t::cure_boot(std::string const& device, bool shell_trace, callback_t callback)
{
    px_healer_lane_t::job_t job;
    job.path = device;
    job.kind = px_healer_lane_t::BOOT_RECORD;
    job.shell_trace = shell_trace;
    // Only the report reaches a boot caller; the result's separate error code is left out.
    job.callback = [callback = std::move(callback)](px_cure_result_t const& result) { callback(result.report); };
    queue(0, std::move(job));
}

void px_healer_t::cure_quarantined_file(int qdir, boost::filesystem::path const& qdir_path, std::string const& name,
                                        std::uint64_t dev, std::uint64_t ino, std::uint32_t uid,
                                        result_callback_t callback)
{
    cure_quarantined_file(qdir, qdir_path, name, dev, ino, uid, uid, std::move(callback));
}

void px_healer_t::cure_quarantined_file(int qdir, boost::filesystem::path const& qdir_path, std::string const& name,
                                        std::uint64_t dev, std::uint64_t ino, std::uint32_t uid, std::uint32_t lane,
                                        result_callback_t callback)
{
    px_healer_lane_t::job_t job;
    job.path = (qdir_path / name).string();
    job.kind = px_healer_lane_t::QUARANTINED_FILE;
    job.callback = std::move(callback);
    job.dev = dev;
    job.ino = ino;
    job.uid = uid;
    // If the duplication fails, the job is queued all the same and its preparation answers it with
    // EBADF.
    job.qdir = std::make_shared<px_fd_t>(::fcntl(qdir, F_DUPFD_CLOEXEC, 0));
    queue(lane, std::move(job));
}

void px_healer_t::queue(std::uint32_t lane, px_healer_lane_t::job_t job)
{
    bool const by_root = job.uid == 0;
    // The requester decides the second half of the key: root's cure of a file of uid 1000 goes to
    // (1000, true), that user's own to (1000, false). Lanes are erased only in the destructor, so
    // the reference taken below stays good.
    auto& slot = lanes_[lane_key_t(lane, by_root)];
    if (!slot)
        slot = std::make_unique<px_healer_lane_t>(inventory_, lane, by_root,
                                                  [this](px_healer_lane_t& done) { turn_done(done); });
    px_healer_lane_t& queued = *slot;
    queued.push(std::move(job));
    // A working lane needs no start: turn_done() finds the new job through has_jobs().
    if (queued.active())
        return;
    if (by_root) {
        // Root's cures take no turn: they wait behind no other uid's.
        queued.start();
        return;
    }
    wait_for_turn(lane);
    schedule();
}

void px_healer_t::turn_done(px_healer_lane_t& lane)
{
    if (lane.by_root()) {
        if (lane.has_jobs())
            lane.start();
        return;
    }
    std::uint32_t const uid = lane.uid();
    // A lane past its wait limit gave its turn back already.
    give_turn(uid);
    // Its next job after those of the uids that wait.
    if (lane.has_jobs())
        wait_for_turn(uid);
    // Say 1001, 1002 and 1003 hold the turns and 1004 waits: when 1001 ends a job with another
    // queued, the line is 1004, 1001, and 1004 starts here.
    schedule();
}

void px_healer_t::take_turn(std::uint32_t uid)
{
    std::uint64_t const number = ++next_turn_;
    turn_numbers_[uid] = number;
    auto timer = std::make_unique<boost::asio::steady_timer>(inventory_.io, px_wait_limit());
    timer->async_wait(alive_.wrap([this, uid, number](boost::system::error_code const& ec) {
        // give_turn() destroys the timer, which cancels a pending wait and brings it here with an
        // error.
        if (ec)
            return;
        auto const n = turn_numbers_.find(uid);
        if (n == turn_numbers_.end() || n->second != number || !give_turn(uid))
            return;
        NB_LOG(NB_LOG_DEBUG, "Cure: the job of uid " + std::to_string(uid) + " has taken longer than "
                                 + std::to_string(px_wait_limit().count())
                                 + " ms; the next uid that waits goes on");
        schedule();
    }));
    // The handler cannot run inside async_wait(), so the turn is recorded before its timer can end
    // it.
    turns_[uid] = std::move(timer);
}

void px_healer_t::wait_for_turn(std::uint32_t uid)
{
    if (std::find(waiting_.begin(), waiting_.end(), uid) == waiting_.end())
        waiting_.push_back(uid);
}

bool px_healer_t::give_turn(std::uint32_t uid)
{
    turn_numbers_.erase(uid);
    return turns_.erase(uid) != 0;
}

void px_healer_t::schedule()
{
    while (turns_.size() < user_lanes && !waiting_.empty()) {
        std::uint32_t const uid = waiting_.front();
        waiting_.pop_front();
        auto const it = lanes_.find(lane_key_t(uid, false));
        // Jobs may have been dropped or timed out while the uid stood in line; an emptied lane is
        // passed over without using a turn.
        if (it == lanes_.end() || !it->second->has_jobs() || it->second->active())
            continue;
        // The turn is taken before the start because start() may end the job at once and re-enter
        // turn_done(), which must find a turn to give back.
        take_turn(uid);
        it->second->start();
    }
}
