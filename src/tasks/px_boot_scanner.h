// The boot-record stage of one scan task.
//
// From the request's boot_dev_path entries it makes a sorted list of distinct
// devices ("*": every listed disk and each of its partitions; any other entry
// the /proc/partitions name of the block device it names, else the entry as
// written) and has the engine check the boot record of each, one device at a
// time, over an engine link of its own. Every device ends in exactly one
// report to the task: the engine's, or an error report (object the device,
// boot set, the error; st_dev and st_ino 0) when the device cannot be
// stat'ed, its request cannot be made, or the link fails. Then it closes its
// link and pumps the task.
//
// A task of a uid other than 0 scans only what its user may read: on the disk
// worker, with the user's filesystem identity, each entry is opened for
// reading as written; one the kernel refuses (or cannot find) gets its error
// report and never reaches the engine. "*" names every disk, which no such
// user may read: it is refused (KP_NO_ACCESS) without listing or flushing any.
//
// Listing opens every block device and stat'ing a device may wait on it, so
// both run on the scan registry's disk worker while the event loop goes on;
// the engine connector does the disk steps around each request the same way.
// Until the list has come back the scanner is not done and shows no device.
//
// Main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <google/protobuf/repeated_field.h>

#include "core/px_lifetime.h"
#include "pellax_client_ipc.pb.h"
#include "scan/px_file.h"
#include "scan/px_kp_connector.h"
#include "scan_report.pb.h"
#include "tasks/px_disk.h"

class nb_fs_identity_t;
class px_inventory_t;
class px_scan_log_t;

class px_boot_scanner_t : public px_kp_connector_t::delegate
{
public:
    // Implemented by the scan task.
    class delegate
    {
    public:
        virtual ~delegate() = default;
        // One device's report. The scanner may be destroyed inside.
        virtual void on_report(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report) = 0;
        // Every device has its report.
        virtual void pump() = 0;
    };

    // One device of the list and what stat said of it.
    struct device_t
    {
        std::string path;
        unsigned long st_dev = 0;
        unsigned long st_ino = 0;
        std::exception_ptr stat_error;
        // For another user's path that is no block device: the descriptor
        // that user opened, kept until the device's result; the engine reads
        // through it, never through the path.
        std::shared_ptr<px_fd_t const> fd;
    };
    // Descriptors by entry, of the entries that are no block devices.
    using held_t = std::map<std::string, std::shared_ptr<px_fd_t const>>;

    // The entries of `entries` the user of `identity` may not open for
    // reading, each with its error, removed from `entries` ("*" always, for
    // a user other than root). Nothing for root. A block device opened goes
    // on by its name in the partition list of `roots`; any other entry
    // opened goes on as written, its descriptor into `held` (when given).
    // Runs on a worker.
    static std::vector<device_t> refused_entries(google::protobuf::RepeatedPtrField<std::string>& entries,
                                                 nb_fs_identity_t const& identity, held_t* held = nullptr,
                                                 px_disk_roots_t const& roots = {});

    // The list of `entries`: "*" adds every disk of `disks` and each of its
    // partitions, any other entry `device_of(entry)`; sorted byte-wise, each
    // device once. `disks` is called only for "*".
    static std::vector<std::string> device_list(google::protobuf::RepeatedPtrField<std::string> const& entries,
                                                std::function<px_kp_connector_t::disk_list_t()> const& disks,
                                                std::function<std::string(std::string const&)> const& device_of);

    // Connects to the engine at `engine_socket` (throws what
    // px_kp_connector_t::create throws) and starts listing the devices for
    // the task's `uid`; the first request goes out once the list is back.
    // `log` and `request` must outlive the scanner.
    px_boot_scanner_t(px_inventory_t& inventory, px_scan_log_t const& log, px::ScanRequest const& request,
                      std::uint32_t uid, boost::filesystem::path const& engine_socket, delegate* owner);
    // Closes the link.
    ~px_boot_scanner_t() override;

    px_boot_scanner_t(px_boot_scanner_t const&) = delete;
    px_boot_scanner_t& operator=(px_boot_scanner_t const&) = delete;

    // The list is made and every device has its report.
    bool is_done() const;
    // The list is made.
    bool is_listed() const { return listed_; }
    // Devices in the list (0 until it is made).
    std::size_t size() const { return devices_.size(); }
    // The device being scanned; none before the list is made and after the last.
    boost::optional<std::string> scanning_now() const;
    // Closes the link; nothing more is reported and no device submitted.
    void stop();

    // px_kp_connector_t::delegate
    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override;
    void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) override;
    void on_link_error(boost::system::error_code const& ec) override;
    void on_boot_not_sent(std::uint32_t serial, std::exception_ptr const& error) override;

private:
    void on_listed(std::vector<device_t>& devices);
    void submit_next();
    // Warning "Boot scan: <text>: <device>" and the device's error report;
    // false when the scanner was stopped or destroyed meanwhile.
    bool fail_device(std::exception_ptr const& error);
    bool report_error(boost::system::error_code const& ec);
    bool tell(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report);
    void close_link();
    void debug(std::string const& text) const;

    px_inventory_t& registry_;
    px_scan_log_t const& log_;
    px::ScanRequest const& request_;
    delegate* owner_;
    std::vector<device_t> devices_;
    std::shared_ptr<px_kp_connector_t> link_;
    std::size_t position_ = 0;
    bool listed_ = false;
    // The serial of the request in flight; answers to others are ignored.
    boost::optional<std::uint32_t> in_flight_;
    // The link failed: every device without a report gets this error.
    boost::optional<boost::system::error_code> link_error_;
    // Ends at stop() or with the scanner: callbacks from the disk worker and
    // the checks after each report to the task hold a guard.
    px_lifetime_t alive_;
};
