/*
 * Turns messages from the configuration daemon into calls on the inventory, the socket factories
 * and the waiting callbacks. Input goes from on_message through dispatch to one handler per tag; a
 * handler reports a bad message by throwing, and on_message turns that into the one error that
 * leaves the event loop. Lookups send a request only when nobody waits for the same thing yet,
 * then queue the callback until the answer comes. Requests to create sockets are held back until
 * the first configuration has been applied, then replayed in order.
 */
#include "core/px_morvad_tie.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "kp_appinfo.pb.h"
#include "trelk_appinfo.pb.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

namespace {

// The result of a socket-path answer: its error (even when a path came with
// it) and an empty path, or success and the path.
void socket_result(In const& message, boost::system::error_code& ec, boost::filesystem::path& path)
{
    if (message.has_error()) {
        // The message carries a bare number; it becomes an error code again so that callbacks can
        // compare it with the daemon's other errors.
        ec = qm::make_error_code(static_cast<qm::ErrorCode>(message.error().code()));
        path.clear();
    } else {
        ec = boost::system::error_code();
        path = message.socket_path();
    }
}

// What is thrown is a plain error_code, not a std::exception: dispatch must catch it and add the
// message tag, since the handler in on_message would not take it.
void bad_message(qm::ErrorCode code)
{
    throw qm::make_error_code(code);
}

// Sets the client socket of a socket answer to what `create` makes; a
// failure is logged and answered as the error instead.
template <class Create>
void set_client_socket(Out& out, Create create)
{
    // A failed creation stays within this one answer; without the catch the exception would reach
    // on_message and end the whole link.
    try {
        out.set_client_socket(create().string());
    } catch (std::exception const& e) {
        if (nb_log_threshold <= NB_LOG_WARNING) {
            nb_log(NB_LOG_WARNING, nb_exception_text(e));
            nb_log(NB_LOG_WARNING, "Cannot create client socket");
        }
        out.clear_client_socket();
        nb_set_error_from_exception(*out.mutable_error(), e);
    }
}

// Removes and returns the callbacks waiting for `key`, in the order they came.
template <class Waiters>
std::vector<typename Waiters::mapped_type> take_waiters(Waiters& waiters, typename Waiters::key_type const& key)
{
    // A multimap keeps equal keys in the order of insertion, so the callbacks come out first come,
    // first served. They are moved out before the erase, and the caller runs them when the map no
    // longer holds them.
    std::vector<typename Waiters::mapped_type> callbacks;
    auto const range = waiters.equal_range(key);
    for (auto i = range.first; i != range.second; ++i)
        callbacks.push_back(std::move(i->second));
    waiters.erase(range.first, range.second);
    return callbacks;
}

} // namespace

std::shared_ptr<px_morvad_tie_t> px_morvad_tie_t::create(px_inventory_t& inventory, int fd,
                                                         socket_factories_t factories)
{
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<px_morvad_tie_t> tie(new px_morvad_tie_t(inventory, std::move(factories)));
    auto socket = std::make_shared<stream_type>(inventory.io);
    boost::system::error_code ec;
    socket->assign(boost::asio::local::stream_protocol(), fd, ec);
    if (ec)
        throw boost::system::system_error(ec, "assign");
    tie->socket = std::move(socket);
    // Reading starts only once a shared_ptr owns the tie, because shared_link uses
    // shared_from_this, which needs such an owner.
    tie->async_read_message();
    return tie;
}

px_morvad_tie_t::px_morvad_tie_t(px_inventory_t& inventory, socket_factories_t factories)
    : nb_ipc_link_t(nb_ipc_max_message_size), inventory_(inventory), factories_(std::move(factories))
{
}

px_morvad_tie_t::~px_morvad_tie_t() = default;

std::shared_ptr<nb_ipc_link_t> px_morvad_tie_t::shared_link()
{
    return shared_from_this();
}

void px_morvad_tie_t::send(Out const& message)
{
    async_send_message(message);
}

void px_morvad_tie_t::get_config_request()
{
    Out out;
    out.set_tag(Out::GET_CONFIG_REQUEST);
    send(out);
}

void px_morvad_tie_t::my_stat_notification(qm::PellaxAppStat const& stat)
{
    Out out;
    out.set_tag(Out::MY_STAT_NOTIFICATION);
    *out.mutable_stat() = stat;
    send(out);
}

void px_morvad_tie_t::async_get_kp(socket_callback_t callback)
{
    // An empty queue means that no request is under way. If three callers ask before the answer
    // comes, the first sends the request, the other two only queue, and one answer serves all
    // three.
    if (kp_waiters_.empty()) {
        Out out;
        out.set_tag(Out::GET_KP_REQUEST);
        send(out);
    }
    kp_waiters_.push_back(std::move(callback));
}

