// A healer lane's engine link (px_healer_lane.h), and the numbers of the
// descriptors handed on it.
//
// The link is made when the lane has a job for the engine and closed when
// the lane has none. Nothing handed on it is kept for the link: what a
// request handed is bound in the daemon's handed places, which name no
// process (px_healer_lane.h), so no process's end frees anything.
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

class px_inventory_t;

class px_lane_link_t
{
public:
    // The first pause after a lost link, and the longest.
    static constexpr std::chrono::milliseconds lost_pause{250};
    static constexpr std::chrono::milliseconds max_lost_pause{4000};
    // The engine's time limit on one cure.
    static constexpr std::uint32_t cure_scan_timeout_ms = 600000;

    explicit px_lane_link_t(px_inventory_t& inventory);
    ~px_lane_link_t();
    px_lane_link_t(px_lane_link_t const&) = delete;
    px_lane_link_t& operator=(px_lane_link_t const&) = delete;

    // Makes and sets up the link, its answers to `delegate`; false (logged),
    // with why in `error` (px_kp_connector_t::connect_error), when it
    // cannot.
    bool connect(boost::filesystem::path const& socket_path, px_kp_connector_t::delegate* delegate,
                 boost::system::error_code& error);
    // Closes the link.
    void close();
    bool connected() const { return link_ != nullptr; }
    px_kp_connector_t& engine() { return *link_; }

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
    std::shared_ptr<px_kp_connector_t> link_;
    unsigned losses_ = 0;
    bool pause_due_ = false;
    boost::asio::steady_timer pause_timer_;
    std::set<std::string> fallbacks_;
};
