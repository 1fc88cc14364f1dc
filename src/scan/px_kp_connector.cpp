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

std::chrono::milliseconds px_kp_connector_t::places_wait = std::chrono::seconds(30);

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

boost::system::error_code px_kp_connector_t::connect_error(std::exception const& e)
{
    // The system's own words for why (not the call or the path, which the
    // owner's Warning gives).
    std::string why;
    if (auto const* system = dynamic_cast<boost::system::system_error const*>(&e))
        why = system->code().message();
    else
        why = nb_exception_text(e);
    return nb_text_code(qm::EC_UNEXPECTED_ERROR, "the scanning engine cannot be connected to: " + why);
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
    , places_timer_(connected->get_executor())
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
    if (failed)
        return;
    if (holding()) {
        auto const message = std::make_shared<kp::ClientMessage>(file_request);
        after_hold([this, message, serial, path] { send_file_message(*message, serial, path); });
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

void px_kp_connector_t::send_probe(kp::ClientMessage& message, std::uint32_t serial, std::string const& path)
{
    send_file_message(message, serial, path);
}

void px_kp_connector_t::when_places_known(std::function<void()> then)
{
    probe_.probe_places();
    std::weak_ptr<px_kp_connector_t> const weak = shared_from_this();
    after_hold([this, weak, then] {
        // Never from inside the owner's call.
        boost::asio::post(pause_timer.get_executor(), [weak, then] {
            auto const self = weak.lock();
            if (self && self->usable())
                then();
        });
    });
}

void px_kp_connector_t::after_hold(std::function<void()> step, bool again)
{
    if (!holding()) {
        step();
        return;
    }
    if (again)
        held_back_.push_front(std::move(step));
    else
        held_back_.push_back(std::move(step));
}

void px_kp_connector_t::probe_settled()
{
    go_on();
}

// The steps that waited go, in order, while nothing holds them; one may
// hold the rest again.
void px_kp_connector_t::go_on()
{
    auto self = shared_from_this();
    while (!held_back_.empty() && !holding() && usable()) {
        std::function<void()> const step = std::move(held_back_.front());
        held_back_.pop_front();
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
    if (!usable())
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
            std::string const text = "the scanning engine left the probe of what it reaches unanswered for "
                                     + std::to_string((request.second + 999) / 1000) + " s: the link is given up";
            fail(nb_text_code(qm::EC_NO_KELPRA, text), text);
            return;
        }
        held_.erase(request.first);
        NB_LOG(NB_LOG_WARNING, log_prefix() + "No result for request " + std::to_string(request.first)
                                   + " within " + std::to_string(request.second) + " ms: given up");
        if (owner_delegate && usable())
            owner_delegate->on_scan_given_up(request.first);
    }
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
    // A held file's answer is its own only when it shows that file.
    if (message.tag() == kp::ServerMessage::SCAN_FILE_RESULT
        && (!take_in_flight(message.serial()) || !take_held_result(message.serial(), *message.mutable_scan_report())))
        return;
    if (message.tag() == kp::ServerMessage::SCAN_FILE_INFO)
        name_held_info(message.serial(), *message.mutable_scan_info());
    // Nothing waits: file answers and progress go to the owner at once.
    if (arrivals.empty() && !post_scan_running) {
        if (message.tag() == kp::ServerMessage::SCAN_FILE_RESULT) {
            if (owner_delegate)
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
            arrival.post_scan_device = asked->second.device;
            arrival.post_scan_done = false;
            // A held device's report names the path its owner knows.
            std::string const& sent = asked->second.sent;
            std::string const& object = arrival.report.object();
            if (!sent.empty() && object.compare(0, sent.size(), sent) == 0
                && (object.size() == sent.size() || object[sent.size()] == '/'))
                arrival.report.set_object(asked->second.shown + object.substr(sent.size()));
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

// Nothing more goes out from here on; the owner hears of the failure from
// the event loop, behind what arrived before it.
void px_kp_connector_t::fail(boost::system::error_code const& ec, std::string const& text)
{
    if (failed)
        return;
    failed = true;
    held_back_.clear();
    held_.clear();
    places_waiting_ = false;
    places_timer_.cancel();
    probe_.link_ended();
    arrival_t failure;
    failure.kind = arrival_t::FAILURE;
    failure.ec = ec;
    failure.text = text;
    arrivals.push_back(std::move(failure));
    deliver_later();
}

void px_kp_connector_t::arrive(arrival_t arrival)
{
    arrivals.push_back(std::move(arrival));
    if (!post_scan_running)
        deliver_arrivals();
}

void px_kp_connector_t::deliver_later()
{
    if (delivery_posted_)
        return;
    delivery_posted_ = true;
    auto self = shared_from_this();
    boost::asio::post(pause_timer.get_executor(), [self] {
        self->delivery_posted_ = false;
        if (!self->post_scan_running)
            self->deliver_arrivals();
    });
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
        case arrival_t::NOT_SENT:
            if (owner_delegate)
                owner_delegate->on_boot_not_sent(next.serial, next.error);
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
