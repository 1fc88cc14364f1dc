/*
 * Carries SHA-1 questions and clean reports over one local socket and hands clean answers on
 * through clean_signal. Work that arrives without a link is queued and starts a channel request;
 * on_channel_path turns the granted path into a link and drains both queues into it. A refused
 * request or a failed connect drops the queues and waits for the retry timer, while a lost link
 * goes straight to a new request. requesting_ stays set from a request until its success or the
 * end of that wait, so no second request starts meanwhile.
 */
#include "flow/px_trelk.h"

#include <chrono>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_local_socket.h"
#include "framework/nb_log.h"
#include "trelk_channel.pb.h"

namespace {

constexpr int retry_delay_ms = 2000;

void log_debug(std::string const& text)
{
    NB_LOG(NB_LOG_DEBUG, text);
}

void log_warning(std::string const& text)
{
    NB_LOG(NB_LOG_WARNING, text);
}

} // namespace

// --- The link ---------------------------------------------------------------

std::shared_ptr<px_trelk_file_t> px_trelk_file_t::create(px_inventory_t& inventory,
                                                          boost::filesystem::path const& socket_path)
{
    auto socket = nb_connect_local_socket(inventory.io, socket_path);
    auto link = std::make_shared<px_trelk_file_t>(inventory);
    link->socket = std::move(socket);
    // Reading starts here and not in the constructor, because shared_link uses shared_from_this,
    // which needs the shared_ptr made above.
    link->async_read_message();
    return link;
}

px_trelk_file_t::px_trelk_file_t(px_inventory_t& inventory)
    : nb_ipc_link_t(nb_ipc_max_message_size)
    , io_(inventory.io)
    , fingerprint_(inventory.core_fingerprint)
{
    // The fingerprint was copied at construction and this slot keeps the copy current. The scoped
    // connection ends with the link, so the captured this is not called afterwards.
    fingerprint_connection_ = inventory.fingerprint_signal.connect(
        [this](std::string const& fingerprint) { fingerprint_ = fingerprint; });
}

px_trelk_file_t::~px_trelk_file_t() = default;

std::shared_ptr<nb_ipc_link_t> px_trelk_file_t::shared_link()
{
    return shared_from_this();
}

void px_trelk_file_t::ask(std::string const& sha1)
{
    tk::channel::file::Ask& asks = *pending_post_.mutable_ask();
    asks.add_sha1(sha1);
    // Only the first SHA-1 of a batch posts a flush. Three asks made before the flush runs leave
    // one posted handler and one Ask holding three hashes.
    if (asks.sha1_size() != 1)
        return;
    // The captured pointer keeps the link alive until the handler runs, even if the client lets go
    // of it first.
    auto self = shared_from_this();
    boost::asio::post(io_, [self] { self->flush_asks(); });
}

void px_trelk_file_t::flush_asks()
{
    if (!is_open())
        return;
    async_send_message(pending_post_);
    // Emptying the list brings the next ask back to a count of 1, which is what posts the next
    // flush.
    pending_post_.mutable_ask()->clear_sha1();
}

void px_trelk_file_t::report_clean(std::string const& sha1, std::string const& fingerprint)
{
    if (!report_clean_)
        return;
    tk::channel::file::Post post;
    post.mutable_clean()->set_sha1(sha1);
    post.mutable_clean()->set_fingerprint(fingerprint);
    async_send_message(post);
}

void px_trelk_file_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    // A refused post counts as a lost link: the delegate is told and drops it. Exceptions thrown
    // by the delegate's on_clean, and so by slots of clean_signal, take the same way. Without a
    // delegate the exception goes on to the caller.
    try {
        handle_message(input);
    } catch (std::exception const&) {
        if (!delegate_)
            throw;
        delegate_->on_disconnected(std::current_exception());
    }
}

