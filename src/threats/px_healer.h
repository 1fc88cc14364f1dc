// Cures threat files, boot records and files kept in quarantine through the
// scanning engine, or hands the cure of a threat file to a client registered
// as its cure handler.
//
// Jobs go to the lane of a uid (px_healer_lane.h): the requester's, or for a
// cure root asks (a flow's automatic cure and a token's included) a lane of
// root's cures of the file owner's files, so that root's own lane holds
// root's own files only and root's cure of a user's file waits behind none
// of that user's own. A lane works on one job at a time, in arrival order,
// on an engine link of its own (opened after asking the configuration daemon
// for its socket, closed once the lane has no job), so that a job the engine
// never answers holds its own lane only. Root's lanes run whenever they have
// a job, never behind another uid's; the lanes of other uids take turns, at
// most `user_lanes` at once: a lane that has ended a job while other uids
// wait goes to the back of the line, its next job after theirs. A lane whose
// job has taken longer than the wait limit (px_wait_limit()) holds no turn
// from then on: it goes on with that job, and the next uid that waits
// starts. So a few uids whose files hang the engine hold up no other uid's
// cures for longer than the wait limit, and the engine links stay at most
// two per uid with work (its own, root's of its files). A job that cannot go
// to work within half the wait limit is answered that the engine is busy
// (px_healer_lane.h), so that every cure is answered within the wait limit
// however many uids have cures the engine holds.
//
// A job that holds a request's place (px_op_places.h) enters it when it
// goes to work (its file prepared, or handed to a cure handler); dropped
// before that, it leaves its lane and ends with ECANCELED.
//
// Each file request asks for a cure with a ten-minute scan limit,
// heuristics, packers to level 8, no archives, mails or containers and a
// compression ratio of 3000, at MEDIUM priority.
//
// Every result reaches its caller on the event loop, exactly once per job,
// unless the daemon shuts down first (then it is dropped uncalled).
// Event-loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

#include "core/px_lifetime.h"
#include "threats/px_healer_lane.h"

class px_inventory_t;

class px_healer_t
{
public:
    using callback_t = std::function<void(qm::ScanReport const&)>;
    using result_callback_t = px_healer_lane_t::result_callback_t;

    // Requests one job may send to the engine.
    static constexpr unsigned max_attempts = px_healer_lane_t::max_attempts;
    // Lanes of uids other than root that hold a turn at once.
    static constexpr unsigned user_lanes = 3;
    using place_ptr_t = px_healer_lane_t::place_ptr_t;

    explicit px_healer_t(px_inventory_t& inventory);
    ~px_healer_t();

    px_healer_t(px_healer_t const&) = delete;
    px_healer_t& operator=(px_healer_t const&) = delete;

    // The threat file at `path`, recorded as the regular file (`dev`,
    // `ino`), asked for by `uid` (0: root, a token or a flow): through its
    // cure handler when a client registered one for the path, otherwise
    // through the engine. The job waits in the lane of `lane` (by default
    // the requester's), holding `place` when given.
    void cure(std::string const& path, std::uint64_t dev, std::uint64_t ino, std::uint32_t uid,
              result_callback_t callback);
    void cure(std::string const& path, std::uint64_t dev, std::uint64_t ino, std::uint32_t uid, std::uint32_t lane,
              place_ptr_t const& place, result_callback_t callback);
    // A boot record on the block device `device` (root's lane).
    void cure_boot(std::string const& device, bool shell_trace, callback_t callback);
    // The regular file (`dev`, `ino`) named `name` in the quarantine
    // directory that the caller holds open as `qdir` (a duplicate is kept
    // for the job; `qdir_path` names it), always through the engine, in the
    // lane of `uid` (or of `lane`); the result goes to `callback` on the
    // event loop.
    void cure_quarantined_file(int qdir, boost::filesystem::path const& qdir_path, std::string const& name,
                               std::uint64_t dev, std::uint64_t ino, std::uint32_t uid, result_callback_t callback);
    void cure_quarantined_file(int qdir, boost::filesystem::path const& qdir_path, std::string const& name,
                               std::uint64_t dev, std::uint64_t ino, std::uint32_t uid, std::uint32_t lane,
                               result_callback_t callback);

private:
    // A lane: the uid whose files it cures, and whether root asked.
    using lane_key_t = std::pair<std::uint32_t, bool>;

    void queue(std::uint32_t lane, px_healer_lane_t::job_t job);
    // A lane has ended a job: it goes on, or waits behind other uids.
    void turn_done(px_healer_lane_t& lane);
    // Starts waiting user lanes while there is room.
    void schedule();
    // A user lane takes a turn: it holds it until its job ends or the wait
    // limit passes, whichever comes first.
    void take_turn(std::uint32_t uid);
    // Gives the turn of `uid` back; false when it held none.
    bool give_turn(std::uint32_t uid);
    // Puts `uid` at the end of the uids that wait for a turn, unless it is
    // there already.
    void wait_for_turn(std::uint32_t uid);

    px_inventory_t& inventory_;
    std::map<lane_key_t, std::unique_ptr<px_healer_lane_t>> lanes_;
    // Uids other than root whose own lanes have jobs and wait for their
    // turn, in order.
    std::deque<std::uint32_t> waiting_;
    // Own lanes of uids other than root that hold a turn, each with the
    // timer of its wait limit.
    std::map<std::uint32_t, std::unique_ptr<boost::asio::steady_timer>> turns_;
    // The number of each turn held, which its timer names: a timer that
    // fired as its turn ended finds another number, or none.
    std::uint64_t next_turn_ = 0;
    std::map<std::uint32_t, std::uint64_t> turn_numbers_;
    px_lifetime_t alive_;
};
