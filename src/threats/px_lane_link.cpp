/*
 * Opens, sets up and drops one lane's connection to the engine, and works out how long to wait
 * after losses. connect() returns true only once the connector is fully set up, and an exception
 * on the way leaves the lane without a link. The losses counted by lost() and cleared by
 * answered() decide the length of the next pause().
 */
#include "threats/px_lane_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "tasks/px_disk_worker.h"
#include "tasks/px_scan.h"

namespace {

// The options of every cure request.
void set_lane_cure_options(kp::ScanFileRequest& request)
{
    request.set_scan_timeout_ms(px_lane_link_t::cure_scan_timeout_ms);
    request.set_heuristic_analysis(true);
    request.set_packer_max_level(8);
    request.set_archive_max_level(0);
    request.set_mail_max_level(0);
    request.set_container_max_level(0);
    request.set_max_compression_ratio(3000);
}

// Reasons remembered per lane; past that many, the set starts again.
constexpr std::size_t max_fallback_reasons = 32;

} // namespace

constexpr std::chrono::milliseconds px_lane_link_t::lost_pause;
constexpr std::chrono::milliseconds px_lane_link_t::max_lost_pause;

px_lane_link_t::px_lane_link_t(px_inventory_t& inventory) : inventory_(inventory), pause_timer_(inventory.io)
{
}

px_lane_link_t::~px_lane_link_t()
{
    pause_timer_.cancel();
    close();
}

bool px_lane_link_t::connect(boost::filesystem::path const& socket_path, px_kp_connector_t::delegate* delegate,
                             boost::system::error_code& error)
{
    // An earlier link is closed first, so the lane holds at most one and the old connector no
    // longer has a delegate.
    close();
    try {
        // A socket path too long for the address is as unusable as one that
        // refuses the connection.
        link_ = px_kp_connector_t::create(inventory_.io, socket_path);
        link_->set_delegate(delegate);
        set_lane_cure_options(link_->mutable_file_request());
        link_->set_cure(true);
        link_->set_boot_cure(true);
        link_->set_disk_ops(inventory_.scan->disk_worker().connector_ops());
        return true;
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, std::string("Cure: Cannot connect to Kelpra: ") + nb_exception_text(e));
        error = px_kp_connector_t::connect_error(e);
        // The connector may already be in `link_` when a later step throws; dropping it here keeps
        // connected() false after a failure.
        close();
        return false;
    }
}

void px_lane_link_t::close()
{
    if (!link_)
        return;
    // The delegate goes first, so that the connector has none to call while it closes. An
    // exception from its close() is only logged, and the link is let go all the same.
    link_->set_delegate(nullptr);
    try {
        link_->close();
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_WARNING, std::string("Cure: ") + nb_exception_text(e));
    }
    link_.reset();
}

void px_lane_link_t::pause(std::function<void()> then)
{
    pause_due_ = false;
    auto wait = lost_pause;
    // One loss waits 250 ms, two 500, three 1000, four 2000, five or more 4000. The loop stops at
    // the maximum, so a high count cannot overflow the wait.
    for (unsigned i = 1; i < losses_ && wait < max_lost_pause; ++i)
        wait *= 2;
    pause_timer_.expires_after(std::min(wait, max_lost_pause));
    // Setting a new expiry aborts a wait still outstanding, so a second pause() replaces the
    // first, whose `then` is not run.
    pause_timer_.async_wait([then = std::move(then)](boost::system::error_code const& ec) {
        if (ec != boost::asio::error::operation_aborted)
            then();
    });
}

bool px_lane_link_t::first_fallback(std::string const& why)
{
    // Only a new reason empties the full set; after that, reasons seen before count as first
    // again.
    if (fallbacks_.size() >= max_fallback_reasons && !fallbacks_.count(why))
        fallbacks_.clear();
    return fallbacks_.insert(why).second;
}
