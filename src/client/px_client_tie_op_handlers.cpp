// The client link's side of operation handlers: a root client registers for
// operations below its path prefixes, receives one HANDLE_*_REQUEST per
// operation handed to it and answers each with the request's serial.
#include "client/px_client_tie.h"

#include <algorithm>

#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "threats/px_op_handler_registry.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

// A required field of a handler's message is missing.
void require(bool present)
{
    // Throws the bare code, since dispatch adds the tag on the way out.
    if (!present)
        throw qm::make_error_code(qm::EC_PROTOCOL_VIOLATION);
}

// Presence comes as its own argument because protobuf returns a default Error for an unset field,
// which alone does not tell "no error" from an error.
std::string error_text(qm::Error const& error, bool present)
{
    return present ? nb_error_text(error) : std::string("OK");
}

// Copies the strings, so the result does not depend on the message's lifetime.
std::vector<std::string> paths_of(google::protobuf::RepeatedPtrField<std::string> const& paths)
{
    return std::vector<std::string>(paths.begin(), paths.end());
}

// Starts each HANDLE_*_REQUEST. The client must send the serial back, as the on_*_response calls
// are given it to find the pending request.
S request_of(S::ServerMessageTag tag, std::uint32_t serial)
{
    S message;
    message.set_tag(tag);
    message.set_serial(serial);
    return message;
}

} // namespace

// Missing handlers throw, while an empty path or a uid other than root is reported in the response
// and registers nothing. The path is checked first, so a non-root client that sends an empty path
// gets EC_INVALID_ARGUMENT, not EC_PERMISSION_DENIED.
void px_client_tie_t::register_handlers_request(M& m)
{
    require(m.has_handlers());
    debug("<-- REGISTER_HANDLERS_REQUEST");
    S response;
    response.set_tag(S::REGISTER_HANDLERS_RESPONSE);
    // One empty prefix refuses the whole request: "/srv" and "" together register neither. A
    // request with no prefix at all passes, as any_of is false on an empty range.
    bool const empty_path = std::any_of(m.hpath().begin(), m.hpath().end(),
                                        [](std::string const& p) { return p.empty(); });
    if (empty_path) {
        nb_set_error_from_code(*response.mutable_error(), qm::make_error_code(qm::EC_INVALID_ARGUMENT));
    } else if (uid_ != 0) {
        nb_set_error_from_code(*response.mutable_error(), qm::make_error_code(qm::EC_PERMISSION_DENIED));
    } else if (op_handler_) {
        // A repeated request changes the existing registration, so a link holds at most one
        // handler.
        registry_.op_handlers->update_handlers(op_handler_, m.handlers(), paths_of(m.hpath()));
    } else {
        // The link registers itself as the receiver of requests; op_handler_ keeps the
        // registration until unregister_op_handler.
        op_handler_ = registry_.op_handlers->register_handlers(*this, m.handlers(), paths_of(m.hpath()));
    }
    answer(response, ": " + error_text(response.error(), response.has_error()));
}

// Gate for the response handlers: a client that never registered gets EC_UNEXPECTED_MESSAGE, and a
// null op_handler_ is not dereferenced.
px_op_handler_t& px_client_tie_t::op_handler() const
{
    if (!op_handler_)
        throw qm::make_error_code(qm::EC_UNEXPECTED_MESSAGE);
    return *op_handler_;
}

// May be called repeatedly, or with nothing registered; only the call that finds a handler reaches
// the registry.
void px_client_tie_t::unregister_op_handler()
{
    if (!op_handler_)
        return;
    // op_handler_ is emptied before the registry is called, so a call back into this link
    // meanwhile finds no handler. The local pointer keeps the object alive until unregister
    // returns.
    std::shared_ptr<px_op_handler_t> handler;
    handler.swap(op_handler_);
    registry_.op_handlers->unregister(handler, qm::make_error_code(qm::EC_LINK_DISCONNECTED));
}

// ---- Responses: a failure of the handler (no such request pending) closes
// the link.

void px_client_tie_t::handle_cure_response(M& m)
{
    // The cure response is the one that must bring a scan report; the call below receives no
    // separate error.
    require(m.has_serial() && m.has_scan_report());
    px_op_handler_t& handler = op_handler();
    debug("<-- HANDLE_CURE_RESPONSE");
    if (auto ec = handler.on_cure_response(m.serial(), m.scan_report()))
        throw ec;
}

