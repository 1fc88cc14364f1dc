#include "scan/px_kp_connector.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_handed_dir.h"
#include "core/px_wait_limit.h"
#include "framework/nb_error.h"
#include "framework/nb_local_socket.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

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

using clock_type = std::chrono::steady_clock;

} // namespace

std::chrono::milliseconds px_kp_connector_t::answer_grace =
    px_env_milliseconds("COM_QUELM_ENGINE_GRACE_MS", std::chrono::seconds(30));

void px_kp_connector_t::delegate::on_boot_not_sent(std::uint32_t, std::exception_ptr const&) {}

void px_kp_connector_t::delegate::on_scan_given_up(std::uint32_t) {}

std::shared_ptr<px_kp_connector_t> px_kp_connector_t::create(boost::asio::io_context& io,
                                                              boost::filesystem::path const& socket_path)
{
    std::shared_ptr<px_kp_connector_t> connector(
        new px_kp_connector_t(io, nb_connect_local_socket(io, socket_path)));
    // Its namespace, for the words of a refusal only.
    connector->probe_.set_engine_mounts(px_peer_mounts(connector->native_socket()));
    px_peer_mounts_t const& mounts = connector->probe_.engine_mounts();
    if (mounts.state == px_peer_mounts_t::unknown)
        NB_LOG(NB_LOG_DEBUG, connector->log_prefix() + "its mount namespace is not known: " + mounts.why);
    connector->async_read_message();
    return connector;
}

