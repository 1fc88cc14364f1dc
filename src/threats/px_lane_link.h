// A healer lane's engine link (px_healer_lane.h), and the numbers of the
// descriptors handed on it.
//
// The link is made when the lane has a job for the engine and closed when
// the lane has none, or at once after the answer to a request that handed a
// descriptor (the engine is done with its path then). At connect the
// engine's process is looked up (SO_PEERCRED) and held as a pidfd, so that
// what is kept for a lost link can go as soon as that process has ended.
//
// A number handed in a path ("/proc/<pid>/fd/<n>" of a file, or of a stage
// directory with the name below it) takes a slot of the lane's uid in the
// healer's budget (px_kept_numbers.h) for as long as it is taken. A file's
// descriptor, when its request has gone out: a copy of the descriptor goes
// on with the lane's work and the number itself gets /dev/null; answered,
// the number is freed with the link that carried it. Any number whose
// request the daemon stops waiting for (the link lost or given up, the lane
// stopped) gets /dev/null likewise, and is kept in the budget until the
// engine process has ended or the cure's scan limit and the grace after it
// have passed.
//
// After a lost link the lane waits before its next request, a little longer
// each time (lost_pause, doubled up to max_lost_pause) until the engine
// answers one; so a file that brings the engine down is not sent again at
// once, over and over.
//
// The Info line of a file that goes to the engine as its descriptor (no
// private link: why()) is said once per lane and reason.
//
// Event-loop thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

#include "framework/px_fd.h"
#include "scan/px_kp_connector.h"
#include "threats/px_kept_numbers.h"

class px_inventory_t;

class px_lane_link_t
{
public:
    // The first pause after a lost link, and the longest.
    static constexpr std::chrono::milliseconds lost_pause{250};
    static constexpr std::chrono::milliseconds max_lost_pause{4000};
    // The engine's time limit on one cure.
    static constexpr std::uint32_t cure_scan_timeout_ms = 600000;

    px_lane_link_t(px_inventory_t& inventory, px_kept_numbers_t& kept, std::uint32_t uid);
    ~px_lane_link_t();
    px_lane_link_t(px_lane_link_t const&) = delete;
    px_lane_link_t& operator=(px_lane_link_t const&) = delete;

    // Makes and sets up the link, its answers to `delegate`; false (logged)
    // when it cannot.
    bool connect(boost::filesystem::path const& socket_path, px_kp_connector_t::delegate* delegate);
    // Closes the link; the numbers answered on it are freed.
    void close();
    bool connected() const { return link_ != nullptr; }
    px_kp_connector_t& engine() { return *link_; }

    // A slot for one more descriptor handed by this lane; invalid at the
    // bound (px_kept_numbers_t::limit_code()).
    px_kept_numbers_t::slot_t take_slot() { return kept_.take(uid_); }
    // The descriptor `opened`, whose number was handed in a request that
    // went out in `slot`: the number gets /dev/null and is kept as above,
    // `opened` becomes a copy (the same open file). Kept until the link is
    // closed while it is connected, else until the engine can no longer use
    // it. False (logged; `opened` as it was) when that cannot be done.
    bool keep_number(px_fd_t& opened, px_kept_numbers_t::slot_t slot);

    // The link was lost (or given up) with a request at the engine.
    void lost() { ++losses_; pause_due_ = true; }
    // The engine answered a request.
    void answered() { losses_ = 0; pause_due_ = false; }
    // A lost link calls for a pause before the next request.
    bool pause_due() const { return pause_due_; }
    // Waits the pause, then runs `then` (never after the object is gone).
    void pause(std::function<void()> then);

    // True the first time this lane hands a descriptor for `why`.
    bool first_fallback(std::string const& why);

private:
    px_inventory_t& inventory_;
    px_kept_numbers_t& kept_;
    std::uint32_t const uid_;
    std::shared_ptr<px_kp_connector_t> link_;
    // The engine process of the last link, while known.
    pid_t engine_pid_ = 0;
    px_fd_t engine_process_;
    // Numbers handed on the current link and answered, with their slots.
    std::vector<std::pair<px_fd_t, px_kept_numbers_t::slot_t>> answered_numbers_;
    unsigned losses_ = 0;
    bool pause_due_ = false;
    boost::asio::steady_timer pause_timer_;
    std::set<std::string> fallbacks_;
};
