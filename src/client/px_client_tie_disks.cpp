// The client link's disk list (ENUMERATE_DISKS_REQUEST), made on the link's
// disk worker.
#include "client/px_client_tie.h"

#include <exception>

#include "framework/nb_error.h"

void px_client_tie_t::enumerate_disks_request(px::ClientMessage& message)
{
    debug("<-- ENUMERATE_DISKS_REQUEST");
    // A client that asks faster than the disks are listed is refused the
    // requests beyond the waiting ones, each at once.
    auto ticket = disk_lister_->admit();
    if (!ticket) {
        px::ServerMessage refusal;
        refusal.set_tag(px::ServerMessage::ENUMERATE_DISKS_RESPONSE);
        if (message.has_serial())
            refusal.set_serial(message.serial());
        answer_failed(refusal, qm::make_error_code(qm::EC_LIMIT_REACHED));
        return;
    }
    std::weak_ptr<px_client_tie_t> weak = shared_from_this();
    disk_lister_->list(ticket, [weak](px::ServerMessage const& response) {
        auto self = weak.lock();
        if (!self || !self->is_open())
            return;
        try {
            self->send(response);
            self->debug("--> ENUMERATE_DISKS_RESPONSE");
        } catch (std::exception const& e) {
            self->fail(e);
        }
    });
}