void px_trelk_file_t::handle_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    tk::channel::file::Post post;
    if (!nb_parse_ipc_body(input, post))
        throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT), "Trelk.File");
    switch (post.kind_case()) {
    case tk::channel::file::Post::kAnswer:
        on_answer(post.answer());
        break;
    case tk::channel::file::Post::kExtensions:
        on_extensions(post.extensions());
        break;
    // Kinds that only this side sends, and a post with no kind set, end here too; the number of
    // the kind goes into the error text.
    default:
        throw boost::system::system_error(qm::make_error_code(qm::EC_UNEXPECTED_MESSAGE),
                                          "Trelk.File " + std::to_string(static_cast<int>(post.kind_case())));
    }
}

void px_trelk_file_t::on_answer(tk::channel::file::Answer const& answer)
{
    log_debug("Trelk.File --> Answers n=" + std::to_string(answer.pair_size()));
    if (!delegate_)
        return;
    for (auto const& pair : answer.pair()) {
        if (pair.verdict_case() != tk::channel::file::Answer::Pair::kClean) {
            log_warning("TODO: Implement other then clean answer processing");
            continue;
        }
        // Without a fingerprint of our own a clean answer is taken as it is. Otherwise one of the
        // listed fingerprints must equal ours: with ours "A" and a list of "B", "A" the loop stops
        // after i = 1, and an empty list does not suit.
        bool suitable = fingerprint_.empty();
        for (int i = 0; !suitable && i < pair.clean().fingerprint_size(); ++i)
            suitable = pair.clean().fingerprint(i) == fingerprint_;
        if (!suitable) {
            log_warning("TODO: Implement non-sutable clean answer processing");
            continue;
        }
        delegate_->on_clean(pair.sha1());
    }
}

void px_trelk_file_t::on_extensions(tk::channel::file::Extensions const& extensions)
{
    // The names serve the log line alone, so the walk over the fields is skipped at higher
    // thresholds. Reflection picks up each singular bool that is set, so a flag added to the
    // message is logged without a change here.
    if (nb_log_threshold <= NB_LOG_DEBUG) {
        google::protobuf::Descriptor const* descriptor = extensions.GetDescriptor();
        google::protobuf::Reflection const* reflection = extensions.GetReflection();
        std::string names;
        for (int i = 0; i < descriptor->field_count(); ++i) {
            google::protobuf::FieldDescriptor const* field = descriptor->field(i);
            if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_BOOL || field->is_repeated())
                continue;
            if (!reflection->GetBool(extensions, field))
                continue;
            if (!names.empty())
                names += ' ';
            names += boost::algorithm::to_upper_copy(field->name());
        }
        nb_log(NB_LOG_DEBUG, "Trelk.File --> Extensions (" + names + ")");
    }
    // Each Extensions post replaces the previous setting, so a later one can also switch the
    // reports off again.
    report_clean_ = extensions.report_clean();
}

void px_trelk_file_t::on_error(boost::system::error_code const& error)
{
    boost::system::error_code ec = error;
    // An orderly end of the stream is reported as a disconnected link; other errors keep their
    // code.
    if (ec == boost::asio::error::eof)
        ec = qm::make_error_code(qm::EC_LINK_DISCONNECTED);
    boost::system::system_error failure(ec, "Trelk.File");
    if (!delegate_)
        throw failure;
    delegate_->on_disconnected(std::make_exception_ptr(failure));
}

// --- The client -------------------------------------------------------------

px_trelk_t::px_trelk_t(px_inventory_t& inventory)
    : registry_(inventory)
    , retry_timer_(inventory.io)
{
}

px_trelk_t::~px_trelk_t()
{
    try {
        close_link();
    } catch (std::exception const&) {
        // Nothing can be done about a socket that fails to close at shutdown.
    }
}

bool px_trelk_t::lookup_available() const
{
    return registry_.config.use_trelk();
}

void px_trelk_t::ask(std::string const& sha1)
{
    if (!registry_.config.use_trelk())
        return;
    if (link_) {
        link_->ask(sha1);
        return;
    }
    // Queued before connect, so that the drain in on_channel_path finds it. While a request or a
    // wait is under way connect does nothing and the entry just stays in the queue.
    pending_asks_.push_back(sha1);
    connect();
}

void px_trelk_t::report_clean(std::string const& sha1, std::string const& fingerprint)
{
    if (!registry_.config.use_trelk())
        return;
    if (link_) {
        link_->report_clean(sha1, fingerprint);
        return;
    }
    pending_clean_reports_.emplace_back(sha1, fingerprint);
    connect();
}

