// One scan requested by a client.
//
// The task keeps its own copy of the request (paths without a root directory
// dropped), walks the included paths and the running processes' files through
// its path producer (two threads of its own), asks the configuration daemon
// for the engine's socket, has the boot records of the requested devices
// checked by its boot scanner, feeds the produced paths to its file scanner,
// and turns every result into a clean, error or threat report on the
// registry's signals. It turns FINISHING when the producer is done, the file
// scanner idle and every boot device reported, and FINISHED when its client
// lets it finish or when it is interrupted. A boot scanner that loses its
// engine link reports its remaining devices as failed; the task goes on.
//
// States: PENDING (registered) → RUNNING (start) → FINISHING (all work done)
// → FINISHED (finish, or interrupt from any state); FINISHED tasks leave the
// registry at once.
//
// A bad engine socket path (108 bytes or more) interrupts the task with
// ENAMETOOLONG; it never ends the daemon. A directory the producer could not
// walk is an error report with its path (KP_NO_ACCESS for one closed to the
// user, which alone changes nothing more); else the task finishes with that
// failure's errno as final status, or the error of a walk that failed whole.
// Main thread only; the producer's threads reach the task through its wake
// function, posted to the event loop.
#pragma once

#include "framework/nb_fs_identity.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "pellax_client_ipc.pb.h"
#include "scan_report.pb.h"
#include "tasks/px_boot_scanner.h"
#include "tasks/px_file_scanner.h"
#include "tasks/px_scan_log.h"

class px_inventory_t;
class px_path_producer_t;

class px_scan_task_t : public px_file_scanner_t::delegate,
                       public std::enable_shared_from_this<px_scan_task_t>,
                       public px_boot_scanner_t::delegate
{
public:
    // Logs the request ("Scan started by ...") and drops included and boot
    // entries without a root directory, with a Warning each.
    px_scan_task_t(px_inventory_t& inventory, std::uint32_t id, px::ScanRequest const& request, std::uint32_t uid);
    ~px_scan_task_t() override;

    px_scan_task_t(px_scan_task_t const&) = delete;
    px_scan_task_t& operator=(px_scan_task_t const&) = delete;

    // PENDING → RUNNING: the producer starts, the engine socket is asked for,
    // started is emitted. Does nothing in any other state.
    void start();
    // The configuration daemon's answer: builds the scanners, then pumps.
    void on_kp_socket(boost::system::error_code const& ec, boost::filesystem::path const& socket_path);
    // Ends the task in any state with `reason` as its final status.
    void interrupt(boost::system::error_code const& reason);
    // Normal end of a FINISHING task.
    void finish();

    void fill_details(px::ScanDetails& details) const;
    void fill_progress(px::ScanProgress& progress) const;
    void fill_result(px::ScanResult& result) const;

    std::uint32_t id() const { return id_; }
    std::uint32_t uid() const { return uid_; }
    px::ScanState state() const { return state_; }
    std::uint64_t files_scanned() const { return files_scanned_; }
    px::ScanRequest const& request() const { return request_; }
    boost::system::error_code const& final_status() const { return final_status_; }

    // px_file_scanner_t::delegate and px_boot_scanner_t::delegate
    void on_report(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report) override;
    void on_failure(boost::system::error_code const& ec) override;
    // Feeds paths to the file scanner; detects FINISHING.
    void pump() override;

private:
    bool has_file_work() const;
    // An error report for each directory the producer could not walk; false
    // when one of them ended the task.
    bool report_walk_failures();
    bool has_boot_work() const;
    // Every boot device has its report.
    bool boot_done() const;
    void build_boot_scanner(boost::filesystem::path const& socket_path);
    bool debugging() const;
    void debug(std::string const& text) const;
    void info(std::string const& text) const;
    void warning(std::string const& text) const;
    void log_request() const;
    void drop_relative_paths();

    px_inventory_t& registry_;
    std::uint32_t const id_;
    px::ScanRequest request_;
    std::uint32_t const uid_;
    // Whom the task's walk and files are opened as (none for root).
    nb_fs_identity_ptr const identity_;
    // Shared with the producer's threads, which may outlive the task.
    std::shared_ptr<px_scan_log_t const> const log_;
    px::ScanState state_ = px::SCAN_STATE_PENDING;
    std::uint64_t files_scanned_ = 0;
    boost::system::error_code final_status_;
    // Why the task ended, in words, where the status's own text says less
    // (px.ScanResult's final_reason); else the status's text when it says
    // more than its code's.
    std::string final_reason_;
    std::time_t const enqueue_time_;
    std::time_t stop_time_ = 0;
    std::unique_ptr<px_path_producer_t> producer_;
    std::unique_ptr<px_file_scanner_t> file_scanner_;
    std::unique_ptr<px_boot_scanner_t> boot_scanner_;
    std::uint32_t const queue_size_;
};
