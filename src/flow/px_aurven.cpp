/*
 * Asks a cloud service over a local socket about files named by their SHA-1 and passes the
 * verdicts on as signals. The link class frames the messages and matches answers to questions by
 * serial number; the client class finds the socket, owns the link and acts as its delegate. A
 * question goes straight to an open link, or waits in a queue while the socket path is looked up,
 * and the queue is sent once the link is up. After a failure standing_error_ makes the client
 * unavailable, and questions are answered "unknown" until a timer tries again. Hashes are raw
 * bytes in the client's calls and signals but hex on the link and in the queues.
 */
#include "flow/px_aurven.h"

#include <chrono>
#include <sstream>
#include <utility>

#include <boost/algorithm/hex.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_local_socket.h"
#include "framework/nb_log.h"

namespace {

void log_debug(std::string const& text)
{
    NB_LOG(NB_LOG_DEBUG, text);
}

} // namespace

// Both write into a string of the final size: markedly faster than
// appending character by character.
std::string px_sha1_to_hex(std::string const& raw)
{
    // Two digits for each byte, written in upper case: the bytes 0x0a 0xff become "0AFF".
    std::string hex(raw.size() * 2, '\0');
    boost::algorithm::hex(raw.begin(), raw.end(), hex.begin());
    return hex;
}

// Takes digits of either case; a character that is no hex digit makes unhex throw. "0AFF" gives
// two bytes.
std::string px_sha1_from_hex(std::string const& hex)
{
    // An odd last digit throws before anything is written for it.
    std::string raw(hex.size() / 2, '\0');
    boost::algorithm::unhex(hex.begin(), hex.end(), raw.begin());
    return raw;
}

// --- The link ---------------------------------------------------------------

std::shared_ptr<px_aurven_tie_t> px_aurven_tie_t::create(boost::asio::io_context& io,
                                                          boost::filesystem::path const& socket_path)
{
    std::shared_ptr<px_aurven_tie_t> link(new px_aurven_tie_t(nb_connect_local_socket(io, socket_path)));
    // Reading starts only here, not in the constructor: shared_link uses shared_from_this, which
    // needs a shared_ptr that already owns the object.
    link->async_read_message();
    return link;
}

px_aurven_tie_t::px_aurven_tie_t(std::shared_ptr<boost::asio::local::stream_protocol::socket> connected)
    : nb_ipc_link_t(nb_ipc_max_message_size)
{
    socket = std::move(connected);
}

px_aurven_tie_t::~px_aurven_tie_t() = default;

std::shared_ptr<nb_ipc_link_t> px_aurven_tie_t::shared_link()
{
    return shared_from_this();
}

void px_aurven_tie_t::check_file(au::File const& file)
{
    // Copies, because the other overload swaps the contents out of what it is given.
    check_file(au::File(file));
}

void px_aurven_tie_t::check_file(au::File&& file)
{
    au::ClientMessage message;
    message.set_tag(au::ClientMessage::CHECK_FILE_REQUEST);
    message.set_serial(++serial_);
    // The swap leaves `file` with the empty contents of the new message, so the hash has to be
    // read from the message on the next line.
    message.mutable_file()->Swap(&file);
    // Recorded before the send, so the answer finds its question. The answer is matched by serial
    // alone, and the hash kept here is what the delegate is told.
    pending_.emplace(serial_, message.file().sha1());
    async_send_message(message);
}

void px_aurven_tie_t::notify_detect(au::Detect const& detect)
{
    // Carries no serial and leaves nothing in pending_, as no answer is awaited.
    au::ClientMessage message;
    message.set_tag(au::ClientMessage::DETECT_NOTIFICATION);
    *message.mutable_detect() = detect;
    async_send_message(message);
}

void px_aurven_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    // With a delegate set, an exception counts as the loss of the link. This covers more than
    // malformed messages: the delegate is called from inside handle_message, so an exception from
    // a slot of its signals ends up here as well.
    try {
        handle_message(input);
    } catch (std::exception const&) {
        if (!delegate_)
            throw;
        delegate_->on_disconnected(std::current_exception());
    }
}

void px_aurven_tie_t::handle_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    au::ServerMessage message;
    if (!nb_parse_ipc_body(input, message))
        throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT), "Aurven");
    // The check response is the sole message accepted from the service; another tag is an error
    // and ends the link by way of on_message.
    if (message.tag() != au::ServerMessage::CHECK_FILE_RESPONSE)
        throw boost::system::system_error(qm::make_error_code(qm::EC_UNEXPECTED_MESSAGE),
                                          "Aurven " + std::to_string(static_cast<int>(message.tag())));
    on_check_file_response(message);
}

