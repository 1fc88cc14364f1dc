// The engine connector's boot-record requests: the disk steps around them
// and the pauses after their results (px_kp_connector.h).
#include "scan/px_kp_connector.h"

#include <stdexcept>

#include <boost/asio/post.hpp>

#include "core/px_handed_dir.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

std::uint32_t px_kp_connector_t::scan_boot(std::string const& device_path)
{
    return start_boot(device_path, -1, std::string());
}

std::uint32_t px_kp_connector_t::scan_boot_held(int fd, std::string const& shown)
{
    // The disk steps, the daemon's own, open the descriptor itself.
    return start_boot(px_handed_fd_path(fd, false), fd, shown);
}

std::uint32_t px_kp_connector_t::start_boot(std::string const& device_path, int fd, std::string const& shown)
{
    if (!disk_ops.prepare)
        throw std::logic_error("scan_boot without disk steps");
    std::uint32_t const serial = next_serial++;
    if (fd >= 0)
        boot_fds_[serial] = std::make_pair(fd, shown);
    std::weak_ptr<px_kp_connector_t> weak = shared_from_this();
    // Steps that answer inside this call are taken up from the event loop:
    // the owner never hears of its request before it has its serial.
    auto returned = std::make_shared<bool>(false);
    disk_ops.prepare(device_path, [weak, serial, device_path, returned](disk_list_t& disks,
                                                                       std::exception_ptr const& error) {
        auto self = weak.lock();
        if (!self)
            return;
        if (!*returned) {
            auto list = std::make_shared<disk_list_t>();
            list->Swap(&disks);
            boost::asio::post(self->pause_timer.get_executor(), [weak, serial, device_path, list, error] {
                if (auto later = weak.lock())
                    later->take_boot_list(serial, device_path, *list, error);
            });
            return;
        }
        self->take_boot_list(serial, device_path, disks, error);
    });
    *returned = true;
    return serial;
}

void px_kp_connector_t::take_boot_list(std::uint32_t serial, std::string const& device, disk_list_t& disks,
                                       std::exception_ptr const& error)
{
    if (usable())
        send_boot_request(serial, device, disks, error);
}

void px_kp_connector_t::send_boot_request(std::uint32_t serial, std::string const& device, disk_list_t& disks,
                                          std::exception_ptr error)
{
    auto const held = boot_fds_.find(serial);
    std::string path = device;
    if (!error && held != boot_fds_.end()) {
        // A held device goes by a form the engine opens; as a held file's
        // request, it waits while that is being found out.
        px_kp_probe_t::route_t const way = holding() ? px_kp_probe_t::route_t() : probe_.route(held->second.first, 0);
        if (holding() || way.kind == px_kp_probe_t::route_t::probing
            || way.kind == px_kp_probe_t::route_t::wait_places) {
            if (way.kind == px_kp_probe_t::route_t::wait_places)
                wait_places();
            auto const list = std::make_shared<disk_list_t>();
            list->Swap(&disks);
            after_hold([this, serial, device, list] {
                if (usable())
                    send_boot_request(serial, device, *list, nullptr);
            });
            return;
        }
        if (way.kind == px_kp_probe_t::route_t::none) {
            boot_fds_.erase(held);
            no_form(0);
            return;
        }
        path = way.path;
    }
    boot_t asked;
    asked.device = device;
    if (held != boot_fds_.end()) {
        if (!error) {
            asked.sent = path;
            asked.shown = held->second.second;
        }
        boot_fds_.erase(held);
    }
    if (!error) {
        boot_request.set_serial(serial);
        kp::ScanBootRequest& request = *boot_request.mutable_scan_boot_request();
        request.set_path(path);
        request.mutable_disks()->Swap(&disks);
        try {
            async_send_message(boot_request);
            boot_devices[serial] = std::move(asked);
            return;
        } catch (std::exception const&) {
            error = std::current_exception();
        }
    }
    not_sent(serial, error);
}

// The owner hears of it from the event loop, in order with the rest.
void px_kp_connector_t::not_sent(std::uint32_t serial, std::exception_ptr const& error)
{
    arrival_t arrival;
    arrival.kind = arrival_t::NOT_SENT;
    arrival.serial = serial;
    arrival.error = error;
    arrivals.push_back(std::move(arrival));
    deliver_later();
}

// The pause after a boot result; after a cured one also the partition-table
// re-read and a second pause, unless the re-read failed.
void px_kp_connector_t::post_scan(arrival_t& result)
{
    post_scan_running = true;
    NB_LOG(NB_LOG_DEBUG, "px_disk_post_scan: " + nb_log_quoted(result.post_scan_device));
    if (!result.report.cured()) {
        after_pause([this] { post_scan_done(); });
        return;
    }
    std::string const device = result.post_scan_device;
    after_pause([this, device] {
        std::weak_ptr<px_kp_connector_t> weak = shared_from_this();
        auto reread_done = [weak](bool ok) {
            auto self = weak.lock();
            if (!self || !self->is_open())
                return;
            if (ok)
                self->after_pause([self] { self->post_scan_done(); });
            else
                self->post_scan_done();
        };
        try {
            disk_ops.reread(device, reread_done);
        } catch (std::exception const& e) {
            // No worker to re-read on: the result goes on without it.
            NB_LOG(NB_LOG_WARNING, std::string("Rereading partition tables: ") + nb_exception_text(e));
            post_scan_done();
        }
    });
}

void px_kp_connector_t::after_pause(std::function<void()> then)
{
    auto self = shared_from_this();
    pause_timer.expires_after(disk_ops.pause);
    pause_timer.async_wait([self, then](boost::system::error_code const& ec) {
        if (!ec && self->is_open())
            then();
    });
}

void px_kp_connector_t::post_scan_done()
{
    post_scan_running = false;
    arrivals.front().post_scan_done = true;
    deliver_arrivals();
}