void px_client_tie_t::handle_quarantine_response(M& m)
{
    // An absent entry counts as complete, so a failed quarantine can be reported by an error
    // alone. An entry that is present needs its chunk id, its directory and a restore path that is
    // not empty.
    bool const entry_complete = !m.has_qentry() || (m.qentry().has_chunk_id() && m.qentry().has_quarantine_dir()
                                                    && !m.qentry().restore_path().empty());
    // With neither entry nor error the outcome would be unknown, so that is a protocol violation;
    // both together are accepted.
    require(m.has_serial() && entry_complete && (m.has_qentry() || m.has_error()));
    px_op_handler_t& handler = op_handler();
    debug("<-- HANDLE_QUARANTINE_RESPONSE: " + error_text(m.error(), m.has_error()));
    // An unset qentry or error arrives here as protobuf's default instance, not as null.
    if (auto ec = handler.on_quarantine_response(m.serial(), m.qentry(), m.error()))
        throw ec;
}

void px_client_tie_t::handle_delete_response(M& m)
{
    // The serial alone is enough: a response without an error is logged as "OK".
    require(m.has_serial());
    px_op_handler_t& handler = op_handler();
    debug("<-- HANDLE_DELETE_RESPONSE: " + error_text(m.error(), m.has_error()));
    if (auto ec = handler.on_delete_response(m.serial(), m.error()))
        throw ec;
}

void px_client_tie_t::handle_restore_qentry_response(M& m)
{
    require(m.has_serial());
    px_op_handler_t& handler = op_handler();
    debug("<-- HANDLE_RESTORE_QENTRY_RESPONSE: " + error_text(m.error(), m.has_error()));
    if (auto ec = handler.on_restore_qentry_response(m.serial(), m.error()))
        throw ec;
}

void px_client_tie_t::handle_discovery_response(M& m)
{
    require(m.has_serial());
    px_op_handler_t& handler = op_handler();
    debug("<-- HANDLE_DISCOVERY_RESPONSE: " + error_text(m.error(), m.has_error()));
    // The list of paths may be empty, with or without an error.
    if (auto ec = handler.on_discovery_response(m.serial(), paths_of(m.qpath()), m.error()))
        throw ec;
}

void px_client_tie_t::handle_update_qentry_response(M& m)
{
    require(m.has_serial());
    px_op_handler_t& handler = op_handler();
    debug("<-- HANDLE_UPDATE_QENTRY_RESPONSE: " + error_text(m.error(), m.has_error()));
    if (auto ec = handler.on_update_qentry_response(m.serial(), m.error()))
        throw ec;
}

// ---- Requests to the client

void px_client_tie_t::handle_cure_request(std::uint32_t serial, std::string const& path)
{
    S message = request_of(S::HANDLE_CURE_REQUEST, serial);
    message.set_path(path);
    answer(message);
}

void px_client_tie_t::handle_quarantine_request(std::uint32_t serial, qm::QEntry qentry)
{
    // The entry is taken by value, so Swap can empty it without touching the caller's object and
    // without a second copy.
    S message = request_of(S::HANDLE_QUARANTINE_REQUEST, serial);
    message.mutable_qentry()->Swap(&qentry);
    answer(message);
}

void px_client_tie_t::handle_delete_request(std::uint32_t serial, std::string const& path, qm::FileStat stat)
{
    S message = request_of(S::HANDLE_DELETE_REQUEST, serial);
    message.set_path(path);
    message.mutable_stat()->Swap(&stat);
    answer(message);
}

void px_client_tie_t::handle_restore_qentry_request(std::uint32_t serial, qm::QEntry qentry,
                                                    std::string const& restore_path, qm::FileStat dir_stat)
{
    // The restore path is sent beside the entry as its own field, together with the stat of the
    // directory.
    S message = request_of(S::HANDLE_RESTORE_QENTRY_REQUEST, serial);
    message.mutable_qentry()->Swap(&qentry);
    message.set_restore_path(restore_path);
    message.mutable_restore_dir_stat()->Swap(&dir_stat);
    answer(message);
}

void px_client_tie_t::handle_discovery_request(std::uint32_t serial, std::vector<std::string> const& site,
                                               std::vector<std::string> const& qpath)
{
    // The two lists stay in separate fields and keep their order; an empty list leaves its field
    // empty.
    S message = request_of(S::HANDLE_DISCOVERY_REQUEST, serial);
    for (auto const& p : site)
        message.add_site(p);
    for (auto const& p : qpath)
        message.add_qpath(p);
    answer(message);
}

void px_client_tie_t::handle_update_qentry_request(std::uint32_t serial, qm::QEntry qentry)
{
    S message = request_of(S::HANDLE_UPDATE_QENTRY_REQUEST, serial);
    message.mutable_qentry()->Swap(&qentry);
    answer(message);
}