void px_trelk_t::connect()
{
    if (requesting_)
        return;
    requesting_ = true;
    registry_.morvad_tie->async_get_trelk(
        qm::CHANNEL_FILE, [this](boost::system::error_code const& ec, boost::filesystem::path const& path) {
            on_channel_path(ec, path);
        });
}

void px_trelk_t::on_channel_path(boost::system::error_code const& ec, boost::filesystem::path const& path)
{
    if (ec) {
        log_debug("Mesh FILE: Can not get Trelk: " + ec.message());
        fail_channel();
        return;
    }
    requesting_ = false;
    log_debug("Mesh FILE: Trelk connected");
    close_link();
    std::shared_ptr<px_trelk_file_t> link;
    try {
        link = px_trelk_file_t::create(registry_, path);
    } catch (std::exception const& e) {
        // An optional service that cannot be reached must not end the
        // daemon: handled like a refused channel request.
        std::ostringstream s;
        s << "Mesh FILE: Cannot connect to Trelk at " << nb_log_quoted(path) << ": " << nb_exception_text(e);
        log_warning(s.str());
        // The flag was cleared above, but fail_channel counts on it being set: otherwise an ask
        // during the wait would start a second request beside the timer.
        requesting_ = true;
        fail_channel();
        return;
    }
    link_ = std::move(link);
    // Set before the first send, since a link without a delegate throws its errors instead of
    // reporting them.
    link_->set_delegate(this);
    // link_ is tested on each pass because on_disconnected empties it; a loss reported during a
    // send ends both loops.
    while (!pending_asks_.empty() && link_) {
        // Taken out and popped before the call, as clear_queues may replace the deque while the
        // link is working and a reference into it would dangle.
        std::string const sha1 = std::move(pending_asks_.front());
        pending_asks_.pop_front();
        link_->ask(sha1);
    }
    while (!pending_clean_reports_.empty() && link_) {
        auto const report = std::move(pending_clean_reports_.front());
        pending_clean_reports_.pop_front();
        link_->report_clean(report.first, report.second);
    }
}

void px_trelk_t::fail_channel()
{
    // requesting stays set: what arrives during the wait is queued without a
    // new request.
    clear_queues();
    retry_timer_.expires_after(std::chrono::milliseconds(retry_delay_ms));
    retry_timer_.async_wait([this](boost::system::error_code const& ec) { on_retry_timer(ec); });
}

void px_trelk_t::on_retry_timer(boost::system::error_code const& ec)
{
    if (ec)
        log_debug("Mesh FILE: Timer: " + ec.message());
    // Destroying the timer cancels its wait, and the handler may then run after the client is
    // gone, so no member is touched before this return. Any other timer error still leads to a new
    // request.
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (link_)
        return;
    // Must be cleared first, or connect would return at once and the client would stay without a
    // link.
    requesting_ = false;
    connect();
}

void px_trelk_t::on_clean(std::string const& sha1)
{
    clean_signal(sha1);
}

void px_trelk_t::on_disconnected(std::exception_ptr const& error)
{
    // Without a link there is nothing to give up: a report that comes in while close_link is
    // closing the socket ends here and starts no second request.
    if (!link_)
        return;
    log_debug("Mesh FILE: " + nb_exception_ptr_text(error));
    // The queues fill only while there is no link, so they hold something here only if the loss
    // came in the middle of the drain.
    clear_queues();
    close_link();
    connect();
}

void px_trelk_t::clear_queues()
{
    // Swapping with an empty deque also gives back the storage, which clear need not do.
    std::deque<std::string>().swap(pending_asks_);
    std::deque<std::pair<std::string, std::string>>().swap(pending_clean_reports_);
}

void px_trelk_t::close_link()
{
    if (!link_)
        return;
    // The member is emptied before close, so calls back into the client see no link, and the local
    // pointer keeps the object alive until close returns.
    std::shared_ptr<px_trelk_file_t> link = std::move(link_);
    link_.reset();
    link->close();
}
