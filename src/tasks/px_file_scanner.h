// The file stage of one scan task.
//
// The task hands it paths one at a time. Quarantine data files and files
// outside the request's size limits are dropped without a report; a usable
// verdict of the cache answers at once; every other file goes into the
// scanner's own scan queue (SHA-1 and cloud question while the cloud is in
// use) and from there to the engine over the scanner's own connector, at most
// n requests at a time and never two engine scans of one inode at once in the
// whole daemon. Every path that is not skipped ends in exactly one report to
// the task: from the cache, the cloud's verdict, the engine, or an error.
//
// Engine reports are counted in the statistics and kept in the cache. An
// engine threat report waits up to 2 s for an outstanding cloud answer. A
// file the cloud has already judged (and reported to the task) is not
// reported again when its engine answer comes: a clean engine answer is only
// cached, an engine threat after a clean cloud verdict is dropped with a
// Notice, and an engine answer after a cloud threat verdict is cached and
// counted in the statistics only. A file the engine does not answer in time
// is reported with the error KP_ENGINE_HANGUP (unless the cloud has judged
// it), and the scan goes on.
//
// Main thread only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/system/error_code.hpp>

#include "pellax_client_ipc.pb.h"
#include "core/px_lifetime.h"
#include "framework/nb_fs_identity.h"
#include "scan/px_file.h"
#include "scan/px_inode_lock.h"
#include "scan/px_kp_connector.h"
#include "scan/px_scan_queue.h"
#include "scan_report.pb.h"

class px_inventory_t;
class px_scan_log_t;

// A file of a scan task. Its id comes from one process-wide counter and is
// the serial of its engine request.
class px_scan_file_t : public px_file_t
{
public:
    px_scan_file_t(std::string const& path, struct stat const& st);

    std::uint32_t key_number() const { return id; }

    std::uint32_t const id;
};

class px_file_scanner_t : public px_kp_connector_t::delegate, public px_scan_queue_t<px_scan_file_t>::delegate
{
public:
    using file_ptr = std::shared_ptr<px_scan_file_t>;

    // Implemented by the scan task.
    class delegate
    {
    public:
        virtual ~delegate() = default;
        // One settled path (st_dev and st_ino 0 when lstat failed).
        virtual void on_report(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report) = 0;
        // The engine link is lost. The scanner may be destroyed inside.
        virtual void on_failure(boost::system::error_code const& ec) = 0;
        // A pass of submissions ended: room may have come free.
        virtual void pump() = 0;
    };

    // Connects to the engine at `engine_socket`. Throws
    // boost::system::system_error (ENAMETOOLONG) for a path of 108 bytes or
    // more and boost::filesystem::filesystem_error when the engine cannot be
    // reached. `log` and `request` must outlive the scanner.
    // Files are opened as `identity` (null: as the daemon). For another
    // user than root, a file that user may not open gets an error report
    // (KP_NO_ACCESS, logged at Debug only), as a directory it may not list
    // does; only a file the user opened is answered from the cache.
    px_file_scanner_t(px_inventory_t& inventory, px_scan_log_t const& log, std::uint32_t queue_size,
                      px::ScanRequest const& request, boost::filesystem::path const& engine_socket,
                      nb_fs_identity_ptr identity, delegate* owner);
    ~px_file_scanner_t() override;

    px_file_scanner_t(px_file_scanner_t const&) = delete;
    px_file_scanner_t& operator=(px_file_scanner_t const&) = delete;

    // One path from the producer; a quarantine data file (by its name: the
    // refusal to act on it goes by its identity) is passed over, with a
    // report of its own that says so (passed_over) and counts no file.
    // `status`, when given, is the path's lstat as the walk took it (for
    // root only; another user's files are only looked at through the
    // user's own open); else the path is lstat-ed here. A file answered
    // from the cache at once costs no more than its lookup and its report.
    void add_path(std::string const& path, struct stat const* status = nullptr);
    // The scan queue holds fewer than 8 × n files.
    bool has_room() const { return room() != 0; }
    // How many more files the scan queue takes before it holds 8 × n.
    std::size_t room() const;
    // The scan queue holds no file.
    bool is_idle() const;
    // Display path of the newest file at the engine.
    boost::optional<std::string> scanning_now() const;
    // Closes the engine link and forgets the task.
    void stop();

    // Engine requests outstanding now.
    std::size_t in_flight() const { return in_flight_.size(); }

    // px_kp_connector_t::delegate
    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override;
    void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) override;
    void on_link_error(boost::system::error_code const& ec) override;
    void on_scan_given_up(std::uint32_t serial) override;

    // px_scan_queue_t<px_scan_file_t>::delegate
    void on_cloud_clean(file_ptr const& file) override;
    void on_cloud_virus(file_ptr const& file, qm::Virus const& virus) override;
    void on_cloud_unknown(file_ptr const& file) override;
    void on_cloud_error(file_ptr const& file) override;
    void on_enqueue_failed(file_ptr const& file) override;
    void on_sha1_error(file_ptr const& file, std::exception_ptr const& error) override;
    void on_sha1_computed(file_ptr const& file) override;
    void on_open_error(file_ptr const& file, boost::system::error_code const& ec, char const* what) override;
    bool on_file_opened(file_ptr const& file, bool changed) override;

private:
    bool debugging() const;
    void debug(std::string const& text) const;
    void schedule_pump();
    void pump();
    void submit(file_ptr const& file);
    bool answer_from_cache(file_ptr const& file);
    // A usable cached report for the inode, with `path` as its object, and
    // counted as a cache hit; none on a miss.
    std::unique_ptr<qm::ScanReport> cached_report(std::string const& path, std::uint64_t dev, std::uint64_t ino,
                                                  std::int64_t ctime);
    // Whether the request's size limits pass the file over (logged).
    bool out_of_size_limits(std::string const& path, std::uint64_t size) const;
    void on_unlocked(file_ptr const& file);
    void handle_result(std::uint32_t serial, qm::ScanReport const& report, bool first);
    void report(unsigned long st_dev, unsigned long st_ino, qm::ScanReport const& report);
    // Reports a cached report and keeps its message for the next lookup.
    void report_cached(unsigned long st_dev, unsigned long st_ino, std::unique_ptr<qm::ScanReport> cached);

    px_inventory_t& registry_;
    px_scan_log_t const& log_;
    px::ScanRequest const& request_;
    delegate* owner_;
    bool const as_user_;
    std::shared_ptr<px_scan_queue_t<px_scan_file_t>> queue_;
    std::map<unsigned int, file_ptr> in_flight_;
    std::uint32_t const n_;
    std::uint32_t const queue_limit_;
    bool pump_posted_ = false;
    px_lock_set_t<file_ptr> locks_;
    px_lifetime_t alive_;
    // The message of the last cached report, reused by the next lookup.
    std::unique_ptr<qm::ScanReport> spare_report_;
    px_timed_queue_t held_;
    std::shared_ptr<px_kp_connector_t> connector_;
    boost::signals2::scoped_connection release_connection_;
};