void px_aurven_tie_t::on_check_file_response(au::ServerMessage const& message)
{
    auto const it = pending_.find(message.serial());
    // A serial that is not waiting is ignored, for example a second answer to the same question.
    if (it == pending_.end())
        return;
    // The hash is moved out and the entry erased before the delegate is called, since a slot may
    // ask the next question and so change pending_.
    std::string const sha1 = std::move(it->second);
    pending_.erase(it);
    if (!delegate_)
        return;

    // An answer without its verdict settles nothing: reading it as the
    // default (result 0, no virus) would call an unscanned file clean.
    if (!message.has_file_result()) {
        NB_LOG(NB_LOG_WARNING, "Cloud: Answer without a file result for " + sha1);
        delegate_->on_error(sha1);
        return;
    }

    au::FileResult const& result = message.file_result();
    // "Not found" is an ordinary answer and is passed on as unknown. Other codes are logged and
    // reported as an error for this one file, while the link stays up.
    switch (result.result()) {
    case qm::EC_OK:
        if (result.has_virus())
            delegate_->on_virus(sha1, result.virus());
        else
            delegate_->on_clean(sha1);
        break;
    case qm::EC_RECORD_NOT_FOUND:
        delegate_->on_unknown(sha1);
        break;
    default:
        NB_LOG(NB_LOG_WARNING, "Cloud: " + nb_enum_text<qm::ErrorCode>(result.result()));
        delegate_->on_error(sha1);
        break;
    }
}

void px_aurven_tie_t::on_error(boost::system::error_code const& error)
{
    boost::system::error_code ec = error;
    // The end of the stream is the peer closing the connection, so it is given the program's own
    // code for a lost link.
    if (ec == boost::asio::error::eof)
        ec = qm::make_error_code(qm::EC_LINK_DISCONNECTED);
    pending_.clear();
    if (!delegate_)
        throw boost::system::system_error(ec, "Aurven");
    delegate_->on_disconnected(nb_error_code_to_exception_ptr(ec));
}

// --- The client -------------------------------------------------------------

px_aurven_t::px_aurven_t(px_inventory_t& inventory)
    : registry_(inventory)
    , reconnect_timer_(inventory.io)
{
    config_connection_ = registry_.config_signal.connect(
        [this](px_config_t const& config) { on_config(config); }, boost::signals2::at_back);
}

px_aurven_t::~px_aurven_t()
{
    try {
        close_link();
    } catch (std::exception const&) {
        // Nothing can be done about a socket that fails to close at shutdown.
    }
    config_connection_.disconnect();
}

bool px_aurven_t::is_available() const
{
    // An open link is not required: the client is available before its first connection too, and
    // the first question then starts one.
    return registry_.config.use_cloud() && standing_error_ == 0;
}

void px_aurven_t::check_file(std::string const& sha1, std::string const& path, std::uint32_t size,
                             std::string const& source_url)
{
    if (!is_available()) {
        // Posted rather than called, so the caller has returned from check_file before its slot
        // hears the answer.
        boost::asio::post(registry_.io, [this, sha1] { unknown_signal(sha1); });
        return;
    }
    au::File file;
    file.set_sha1(px_sha1_to_hex(sha1));
    file.set_path(path);
    file.set_size(size);
    if (!source_url.empty())
        file.set_source_url(source_url);
    if (link_) {
        link_->check_file(std::move(file));
        return;
    }
    // The question waits here until on_socket_path sends it or fail_lookup answers it.
    queued_checks_.push_back(std::move(file));
    connect();
}

void px_aurven_t::notify_detect(qm::Application origin, qm::Virus const& virus, std::string const& sha1,
                                std::string const& path, std::uint32_t size, std::string const& source_url)
{
    // A detection is dropped without a word when the service is unavailable, as nobody waits for
    // an answer to it.
    if (!is_available())
        return;
    au::Detect detect;
    detect.set_origin(origin);
    detect.set_path(path);
    detect.set_sha1(px_sha1_to_hex(sha1));
    detect.set_size(size);
    if (!source_url.empty())
        detect.set_source_url(source_url);
    *detect.mutable_virus() = virus;
    if (link_) {
        link_->notify_detect(detect);
        return;
    }
    queued_detections_.push_back(std::move(detect));
    connect();
}

void px_aurven_t::connect()
{
    // One lookup at a time: what is queued while it is out is sent when it comes back.
    if (connecting_)
        return;
    connecting_ = true;
    log_debug("Cloud: Connect to Aurven...");
    registry_.morvad_tie->async_get_aurven(
        [this](boost::system::error_code const& ec, boost::filesystem::path const& path) {
            on_socket_path(ec, path);
        });
}

