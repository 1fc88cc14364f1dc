// Scan commands of the client link: START_SCAN_REQUEST starts a scan task,
// INTERRUPT_SCAN_REQUEST ends one. A request with a token waits for the
// configuration daemon's check and then acts as uid 0, or is refused with
// EC_NOT_AUTHORIZED; without a token it acts for the link's uid. An answer
// that comes after the link closed does nothing. The requests waiting for a
// check share the link's place bound for scan commands: one beyond is
// refused at once with EC_LIMIT_REACHED. A start that would give the link
// more unfinished tasks than its bookkeeping allows is refused the same way
// when it would become a task, no task made. A comment longer than
// max_comment_size bytes is refused with EC_INVALID_ARGUMENT.
#include "client/px_client_tie.h"

#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_error.h"
#include "tasks/px_scan.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;

std::string error_text(S const& message)
{
    return message.has_error() ? nb_error_text(message.error()) : std::string("OK");
}

void require(bool present, char const* request)
{
    if (!present)
        throw boost::system::system_error(qm::make_error_code(qm::EC_INVALID_ARGUMENT), request);
}

} // namespace

void px_client_tie_t::start_scan(M& message)
{
    require(message.has_serial() && message.has_scan_request(), "START_SCAN_REQUEST");
    std::uint32_t const serial = message.serial();
    debug("<-- START_SCAN_REQUEST serial=" + std::to_string(serial) + " " + (message.has_token() ? " +token" : ""));
    // Every record of the task repeats its comment, and its log line shows it.
    if (message.scan_request().comment().size() > max_comment_size) {
        refuse_start(serial, qm::EC_INVALID_ARGUMENT);
        return;
    }
    if (!message.has_token()) {
        start_task(serial, message.scan_request(), uid_);
        return;
    }
    auto ticket = scan_bound_.admit(message.scan_request().ByteSizeLong() + message.token().size());
    if (!ticket) {
        refuse_start(serial, qm::EC_LIMIT_REACHED);
        return;
    }
    auto const request = std::make_shared<px::ScanRequest>();
    request->Swap(message.mutable_scan_request());
    auto self = shared_from_this();
    registry_.morvad_tie->async_check_token(
        message.token(), [self, ticket, serial, request](boost::optional<qm::Application> const& app) {
            self->on_start_scan_token(serial, *request, app);
            ticket->release();
        });
}

void px_client_tie_t::on_start_scan_token(std::uint32_t serial, px::ScanRequest const& request,
                                          boost::optional<qm::Application> const& app)
{
    if (!is_open())
        return;
    try {
        if (app) {
            start_task(serial, request, 0);
            return;
        }
        refuse_start(serial, qm::EC_NOT_AUTHORIZED);
    } catch (std::exception const& e) {
        fail(e);
    }
}

void px_client_tie_t::start_task(std::uint32_t serial, px::ScanRequest const& request, std::uint32_t uid)
{
    if (!client_scan_.may_start()) {
        refuse_start(serial, qm::EC_LIMIT_REACHED);
        return;
    }
    // The new task's enqueued signal finds it this client's.
    starting_task_ = true;
    std::uint32_t id;
    try {
        id = registry_.scan->new_task(request, uid);
    } catch (...) {
        starting_task_ = false;
        throw;
    }
    starting_task_ = false;
    client_scan_.task_enqueued(id);
    S answer;
    answer.set_tag(S::START_SCAN_RESPONSE);
    answer.set_serial(serial);
    answer.set_task_id(id);
    send(answer);
    debug("--> START_SCAN_RESPONSE (OK)");
}

void px_client_tie_t::refuse_start(std::uint32_t serial, qm::ErrorCode code)
{
    S refusal;
    refusal.set_tag(S::START_SCAN_RESPONSE);
    refusal.set_serial(serial);
    answer_failed(refusal, qm::make_error_code(code));
}

void px_client_tie_t::interrupt_scan(M& message)
{
    require(message.has_task_id(), "INTERRUPT_SCAN_REQUEST");
    std::uint32_t const task_id = message.task_id();
    debug("<-- INTERRUPT_SCAN_REQUEST task_id=" + std::to_string(task_id) + " "
          + (message.has_token() ? " +token" : ""));
    if (!message.has_token()) {
        // The link's own uid: root may interrupt any task, others only their own.
        interrupt_task(task_id, [this, task_id] {
            if (uid_ != 0 && registry_.scan->task_uid(task_id) != uid_)
                throw boost::system::system_error(qm::make_error_code(qm::EC_PERMISSION_DENIED));
        });
        return;
    }
    auto ticket = scan_bound_.admit(message.token().size());
    if (!ticket) {
        S refusal;
        refusal.set_tag(S::INTERRUPT_SCAN_RESPONSE);
        refusal.set_task_id(task_id);
        if (message.has_serial())
            refusal.set_serial(message.serial());
        answer_failed(refusal, qm::make_error_code(qm::EC_LIMIT_REACHED));
        return;
    }
    auto self = shared_from_this();
    registry_.morvad_tie->async_check_token(message.token(),
        [self, ticket, task_id](boost::optional<qm::Application> const& app) {
            self->on_interrupt_scan_token(task_id, app);
            ticket->release();
        });
}

void px_client_tie_t::on_interrupt_scan_token(std::uint32_t task_id, boost::optional<qm::Application> const& app)
{
    if (!is_open())
        return;
    try {
        bool const accepted = static_cast<bool>(app);
        interrupt_task(task_id, [accepted] {
            if (!accepted)
                throw boost::system::system_error(qm::make_error_code(qm::EC_NOT_AUTHORIZED));
        });
    } catch (std::exception const& e) {
        fail(e);
    }
}

void px_client_tie_t::interrupt_task(std::uint32_t task_id, std::function<void()> const& check)
{
    S answer;
    answer.set_tag(S::INTERRUPT_SCAN_RESPONSE);
    answer.set_task_id(task_id);
    try {
        check();
        registry_.scan->interrupt(task_id, qm::EC_INTERRUPTED_BY_USER);
    } catch (std::exception const& e) {
        nb_set_error_from_exception(*answer.mutable_error(), e);
    }
    send(answer);
    debug("--> INTERRUPT_SCAN_RESPONSE (" + error_text(answer) + ")");
}
