/*
 * Turns the storage monitor's frames into calls on two engine connections, and those connections'
 * requests into frames on the same socket. A frame enters at on_message(), is parsed and goes to
 * dispatch(), which picks the connection by tag; a std::exception on that path ends in on_error(),
 * so one bad frame costs the whole link. Requests go out through send(), and the two operation
 * requests return a serial that the monitor's response has to carry back. down_ marks the end:
 * shutdown() sets it once, and sending, resuming and error handling test it first.
 */
#include "quarantine/px_lorvik_tie.h"

#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "core/px_stat_collector.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "quarantine/px_quarantine_engine.h"
#include "threats/px_threats_engine.h"

namespace {

using In = px::LORVIK2PellaxMessage;
using Out = px::Pellax2LORVIKMessage;

// A message of `tag` lacks what the tag needs.
[[noreturn]] void invalid(In::MessageTag tag)
{
    throw boost::system::system_error(qm::make_error_code(qm::EC_INVALID_ARGUMENT), In::MessageTag_Name(tag));
}

// An answer nobody expected.
void expected(bool taken, In::MessageTag tag)
{
    if (!taken)
        throw boost::system::system_error(qm::make_error_code(qm::EC_PROTOCOL_VIOLATION), In::MessageTag_Name(tag));
}

boost::system::error_code error_of(In const& message)
{
    // No error field gives the default error_code, which tests false, so success and failure reach
    // the connections through one parameter.
    if (!message.has_error())
        return {};
    return qm::make_error_code(message.error().code());
}

} // namespace

boost::signals2::signal<void(int)>& px_lorvik_tie_t::link_count = px_lorvik_count_signal;

std::shared_ptr<px_lorvik_tie_t> px_lorvik_tie_t::create(px_inventory_t& registry,
                                                         std::shared_ptr<socket_t> const& socket)
{
    std::shared_ptr<px_lorvik_tie_t> tie(new px_lorvik_tie_t(registry));
    // A separate step after construction, because start() calls shared_from_this(), which works
    // only once a shared_ptr owns the link.
    tie->start(socket);
    return tie;
}

px_lorvik_tie_t::px_lorvik_tie_t(px_inventory_t& registry)
    : nb_ipc_link_t(nb_ipc_max_message_size)
    , registry_(registry)
{
    // A large notification's room is not kept for the next.
    release_read_room = true;
}

px_lorvik_tie_t::~px_lorvik_tie_t()
{
    // The connections go while the link's other members still exist. After shutdown() both
    // pointers are already null and nothing happens here.
    quarantine_.reset();
    threats_.reset();
}

void px_lorvik_tie_t::start(std::shared_ptr<socket_t> const& socket)
{
    this->socket = socket;
    async_read_message();
    // dispatch() uses both connections without a null check, so they must be set before the first
    // frame is handled.
    threats_ = registry_.threats_engine->create_lorvik_connection(
        std::weak_ptr<px_threats_connection_lorvik_t::delegate_t>(shared_from_this()));
    quarantine_ = registry_.quarantine_engine->create_lorvik_connection(
        std::weak_ptr<px_quarantine_connection_lorvik_t::delegate_t>(shared_from_this()));
    // The daemon's end: the link goes before the registry's components.
    stop_connection_ = registry_.connect_stop([this] { shutdown(); });
    // Comes last, so that a link is counted only once it is set up; an exception earlier in
    // start() leaves the count as it was.
    link_count(1);
}

std::shared_ptr<nb_ipc_link_t> px_lorvik_tie_t::shared_link()
{
    // enable_shared_from_this belongs to this class, so the base gets an owning pointer to the
    // link only through this override.
    return shared_from_this();
}

bool px_lorvik_tie_t::tracing() const
{
    // Callers test this before they build a trace text, so no numbers or enum names are formatted
    // when nothing would be logged.
    return nb_log_threshold <= NB_LOG_DEBUG && registry_.config.debug_client_ipc();
}