namespace {

// Links are made on the main thread and on workers alike.
std::uint64_t next_link_number()
{
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

} // namespace

px_kp_connector_t::px_kp_connector_t(boost::asio::io_context& io,
                                     std::shared_ptr<boost::asio::local::stream_protocol::socket> connected)
    : nb_ipc_link_t(nb_ipc_max_message_size)
    , number_(next_link_number())
    , pause_timer(connected->get_executor())
    , answer_timer(connected->get_executor())
    , probe_(*this, io)
{
    file_request.set_tag(kp::ClientMessage::SCAN_FILE_REQUEST);
    boot_request.set_tag(kp::ClientMessage::SCAN_BOOT_REQUEST);
    socket = std::move(connected);
    NB_LOG(NB_LOG_DEBUG, log_prefix() + "Created");
}

px_kp_connector_t::~px_kp_connector_t()
{
    NB_LOG(NB_LOG_DEBUG, log_prefix() + "Destroyed");
}

std::string px_kp_connector_t::log_prefix() const
{
    std::ostringstream s;
    s << "Kelpra 0x" << std::hex << number_ << ": ";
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
    if (probing()) {
        auto const message = std::make_shared<kp::ClientMessage>(file_request);
        after_probe([this, message, serial, path] { send_file_message(*message, serial, path); });
        return;
    }
    send_file_message(file_request, serial, path);
}

void px_kp_connector_t::send_file_message(kp::ClientMessage& message, std::uint32_t serial, std::string const& path)
{
    message.set_serial(serial);
    message.mutable_scan_file_request()->set_path(path);
    async_send_message(message);
    std::uint32_t const timeout_ms = message.scan_file_request().scan_timeout_ms();
    std::chrono::milliseconds const limit =
        timeout_ms == 0 ? 10 * answer_grace : std::chrono::milliseconds(timeout_ms) + answer_grace;
    in_flight_t& entry = in_flight[serial];
    entry.deadline = clock_type::now() + limit;
    entry.limit_ms = static_cast<std::uint64_t>(limit.count());
    if (entry.deadline < answer_timer_at)
        arm_answer_timer(entry.deadline);
}

void px_kp_connector_t::scan_held(std::uint32_t serial, int fd)
{
    probe_.probe_descriptors();
    if (!probing()) {
        send_held(file_request, serial, fd);
        return;
    }
    auto const message = std::make_shared<kp::ClientMessage>(file_request);
    after_probe([this, message, serial, fd] { send_held(*message, serial, fd); });
}

void px_kp_connector_t::scan_held(std::uint32_t serial, int fd, kp::Priority priority)
{
    file_request.set_priority(priority);
    scan_held(serial, fd);
}

void px_kp_connector_t::send_held(kp::ClientMessage& message, std::uint32_t serial, int fd)
{
    if (!is_open() || failed)
        return;
    std::string const path = probe_.descriptor_path(fd);
    if (path.empty()) {
        no_descriptor_form();
        return;
    }
    send_file_message(message, serial, path);
}

void px_kp_connector_t::no_descriptor_form()
{
    std::string const text = px_kp_probe_t::no_descriptor_form();
    // The engine is there, but not for this daemon: as good as none.
    fail(nb_text_code(qm::EC_NO_KELPRA, text), text);
}

// --- The probe ----------------------------------------------------------------

bool px_kp_connector_t::probing() const
{
    return probe_.probing();
}

void px_kp_connector_t::send_probe(kp::ClientMessage& message, std::uint32_t serial, std::string const& path)
{
    send_file_message(message, serial, path);
}

void px_kp_connector_t::when_places_known(std::function<void()> then)
{
    probe_.probe_places();
    after_probe([this, then] {
        if (is_open() && !failed)
            then();
    });
}

void px_kp_connector_t::after_probe(std::function<void()> step)
{
    if (probing())
        after_probe_.push_back(std::move(step));
    else
        step();
}

// The probe has settled: the steps that waited go, in order; one may start
// another probe.
void px_kp_connector_t::probe_settled()
{
    auto self = shared_from_this();
    while (!after_probe_.empty() && !probing() && is_open() && !failed) {
        std::function<void()> const step = std::move(after_probe_.front());
        after_probe_.pop_front();
        step();
    }
}

bool px_kp_connector_t::take_in_flight(std::uint32_t serial)
{
    if (in_flight.erase(serial) != 0)
        return true;
    if (!stray_logged) {
        stray_logged = true;
        NB_LOG(NB_LOG_WARNING, log_prefix() + "Result with serial " + std::to_string(serial)
                                   + " answers no request in flight: dropped (later ones without a line)");
    }
    return false;
}

void px_kp_connector_t::arm_answer_timer(clock_type::time_point deadline)
{
    answer_timer_at = deadline;
    answer_timer.expires_at(deadline);
    std::weak_ptr<px_kp_connector_t> weak = shared_from_this();
    answer_timer.async_wait([weak](boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (auto self = weak.lock())
            self->on_answer_timer();
    });
}

// Gives up the requests whose time is up, in serial order, and waits for the
// next deadline.
void px_kp_connector_t::on_answer_timer()
{
    answer_timer_at = clock_type::time_point::max();
    if (!is_open() || failed)
        return;
    auto const now = clock_type::now();
    std::vector<std::pair<std::uint32_t, std::uint64_t>> expired;
    clock_type::time_point next = clock_type::time_point::max();
    for (auto const& entry : in_flight) {
        if (entry.second.deadline <= now)
            expired.emplace_back(entry.first, entry.second.limit_ms);
        else
            next = std::min(next, entry.second.deadline);
    }
    if (next != clock_type::time_point::max())
        arm_answer_timer(next);
    std::sort(expired.begin(), expired.end());
    auto self = shared_from_this();
    for (auto const& request : expired) {
        in_flight.erase(request.first);
        if (probe_.at_engine(request.first)) {
            // An engine that leaves the probe unanswered serves nothing on
            // this link.
            fail(qm::make_error_code(qm::EC_LINK_DISCONNECTED),
                 "No answer to the probe of what the engine reaches within " + std::to_string(request.second)
                     + " ms: the link is given up");
            return;
        }
        NB_LOG(NB_LOG_WARNING, log_prefix() + "No result for request " + std::to_string(request.first)
                                   + " within " + std::to_string(request.second) + " ms: given up");
        if (owner_delegate && is_open())
            owner_delegate->on_scan_given_up(request.first);
    }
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
    return start_boot(device_path, -1);
}

std::uint32_t px_kp_connector_t::scan_boot_held(int fd)
{
    // The disk steps, the daemon's own, open the descriptor itself.
    return start_boot(px_handed_fd_path(fd, false), fd);
}

std::uint32_t px_kp_connector_t::start_boot(std::string const& device_path, int fd)
{
    if (!disk_ops.prepare)
        throw std::logic_error("scan_boot without disk steps");
    std::uint32_t const serial = next_serial++;
    if (fd >= 0) {
        boot_fds_[serial] = fd;
        probe_.probe_descriptors();
    }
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
    if (is_open() && !failed)
        send_boot_request(serial, device, disks, error);
}

void px_kp_connector_t::send_boot_request(std::uint32_t serial, std::string const& device, disk_list_t& disks,
                                          std::exception_ptr error)
{
    auto const held = boot_fds_.find(serial);
    if (!error && held != boot_fds_.end() && probing()) {
        auto const list = std::make_shared<disk_list_t>();
        list->Swap(&disks);
        after_probe([this, serial, device, list] {
            if (is_open() && !failed)
                send_boot_request(serial, device, *list, nullptr);
        });
        return;
    }
    std::string path = device;
    if (held != boot_fds_.end()) {
        path = probe_.descriptor_path(held->second);
        boot_fds_.erase(held);
        if (!error && path.empty()) {
            no_descriptor_form();
            return;
        }
    }
    if (!error) {
        boot_request.set_serial(serial);
        kp::ScanBootRequest& request = *boot_request.mutable_scan_boot_request();
        request.set_path(path);
        request.mutable_disks()->Swap(&disks);
        try {
            async_send_message(boot_request);
            boot_devices[serial] = device;
            return;
        } catch (std::exception const&) {
            error = std::current_exception();
        }
    }
    if (owner_delegate)
        owner_delegate->on_boot_not_sent(serial, error);
}

// --- Answers and failures ---------------------------------------------------

void px_kp_connector_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    // After a failure that waits behind a boot result nothing more is taken.
    if (failed)
        return;
    // A small answer, the common case, is parsed into the link's own message,
    // whose parts are reused from answer to answer; a larger one into a
    // message of its own, so that the link does not keep its size.
    kp::ServerMessage large;
    bool const small = typeid(input) == typeid(nb_ipc_body_t)
                       && static_cast<nb_ipc_body_t const&>(input).size() <= reused_answer_limit;
    kp::ServerMessage& message = small ? answer_ : large;
    if (!nb_parse_ipc_body(input, message)) {
        // One bad answer ends this engine link only, like any other failure
        // of it; the owner hears of it through on_link_error.
        boost::system::error_code const ec = qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT);
        fail(ec, nb_exception_text(boost::system::system_error(ec)));
        return;
    }

    // The probe's answers are the link's own, whatever waits for the owner.
    if (probe_.at_engine(message.serial())
        && (message.tag() == kp::ServerMessage::SCAN_FILE_RESULT || message.tag() == kp::ServerMessage::SCAN_FILE_INFO)) {
        if (message.tag() == kp::ServerMessage::SCAN_FILE_RESULT && in_flight.erase(message.serial()) != 0)
            probe_.on_answer(message.serial(), message.scan_report());
        return;
    }
    // Nothing waits: file answers and progress go to the owner at once.
    if (arrivals.empty() && !post_scan_running) {
        if (message.tag() == kp::ServerMessage::SCAN_FILE_RESULT) {
            if (take_in_flight(message.serial()) && owner_delegate)
                owner_delegate->take_scan_report(message.serial(), *message.mutable_scan_report());
            return;
        }
        if (message.tag() == kp::ServerMessage::SCAN_FILE_INFO) {
            if (owner_delegate)
                owner_delegate->on_scan_info(message.serial(), message.scan_info());
            return;
        }
    }
    arrival_t arrival;
    arrival.serial = message.serial();
    switch (message.tag()) {
    case kp::ServerMessage::SCAN_FILE_RESULT:
        if (!take_in_flight(message.serial()))
            return;
        arrival.report.Swap(message.mutable_scan_report());
        break;
    case kp::ServerMessage::SCAN_FILE_INFO:
        arrival.kind = arrival_t::INFO;
        arrival.info.Swap(message.mutable_scan_info());
        break;
    case kp::ServerMessage::SCAN_BOOT_RESULT: {
        arrival.report.Swap(message.mutable_scan_report());
        // An answer to no boot request of this link touches no disk.
        auto const asked = boot_devices.find(message.serial());
        if (asked != boot_devices.end()) {
            arrival.post_scan_device = asked->second;
            arrival.post_scan_done = false;
            boot_devices.erase(asked);
        }
        break;
    }
    case kp::ServerMessage::INFO_NOTIFICATION:
    case kp::ServerMessage::REMOTE_ENGINE_MESSAGE:
        return;
    }
    arrive(std::move(arrival));
}