void px_aurven_t::on_socket_path(boost::system::error_code const& ec, boost::filesystem::path const& path)
{
    connecting_ = false;
    if (ec) {
        log_debug("Cloud: Cannot get Aurven: " + ec.message());
        fail_lookup(nb_error_code_to_proto_error(ec));
        return;
    }

    log_debug("Cloud: Aurven connected");
    // Cleared before the attempt; if creating the link throws, fail_lookup sets it again.
    standing_error_ = 0;
    std::shared_ptr<px_aurven_tie_t> link;
    try {
        link = px_aurven_tie_t::create(registry_.io, path);
    } catch (std::exception const& e) {
        // An optional service that cannot be reached must not end the
        // daemon: count it as a failed lookup and try again later.
        if (nb_log_threshold <= NB_LOG_WARNING) {
            std::ostringstream s;
            s << "Cloud: Cannot connect to Aurven at " << nb_log_quoted(path) << ": " << nb_exception_text(e);
            nb_log(NB_LOG_WARNING, s.str());
        }
        fail_lookup(nb_exception_to_proto_error(e));
        return;
    }
    // The new link is made first, so the old one is closed only once there is something to replace
    // it.
    close_link();
    link_ = std::move(link);
    link_->set_delegate(this);

    // link_ is tested on each round because a lost connection empties it through close_link. What
    // is left then stays queued for the next connection.
    while (!queued_checks_.empty() && link_) {
        au::File file = std::move(queued_checks_.front());
        queued_checks_.pop_front();
        link_->check_file(std::move(file));
    }
    while (!queued_detections_.empty() && link_) {
        au::Detect const detect = std::move(queued_detections_.front());
        queued_detections_.pop_front();
        link_->notify_detect(detect);
    }
}

void px_aurven_t::fail_lookup(qm::ErrorCode code)
{
    // Unavailable before the listeners hear the answers, so that a question
    // asked from inside a slot is answered unknown too rather than starting
    // another lookup.
    std::deque<au::File> checks;
    checks.swap(queued_checks_);
    // Queued detections are discarded, while each queued check still gets its answer below.
    queued_detections_.clear();
    schedule_reconnect(code);
    for (au::File const& file : checks)
        unknown_signal(px_sha1_from_hex(file.sha1()));
}

void px_aurven_t::schedule_reconnect(qm::ErrorCode code)
{
    // Closes the link first, then marks the client unavailable, so on_timer finds no link and
    // connects again.
    close_link();
    standing_error_ = static_cast<std::int32_t>(code);
    // Setting a new expiry cancels a wait that is still out, so however many failures come in a
    // row, one retry is pending.
    reconnect_timer_.expires_after(reconnect_delay);
    reconnect_timer_.async_wait([this](boost::system::error_code const& ec) { on_timer(ec); });
}

void px_aurven_t::on_timer(boost::system::error_code const& ec)
{
    // This wait was cancelled, for instance by a later schedule_reconnect, whose own wait will do
    // the retry.
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        NB_LOG(NB_LOG_WARNING, "Cloud: Timer: " + ec.message());
    // Does nothing while the cloud is switched off, so the standing error then stays; on_config
    // deals with it. Otherwise the error is cleared before connecting, so questions asked during
    // the lookup are queued instead of being answered unknown.
    if (!link_ && registry_.config.use_cloud()) {
        standing_error_ = 0;
        connect();
    }
}

void px_aurven_t::close_link()
{
    if (!link_)
        return;
    // link_ is emptied before close() runs, so a call that comes back here meanwhile finds nothing
    // to close. The local pointer keeps the link alive until close() has returned.
    std::shared_ptr<px_aurven_tie_t> link = std::move(link_);
    link_.reset();
    link->close();
}

void px_aurven_t::on_config(px_config_t const& config)
{
    if (!config.use_cloud()) {
        close_link();
        // Switching the cloud off also forgets the last failure, so switching it on again does not
        // have to wait for the timer.
        standing_error_ = 0;
        return;
    }
    // A failure that came while the cloud was off (a lookup still out when it
    // was turned off) outlives its retry when the timer fired while off:
    // nothing else would ever clear it.
    if (standing_error_ != 0 && !link_ && !connecting_
        && reconnect_timer_.expiry() <= boost::asio::steady_timer::clock_type::now())
        standing_error_ = 0;
}

void px_aurven_t::on_clean(std::string const& sha1_hex)
{
    // Listeners get the raw bytes they passed to check_file, so they can compare the two directly;
    // the other answers below do the same.
    clean_signal(px_sha1_from_hex(sha1_hex));
}

void px_aurven_t::on_unknown(std::string const& sha1_hex)
{
    unknown_signal(px_sha1_from_hex(sha1_hex));
}

void px_aurven_t::on_virus(std::string const& sha1_hex, qm::Virus const& virus)
{
    virus_signal(px_sha1_from_hex(sha1_hex), virus);
}

void px_aurven_t::on_error(std::string const& sha1_hex)
{
    error_signal(px_sha1_from_hex(sha1_hex));
}

void px_aurven_t::on_disconnected(std::exception_ptr const& error)
{
    log_debug("Cloud: Aurven disconnected: " + nb_exception_ptr_text(error));
    // Goes to schedule_reconnect rather than fail_lookup, so the queues are left as they are.
    schedule_reconnect(nb_exception_ptr_to_proto_error(error));
}
