#include "scan/px_kp_connector.h"

#include <sstream>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_error.h"
#include "framework/nb_local_socket.h"
#include "framework/nb_log.h"
#include "tasks/px_disk.h"

namespace {

template <class Options>
void copy_common_options(kp::ScanFileRequest& request, Options const& options)
{
    request.set_scan_timeout_ms(options.scan_timeout_ms());
    request.set_heuristic_analysis(options.heuristic_analysis());
    request.set_packer_max_level(options.packer_max_level());
    request.set_archive_max_level(options.archive_max_level());
    request.set_mail_max_level(options.mail_max_level());
    request.set_container_max_level(options.container_max_level());
    request.set_max_compression_ratio(options.max_compression_ratio());
}

} // namespace

px_kp_connector_t::disk_ops_t px_kp_connector_t::default_disk_ops()
{
    disk_ops_t ops;
    ops.pre_scan = [](std::string const& device) { px_disk_pre_scan(device); };
    ops.enumerate = [] { return px_enumerate_disks(true); };
    ops.post_scan = [](std::string const& device, bool reread) { px_disk_post_scan(device, reread); };
    return ops;
}

std::shared_ptr<px_kp_connector_t> px_kp_connector_t::create(boost::asio::io_context& io,
                                                              boost::filesystem::path const& socket_path)
{
    std::shared_ptr<px_kp_connector_t> connector(
        new px_kp_connector_t(nb_connect_local_socket(io, socket_path)));
    connector->async_read_message();
    return connector;
}

px_kp_connector_t::px_kp_connector_t(std::shared_ptr<boost::asio::local::stream_protocol::socket> connected)
    : nb_ipc_link_t(nb_ipc_max_message_size)
    , disk_ops(default_disk_ops())
{
    file_request.set_tag(kp::ClientMessage::SCAN_FILE_REQUEST);
    boot_request.set_tag(kp::ClientMessage::SCAN_BOOT_REQUEST);
    socket = std::move(connected);
    if (nb_log_threshold <= NB_LOG_DEBUG)
        nb_log(NB_LOG_DEBUG, log_prefix() + "Created");
}

px_kp_connector_t::~px_kp_connector_t()
{
    if (nb_log_threshold <= NB_LOG_DEBUG)
        nb_log(NB_LOG_DEBUG, log_prefix() + "Destroyed");
}

std::string px_kp_connector_t::log_prefix() const
{
    std::ostringstream s;
    s << "Kelpra " << static_cast<void const*>(this) << ": ";
    return s.str();
}

std::shared_ptr<nb_ipc_link_t> px_kp_connector_t::shared_link()
{
    return shared_from_this();
}

// --- SCAN_FILE_REQUEST template ---------------------------------------------

void px_kp_connector_t::set_scan_options(px::ScanRequest const& options)
{
    kp::ScanFileRequest& request = *file_request.mutable_scan_file_request();
    copy_common_options(request, options);
    request.set_max_size_to_extract(options.max_size_to_extract());
}

void px_kp_connector_t::set_scan_options(px::FlowOptions const& options)
{
    copy_common_options(*file_request.mutable_scan_file_request(), options);
}

void px_kp_connector_t::set_scan_options(px::ProxyOptions const& options)
{
    copy_common_options(*file_request.mutable_scan_file_request(), options);
}

void px_kp_connector_t::set_cure(bool cure)
{
    file_request.mutable_scan_file_request()->set_cure(cure);
}

void px_kp_connector_t::set_info_interval_ms(std::uint32_t interval_ms)
{
    file_request.mutable_scan_file_request()->set_info_interval_ms(interval_ms);
}

kp::ScanFileRequest& px_kp_connector_t::mutable_file_request()
{
    return *file_request.mutable_scan_file_request();
}

// --- SCAN_BOOT_REQUEST template ---------------------------------------------

void px_kp_connector_t::set_boot_scan_timeout_ms(std::uint32_t timeout_ms)
{
    boot_request.mutable_scan_boot_request()->set_scan_timeout_ms(timeout_ms);
}