// An engine that ends while requests wait unread on its side shows as a
// reset (or, writing, a broken pipe) rather than an end of stream: the same
// lost link. Its line keeps the system's own text.
void px_kp_connector_t::on_error(boost::system::error_code const& error)
{
    if (error == boost::asio::error::eof)
        fail(qm::make_error_code(qm::EC_LINK_DISCONNECTED), qm::make_error_code(qm::EC_LINK_DISCONNECTED).message());
    else if (error == boost::asio::error::connection_reset || error == boost::asio::error::broken_pipe)
        fail(qm::make_error_code(qm::EC_LINK_DISCONNECTED), error.message());
    else
        fail(error, error.message());
}

void px_kp_connector_t::fail(boost::system::error_code const& ec, std::string const& text)
{
    if (failed)
        return;
    failed = true;
    after_probe_.clear();
    probe_.link_ended();
    arrival_t failure;
    failure.kind = arrival_t::FAILURE;
    failure.ec = ec;
    failure.text = text;
    arrive(std::move(failure));
}

void px_kp_connector_t::arrive(arrival_t arrival)
{
    arrivals.push_back(std::move(arrival));
    if (!post_scan_running)
        deliver_arrivals();
}

// Hands the arrivals to the owner in order, up to a boot result whose disk
// steps have not run yet: they start, and the rest waits for them.
void px_kp_connector_t::deliver_arrivals()
{
    while (!arrivals.empty() && is_open()) {
        if (!arrivals.front().post_scan_done) {
            post_scan(arrivals.front());
            return;
        }
        arrival_t next = std::move(arrivals.front());
        arrivals.pop_front();
        switch (next.kind) {
        case arrival_t::REPORT:
            if (owner_delegate)
                owner_delegate->take_scan_report(next.serial, next.report);
            break;
        case arrival_t::INFO:
            if (owner_delegate)
                owner_delegate->on_scan_info(next.serial, next.info);
            break;
        case arrival_t::FAILURE:
            NB_LOG(NB_LOG_WARNING, log_prefix() + next.text);
            close();
            if (owner_delegate)
                owner_delegate->on_link_error(next.ec);
            break;
        }
    }
    if (!is_open())
        arrivals.clear();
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