void px_morvad_tie_t::async_get_aurven(socket_callback_t callback)
{
    if (aurven_waiters_.empty()) {
        Out out;
        out.set_tag(Out::GET_AURVEN_REQUEST);
        send(out);
    }
    aurven_waiters_.push_back(std::move(callback));
}

void px_morvad_tie_t::async_get_trelk(qm::TrelkChannel channel, socket_callback_t callback)
{
    // Requests are shared per channel: a waiter on one channel does not hold back the request for
    // another.
    if (trelk_waiters_.count(channel) == 0) {
        Out out;
        out.set_tag(Out::GET_TRELK_REQUEST);
        out.set_trelk_channel(channel);
        send(out);
    }
    trelk_waiters_.emplace(channel, std::move(callback));
}

void px_morvad_tie_t::async_check_token(std::string const& token, token_callback_t callback)
{
    // The token itself is the key, and the answer must repeat it so that on_check_token_response
    // can find these waiters.
    if (token_waiters_.count(token) == 0) {
        Out out;
        out.set_tag(Out::CHECK_TOKEN_REQUEST);
        out.set_token(token);
        send(out);
    }
    token_waiters_.emplace(token, std::move(callback));
}

// Every std::exception from parsing or handling is logged here and replaced by one error code,
// which is thrown on as a bare enum value.
void px_morvad_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    try {
        In message;
        // A complete parse: required fields missing (a tag outside its enum
        // included) fail it too, and the library logs which ones.
        if (!nb_parse_ipc_body(input, message))
            throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT));
        dispatch(message);
    } catch (std::exception const& e) {
        NB_LOG(NB_LOG_ERROR, std::string("Monitor: ") + nb_exception_text(e));
        throw qm::EC_MONITOR_IPC_ERROR;
    }
}

void px_morvad_tie_t::on_error(boost::system::error_code const& ec)
{
    // End of file is how an orderly close by the peer shows up, so it is logged as a disconnect;
    // other errors keep their own text.
    boost::system::error_code const reason =
        ec == boost::asio::error::eof ? qm::make_error_code(qm::EC_LINK_DISCONNECTED) : ec;
    NB_LOG(NB_LOG_ERROR, "Monitor: " + reason.message());
    throw qm::EC_MONITOR_IPC_ERROR;
}

// Also called by on_get_config_response to replay queued requests, so it can be entered from
// within itself.
void px_morvad_tie_t::dispatch(In& message)
{
    try {
        switch (message.tag()) {
        case In::GET_CONFIG_RESPONSE:
            on_get_config_response(message);
            break;
        case In::CREATE_SOCKET_REQUEST:
            on_create_socket_request(message);
            break;
        case In::GET_KP_RESPONSE:
            on_get_kp_response(message);
            break;
        case In::APPINFO_NOTIFICATION:
            on_appinfo_notification(message);
            break;
        case In::CHECK_TOKEN_RESPONSE:
            on_check_token_response(message);
            break;
        case In::GET_TRELK_RESPONSE:
            on_get_trelk_response(message);
            break;
        case In::CREATE_LORVIK_SOCKET_REQUEST:
            on_create_lorvik_socket_request(message);
            break;
        case In::GET_AURVEN_RESPONSE:
            on_get_aurven_response(message);
            break;
        default:
            bad_message(qm::EC_UNEXPECTED_MESSAGE);
        }
    } catch (boost::system::error_code const& ec) {
        // Wraps the bare code in a system_error that names the tag, so the log tells which kind of
        // message failed.
        throw boost::system::system_error(ec, nb_enum_text<In::MessageTag>(message.tag()));
    }
}

// Both fields are checked before anything is applied, so an incomplete answer changes no
// configuration.
void px_morvad_tie_t::on_get_config_response(In& message)
{
    if (!message.has_config() || !message.has_config_revision())
        bad_message(qm::EC_INVALID_ARGUMENT);
    // release_config hands over ownership of the submessage, which spares a copy; the message no
    // longer has a config afterwards.
    std::unique_ptr<qm::PellaxConfig> config(message.release_config());
    inventory_.set_config(std::move(config));

    Out info;
    info.set_tag(Out::MY_INFO_NOTIFICATION);
    info.set_config_revision(message.config_revision());
    // Marks the info submessage as present though it stays empty.
    info.mutable_info();
    send(info);

    // Later configurations, such as those asked for on SIGHUP, are applied and reported above but
    // have no queue to replay.
    if (configured_)
        return;
    // Must be set before the replay: otherwise the handlers would put each request back in the
    // queue and the loop would not end.
    configured_ = true;
    while (!queued_requests_.empty()) {
        // The entry is removed only after its handler returns, because the handler works on a
        // reference to it. If it fails, the inner dispatch has already named the request's own
        // tag, and the outer one lets that system_error pass unchanged.
        dispatch(*queued_requests_.front());
        queued_requests_.pop_front();
    }
}