void px_lorvik_tie_t::trace(std::string const& text) const
{
    nb_log(NB_LOG_DEBUG, "PELLAX_LORVIK_IPC: " + text);
}

// ---- Receiving

void px_lorvik_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    try {
        In message;
        if (!nb_parse_ipc_body(input, message))
            throw boost::system::system_error(qm::make_error_code(qm::EC_BAD_MESSAGE_FORMAT));
        dispatch(message);
    } catch (std::exception const& e) {
        // Failures of the parse, of invalid(), of expected() and of a connection's handler all
        // meet here, each reduced to one protocol error code.
        on_error(qm::make_error_code(nb_exception_to_proto_error(e)));
    }
}

void px_lorvik_tie_t::dispatch(In& message)
{
    // A tag with no case below is passed over without an error.
    In::MessageTag const tag = message.tag();
    switch (tag) {
    case In::MY_THREAT_NOTIFICATION:
        if (!message.has_history_id())
            invalid(tag);
        if (tracing())
            trace("<-- MY_THREAT_NOTIFICATION history_id=" + std::to_string(message.history_id()));
        threats_->my_threat_notification(message.history_id());
        break;
    case In::THREATS_OP_RESPONSE: {
        if (!message.has_serial())
            invalid(tag);
        if (tracing())
            trace("<-- THREATS_OP_RESPONSE serial=" + std::to_string(message.serial()) +
                  (message.has_op() ? ", op=" + nb_enum_text<qm::ThreatOp>(message.op()) : std::string()) +
                  (message.has_error() ? ", error=" + nb_error_text(message.error()) : std::string()));
        // Stays empty when the field is absent, so that a missing op is not mistaken for the
        // enum's default value, which op() would return.
        boost::optional<qm::ThreatOp> op;
        if (message.has_op())
            op = message.op();
        expected(threats_->threat_op_response(error_of(message), message.serial(), op), tag);
        break;
    }
    case In::QUARANTINE_DB_SYNCED:
        // No serial is checked: sync_quarantine_db() sends none, so the connection itself has to
        // know whether a sync is outstanding.
        expected(quarantine_->quarantine_db_synced(), tag);
        break;
    case In::MY_QUARANTINE_NOTIFICATION:
        if (message.qentry_ids_size() == 0)
            invalid(tag);
        if (tracing())
            trace("<-- MY_QUARANTINE_NOTIFICATION");
        // The relay to the subscribers is full: the monitor waits.
        if (!quarantine_->my_quarantine_notification(
                std::vector<px::QEntryId>(std::make_move_iterator(message.mutable_qentry_ids()->begin()),
                                          std::make_move_iterator(message.mutable_qentry_ids()->end())))) {
            // No read is outstanding meanwhile to hold the link.
            paused_self_ = shared_from_this();
            pause_reading();
        }
        break;
    case In::QUARANTINE_OP_RESPONSE: {
        if (!message.has_serial())
            invalid(tag);
        if (tracing())
            trace("<-- QUARANTINE_OP_RESPONSE serial=" + std::to_string(message.serial()) +
                  (message.has_q_op() ? ", q_op=" + nb_enum_text<qm::QEntryAction>(message.q_op()) : std::string()) +
                  (message.has_error() ? ", error=" + nb_error_text(message.error()) : std::string()));
        boost::optional<qm::QEntryAction> action;
        if (message.has_q_op())
            action = message.q_op();
        // The serial comes first here and the error second, the reverse of threat_op_response().
        expected(quarantine_->quarantine_op_response(message.serial(), error_of(message), action), tag);
        break;
    }
    }
}

void px_lorvik_tie_t::read_on()
{
    // Called back from a subscriber's link: the monitor's frames are
    // handed over from the event loop, not from inside it.
    if (down_ || !socket)
        return;
    // The lambda owns the link, so clearing paused_self_ inside it cannot destroy the object it
    // works on. down_ is tested again because the link may have ended between the post and this
    // run.
    boost::asio::post(socket->get_executor(), [self = shared_from_this()] {
        self->paused_self_.reset();
        if (!self->down_)
            self->resume_reading();
    });
}

