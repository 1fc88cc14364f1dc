// Client of the scanning-engine service: one message link per component that
// scans through the engine (file scanner, boot scanner, flow, open proxy,
// healer).
//
// The connector keeps one request template per kind. Its owner sets options
// in the templates once or before each request; a request rewrites only the
// serial, the path and (where it says so) the priority or the disk list, so
// everything else stays as last set. Requests are numbered by the owner or by
// the connector; no record of outstanding requests is kept, there are no
// time-outs and no reconnection. Answers and the loss of the link go to the
// owner's delegate.
//
// Everything runs on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <google/protobuf/repeated_field.h>

#include "disk.pb.h"
#include "framework/nb_ipc_link.h"
#include "kp_client_ipc.pb.h"
#include "pellax_client_ipc.pb.h"
#include "scan_report.pb.h"

class px_kp_connector_t : public std::enable_shared_from_this<px_kp_connector_t>, public nb_ipc_link_t
{
public:
    // Implemented by the owner of a connector.
    class delegate
    {
    public:
        virtual ~delegate() = default;
        // The engine's result for the request with that serial (a boot result
        // arrives after the disk post-scan).
        virtual void on_scan_report(std::uint32_t serial, qm::ScanReport const& report) = 0;
        // Progress: the chain of nested objects being scanned, outermost first.
        virtual void on_scan_info(std::uint32_t serial, kp::ScanFileInfo const& info) = 0;
        // The link failed; the connector has already closed its socket.
        virtual void on_link_error(boost::system::error_code const& ec) = 0;
    };

    // The disk work around a boot-record scan. The defaults are the disk
    // functions of the scan tasks; tests substitute their own so that no
    // real disk is flushed or re-read.
    struct disk_ops_t
    {
        std::function<void(std::string const& device)> pre_scan;
        std::function<google::protobuf::RepeatedPtrField<qm::Disk>()> enumerate;
        std::function<void(std::string const& device, bool reread)> post_scan;
    };
    static disk_ops_t default_disk_ops();

    // Connects synchronously (the event loop waits) and starts reading.
    // Throws boost::system::system_error (ENAMETOOLONG) for a path of 108
    // bytes or more, before anything is opened, and
    // boost::filesystem::filesystem_error ("connect", the path) when the
    // socket cannot be opened or connected.
    static std::shared_ptr<px_kp_connector_t> create(boost::asio::io_context& io,
                                                     boost::filesystem::path const& socket_path);

    ~px_kp_connector_t() override;

    // Set right after create, in the same turn of the event loop.
    void set_delegate(delegate* d) { owner_delegate = d; }
    void set_disk_ops(disk_ops_t ops) { disk_ops = std::move(ops); }

    // SCAN_FILE_REQUEST template.
    void set_scan_options(px::ScanRequest const& options);
    void set_scan_options(px::FlowOptions const& options);
    void set_scan_options(px::ProxyOptions const& options);
    void set_cure(bool cure);
    void set_info_interval_ms(std::uint32_t interval_ms);
    kp::ScanFileRequest& mutable_file_request();

    // SCAN_BOOT_REQUEST template.
    void set_boot_scan_timeout_ms(std::uint32_t timeout_ms);
    void set_boot_cure(bool cure);
    void set_boot_heuristic_analysis(bool on);
    void set_boot_shell_trace(bool on);

    // Requests: each queues its template and returns at once.
    void scan_file(std::uint32_t serial, std::string const& path);
    void scan_file(std::uint32_t serial, std::string const& path, kp::Priority priority);
    // Numbered by the connector; returns the serial.
    std::uint32_t scan_file(std::string const& path, kp::Priority priority);
    // Flushes the device's disk, sends the device with a fresh device-only
    // disk list; returns the serial.
    std::uint32_t scan_boot(std::string const& device_path);

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(boost::system::error_code const& ec) override;
    std::shared_ptr<nb_ipc_link_t> shared_link() override;

private:
    explicit px_kp_connector_t(std::shared_ptr<boost::asio::local::stream_protocol::socket> connected);

    std::string log_prefix() const;
    void fail(boost::system::error_code const& ec, std::string const& text);
    void send_file_request(std::uint32_t serial, std::string const& path);

    std::uint32_t next_serial = 1;
    kp::ClientMessage file_request;
    kp::ClientMessage boot_request;
    delegate* owner_delegate = nullptr;
    disk_ops_t disk_ops;
    // The device of each boot request still waiting for its result, by serial:
    // the disk flushed and re-read after the scan is the one that was asked
    // for, whatever the answer names.
    std::map<std::uint32_t, std::string> boot_devices;
};
