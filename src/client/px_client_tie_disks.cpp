// The client link's disk list (ENUMERATE_DISKS_REQUEST), made on the link's
// disk worker.
#include "client/px_client_tie.h"

#include <exception>

void px_client_tie_t::enumerate_disks_request(px::ClientMessage&)
{
    debug("<-- ENUMERATE_DISKS_REQUEST");
    std::weak_ptr<px_client_tie_t> weak = shared_from_this();
    disk_lister_->list([weak](px::ServerMessage const& response) {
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