// ---- Ending

void px_lorvik_tie_t::on_error(boost::system::error_code const& ec)
{
    if (down_)
        return;
    // The connections hear of the error before shutdown() destroys them; afterwards there would be
    // nobody left to fail the waiting requests.
    if (threats_)
        threats_->ipc_error(ec);
    if (quarantine_)
        quarantine_->ipc_error(ec);
    if (down_)
        return;  // the daemon ended meanwhile
    // shutdown() sets down_ right after this, so a second error returns at the top and one link
    // gives +1 and a single -1.
    link_count(-1);
    shutdown();
}

void px_lorvik_tie_t::shutdown()
{
    if (down_)
        return;
    // Set before the teardown, so that a call coming back into send(), read_on() or on_error()
    // meanwhile returns at once.
    down_ = true;
    paused_self_.reset();
    stop_connection_.disconnect();
    quarantine_.reset();
    threats_.reset();
    try {
        close();
    } catch (std::exception const&) {
        // The close's result is of no use: the link is gone either way.
    }
}

// ---- Sending

void px_lorvik_tie_t::send(Out const& message)
{
    // A request on an ended link is dropped without an error; the two operation requests still
    // return a serial.
    if (down_ || !is_open())
        return;
    async_send_message(message);
}

// Carries no serial, and dispatch() has no counterpart of QUARANTINE_DB_SYNCED for it.
void px_lorvik_tie_t::sync_threat_db(std::string const& db_path)
{
    Out message;
    message.set_tag(Out::SYNC_THREAT_DB);
    message.set_dbpath(db_path);
    send(message);
    if (tracing())
        trace("--> SYNC_THREAT_DB dbpath=" + db_path);
}

std::uint32_t px_lorvik_tie_t::threat_op_request(std::int64_t threat_id, qm::ThreatOp op, qm::Application origin,
                                                 std::uint32_t pid)
{
    // Advanced before use, so next_serial_ names the request being built: a first threat request
    // gets 1, a quarantine request after it 2.
    next_serial_ = serial_after(next_serial_);
    Out message;
    message.set_tag(Out::THREAT_OP_REQUEST);
    message.set_serial(next_serial_);
    message.set_threat_id(threat_id);
    message.set_op(op);
    message.set_origin(origin);
    message.set_pid(pid);
    send(message);
    if (tracing())
        trace("--> THREAT_OP_REQUEST serial=" + std::to_string(next_serial_) + ", op=" + nb_enum_text<qm::ThreatOp>(op) +
              ", threat_id=" + std::to_string(threat_id) + ", origin=" + nb_enum_text<qm::Application>(origin));
    return next_serial_;
}

void px_lorvik_tie_t::sync_quarantine_db(std::string const& db_path)
{
    Out message;
    message.set_tag(Out::SYNC_QUARANTINE_DB);
    message.set_dbpath(db_path);
    send(message);
    if (tracing())
        trace("--> SYNC_QUARANTINE_DB");
}

std::uint32_t px_lorvik_tie_t::quarantine_op_request(qm::QEntryAction action, std::int64_t file_id,
                                                     std::string const& restore_path)
{
    next_serial_ = serial_after(next_serial_);
    Out message;
    message.set_tag(Out::QUARANTINE_OP_REQUEST);
    message.set_serial(next_serial_);
    message.set_q_op(action);
    message.set_file_id(file_id);
    // An empty path leaves the field absent rather than present and empty.
    if (!restore_path.empty())
        message.set_restore_path(restore_path);
    send(message);
    if (tracing())
        trace("--> QUARANTINE_OP_REQUEST serial=" + std::to_string(next_serial_) +
              ", q_op=" + nb_enum_text<qm::QEntryAction>(action) + ", file_id=" + std::to_string(file_id));
    return next_serial_;
}