void px_morvad_tie_t::on_create_socket_request(In const& message)
{
    // Tested before queueing, so a request without a uid fails on arrival and not later during the
    // replay.
    if (!message.has_uid())
        bad_message(qm::EC_INVALID_ARGUMENT);
    if (!configured_) {
        // A copy is kept because the message is a local of on_message and is gone when that
        // returns.
        queued_requests_.push_back(std::make_unique<In>(message));
        return;
    }
    Out out;
    out.set_tag(Out::CREATE_SOCKET_RESPONSE);
    out.set_uid(message.uid());
    set_client_socket(out, [&] { return factories_.client(message.uid()); });
    send(out);
}

void px_morvad_tie_t::on_create_lorvik_socket_request(In const& message)
{
    // Waits in the same queue as the client socket requests, so the replay keeps the order of
    // arrival across both kinds.
    if (!configured_) {
        queued_requests_.push_back(std::make_unique<In>(message));
        return;
    }
    Out out;
    out.set_tag(Out::CREATE_LORVIK_SOCKET_RESPONSE);
    set_client_socket(out, [&] { return factories_.lorvik(); });
    send(out);
}

// Shared by the two lookups that have no key; one answer empties the whole queue.
void px_morvad_tie_t::answer_waiters(std::deque<socket_callback_t>& waiters, In const& message)
{
    if (!message.has_socket_path() && !message.has_error())
        bad_message(qm::EC_INVALID_ARGUMENT);
    boost::system::error_code ec;
    boost::filesystem::path path;
    socket_result(message, ec, path);
    // A callback that asks again from in here finds the queue not empty, so
    // it sends nothing and gets this same answer before the loop ends.
    while (!waiters.empty()) {
        // Popped only after the call, which keeps the queue non-empty while the callback runs. A
        // push_back to a deque leaves references to its elements valid, so the running callback
        // stays in place if it asks again.
        waiters.front()(ec, path);
        waiters.pop_front();
    }
}

void px_morvad_tie_t::on_get_kp_response(In const& message)
{
    answer_waiters(kp_waiters_, message);
}

void px_morvad_tie_t::on_get_aurven_response(In const& message)
{
    answer_waiters(aurven_waiters_, message);
}

void px_morvad_tie_t::on_get_trelk_response(In const& message)
{
    if (!message.has_trelk_channel() || (!message.has_socket_path() && !message.has_error()))
        bad_message(qm::EC_PROTOCOL_VIOLATION);
    boost::system::error_code ec;
    boost::filesystem::path path;
    socket_result(message, ec, path);

    // The waiters have left the map before the first callback runs, so one that asks again for
    // this channel sends a new request and waits for a new answer, unlike in answer_waiters.
    for (auto& callback : take_waiters(trelk_waiters_, message.trelk_channel()))
        callback(ec, path);
}

void px_morvad_tie_t::on_check_token_response(In const& message)
{
    if (!message.has_token() || (!message.has_token_passport() && !message.has_error()))
        bad_message(qm::EC_PROTOCOL_VIOLATION);

    auto callbacks = take_waiters(token_waiters_, message.token());
    // An answer for a token nobody waits for is dropped without an error.
    if (callbacks.empty())
        return;

    // An answer that reports an error is a failed check, even when it also
    // names an owner: a token the configuration daemon could not confirm
    // must not act as root.
    boost::optional<qm::Application> app;
    if (message.has_error()) {
        if (message.has_token_passport())
            NB_LOG(NB_LOG_WARNING,
                   "Monitor: CHECK_TOKEN_RESPONSE carries a token passport and an error ("
                       + nb_error_text(message.error()) + "); the token is refused");
    } else {
        app = message.token_passport().app();
    }
    // Each waiter for the token gets the same result; app is still empty here if the answer
    // carried an error.
    for (auto& callback : callbacks)
        callback(app);
}

// Entries of other applications, or without the expected extension, are skipped. Both branches
// feed the same fingerprint, so if one message carries two different ones, the later entry stays.
void px_morvad_tie_t::on_appinfo_notification(In const& message)
{
    for (qm::AppInfo const& entry : message.appinfo()) {
        if (entry.app() == qm::APP_KELPRA && entry.HasExtension(qm::kp_info)) {
            qm::KPAppInfo const& kp = entry.GetExtension(qm::kp_info);
            if (kp.has_core_fingerprint())
                inventory_.set_core_fingerprint(kp.core_fingerprint());
        } else if (entry.app() == qm::APP_TRELK && entry.HasExtension(qm::trelk_info)) {
            qm::TrelkAppInfo const& trelk = entry.GetExtension(qm::trelk_info);
            if (trelk.has_kp_adaptor_info() && trelk.kp_adaptor_info().has_core_fingerprint())
                inventory_.set_core_fingerprint(trelk.kp_adaptor_info().core_fingerprint());
        }
    }
}
