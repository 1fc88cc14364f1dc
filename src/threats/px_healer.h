// Cures threat files, boot records and files kept in quarantine through the
// scanning engine, one job at a time, or hands the cure of a threat file to a
// client registered as its cure handler.
//
// Jobs wait in arrival order; the front one is worked on. The engine link is
// opened (after asking the configuration daemon for its socket) when a job
// needs it, serves every job that follows, and is closed as soon as the queue
// is empty. Each file request asks for a cure with a ten-minute scan limit,
// heuristics, packers to level 8, no archives, mails or containers and a
// compression ratio of 3000, at MEDIUM priority. While the engine cures a
// file, the immutable and append-only flags of the file and its directory are
// lifted (px_attribute_manager_t); they come back once the job's result has
// been handed over. Lifting and setting them again run on the healer's own
// worker, so the event loop never waits on the disk for them.
//
// A lost engine link sends the job again on a new link, up to max_attempts
// requests per job; then the job ends with KP_UNEXPECTED_ERROR, so that one
// file that brings the engine down cannot hold every later cure. A job that
// cannot be tried ends with an error report at once and the queue goes on.
//
// Every result reaches its caller on the event loop, exactly once per job,
// unless the daemon shuts down first (then it is dropped uncalled).
// Event-loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/future.hpp>

#include "scan/px_kp_connector.h"
#include "scan_report.pb.h"
#include "threats/px_attribute_manager.h"

class px_inventory_t;
class px_op_handler_t;
class px_task_queue_t;

class px_healer_t : private px_kp_connector_t::delegate
{
public:
    using callback_t = std::function<void(qm::ScanReport const&)>;

    // Requests one job may send to the engine.
    static constexpr unsigned max_attempts = 3;

    explicit px_healer_t(px_inventory_t& inventory);
    ~px_healer_t() override;

    px_healer_t(px_healer_t const&) = delete;
    px_healer_t& operator=(px_healer_t const&) = delete;

    // A threat file: through its cure handler when a client registered one
    // for the path, otherwise through the engine.
    void cure(std::string const& path, callback_t callback);
    // A boot record on the block device `device`.
    void cure_boot(std::string const& device, bool shell_trace, callback_t callback);
    // A file inside a quarantine directory, always through the engine; the
    // report is set as the promise's value. A worker posts this call to the
    // event loop and waits on the promise's future.
    void cure_quarantined_file(boost::filesystem::path const& path,
                               std::shared_ptr<boost::promise<qm::ScanReport>> const& promise);
    // The same, the report handed to `callback` on the event loop.
    void cure_quarantined_file(boost::filesystem::path const& path, callback_t callback);

private:
    enum kind_t { THREAT_FILE = 0, QUARANTINED_FILE = 1, BOOT_RECORD = 2 };

    struct job_t
    {
        std::string path;
        kind_t kind = THREAT_FILE;
        callback_t callback;
        bool shell_trace = false;
        std::shared_ptr<px_attribute_manager_t::holder_t> file_holder;
        std::shared_ptr<px_attribute_manager_t::holder_t> dir_holder;
        // Requests sent to the engine for this job.
        unsigned attempts = 0;
    };

    void queue(job_t job);
    void start_front();
    void on_kp_socket(boost::system::error_code const& ec, boost::filesystem::path const& socket_path);
    // Makes and sets up the engine link; false (logged) when it cannot.
    bool connect(boost::filesystem::path const& socket_path);
    void close_link();
    void cure_file(job_t& job);
    using holder_ptr_t = std::shared_ptr<px_attribute_manager_t::holder_t>;
    // Drops the holders on the worker (the directory's first), where the
    // flags are set again.
    void release(holder_ptr_t dir_holder, holder_ptr_t file_holder);
    // Event loop, after the worker lifted the flags: the request goes out.
    void on_lifted(holder_ptr_t file_holder, holder_ptr_t dir_holder);
    void cure_boot_record(job_t& job);
    void handle_cure(std::shared_ptr<px_op_handler_t> const& handler, std::string const& path);
    // The front job's result: to its caller, then the next job.
    void complete_front(qm::ScanReport const& report);
    // complete_front on a later turn of the event loop.
    void post_completion(qm::ScanReport const& report);
    // The front job's request was lost with the link: again, or given up.
    void retry_front();
    qm::ScanReport failure_report(qm::ScanError error) const;

    void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) override;
    void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) override;
    void on_link_error(boost::system::error_code const& ec) override;
    void on_scan_given_up(std::uint32_t serial) override;
    void on_boot_not_sent(std::uint32_t serial, std::exception_ptr const& error) override;

    px_inventory_t& inventory_;
    std::shared_ptr<px_kp_connector_t> engine_link_;
    std::deque<job_t> jobs_;
    // The front job waits for the engine's socket path.
    bool waiting_socket_ = false;
    // The front job's flags are being lifted on the worker.
    bool lifting_ = false;
    // The front job's request is at the engine.
    bool at_engine_ = false;
    // The front job is with a client's cure handler.
    bool handing_over_ = false;
    // A result is being handed to its caller; jobs queued meanwhile wait.
    bool completing_ = false;
    // Answers that arrive after the healer is gone find this expired.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Lifts the flags off the event loop; stopped first at destruction.
    std::shared_ptr<px_task_queue_t> lifter_;
};