void px_kp_connector_t::set_boot_cure(bool cure)
{
    boot_request.mutable_scan_boot_request()->set_cure(cure);
}

void px_kp_connector_t::set_boot_heuristic_analysis(bool on)
{
    boot_request.mutable_scan_boot_request()->set_heuristic_analysis(on);
}

void px_kp_connector_t::set_boot_shell_trace(bool on)
{
    boot_request.mutable_scan_boot_request()->set_shell_trace(on);
}

// --- Requests ---------------------------------------------------------------

void px_kp_connector_t::send_file_request(std::uint32_t serial, std::string const& path)
{
    file_request.set_serial(serial);
    file_request.mutable_scan_file_request()->set_path(path);
    async_send_message(file_request);
}

void px_kp_connector_t::scan_file(std::uint32_t serial, std::string const& path)
{
    send_file_request(serial, path);
}

void px_kp_connector_t::scan_file(std::uint32_t serial, std::string const& path, kp::Priority priority)
{
    file_request.set_priority(priority);
    send_file_request(serial, path);
}

std::uint32_t px_kp_connector_t::scan_file(std::string const& path, kp::Priority priority)
{
    std::uint32_t const serial = next_serial++;
    file_request.set_priority(priority);
    send_file_request(serial, path);
    return serial;
}

std::uint32_t px_kp_connector_t::scan_boot(std::string const& device_path)
{
    disk_ops.pre_scan(device_path);
    std::uint32_t const serial = next_serial++;
    boot_request.set_serial(serial);
    kp::ScanBootRequest& request = *boot_request.mutable_scan_boot_request();
    request.set_path(device_path);
    google::protobuf::RepeatedPtrField<qm::Disk> disks = disk_ops.enumerate();
    request.mutable_disks()->Swap(&disks);
    async_send_message(boot_request);
    boot_devices[serial] = device_path;
    return serial;
}

// --- Answers and failures ---------------------------------------------------

void px_kp_connector_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    kp::ServerMessage message;
    if (!nb_parse_ipc_body(input, message)) {
        // One bad answer ends this engine link only, like any other failure
        // of it; the owner hears of it through on_link_error.
        boost::system::error_code const ec = qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT);
        fail(ec, nb_exception_text(boost::system::system_error(ec)));
        return;
    }

    switch (message.tag()) {
    case kp::ServerMessage::SCAN_FILE_RESULT:
        if (owner_delegate)
            owner_delegate->on_scan_report(message.serial(), message.scan_report());
        break;
    case kp::ServerMessage::SCAN_FILE_INFO:
        if (owner_delegate)
            owner_delegate->on_scan_info(message.serial(), message.scan_info());
        break;
    case kp::ServerMessage::SCAN_BOOT_RESULT: {
        // An answer to no boot request of this link touches no disk.
        auto const asked = boot_devices.find(message.serial());
        if (asked != boot_devices.end()) {
            std::string const device = asked->second;
            boot_devices.erase(asked);
            disk_ops.post_scan(device, message.scan_report().cured());
        }
        if (owner_delegate)
            owner_delegate->on_scan_report(message.serial(), message.scan_report());
        break;
    }
    case kp::ServerMessage::INFO_NOTIFICATION:
    case kp::ServerMessage::REMOTE_ENGINE_MESSAGE:
        break;
    }
}

void px_kp_connector_t::on_error(boost::system::error_code const& error)
{
    boost::system::error_code ec = error;
    if (ec == boost::asio::error::eof)
        ec = qm::make_error_code(qm::EC_LINK_DISCONNECTED);
    fail(ec, ec.message());
}

void px_kp_connector_t::fail(boost::system::error_code const& ec, std::string const& text)
{
    if (nb_log_threshold <= NB_LOG_WARNING)
        nb_log(NB_LOG_WARNING, log_prefix() + text);
    close();
    if (owner_delegate)
        owner_delegate->on_link_error(ec);
}
