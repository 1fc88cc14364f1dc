// The client link's directory listing (LIST_DIR_REQUEST): the request's
// checks and its token, then the listing on the link's listing worker.
#include "client/px_client_tie.h"

#include <exception>

#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"

namespace fs = boost::filesystem;

void px_client_tie_t::list_dir_request(px::ClientMessage& message)
{
    if (!message.has_serial() || !message.has_path())
        throw boost::system::system_error(qm::make_error_code(qm::EC_INVALID_ARGUMENT),
                                          "LIST_DIR_REQUEST");
    std::uint32_t const serial = message.serial();
    fs::path const dir(message.path());
    debug("<-- LIST_DIR_REQUEST path=" + nb_log_quoted(dir) + " "
          + (message.has_token() ? " +token" : "") + " uid=" + std::to_string(uid()));
    // A client that sends requests faster than they are listed is refused
    // the ones beyond the bound, each at once and with its serial, rather
    // than making the link hold them all.
    auto ticket = list_dir_->admit(message.path().size() + message.token().size());
    if (!ticket) {
        px_list_dir_t::answer_error(serial, qm::make_error_code(qm::EC_LIMIT_REACHED),
                                    list_dir_log(), list_dir_answer());
        return;
    }
    if (!message.has_token()) {
        list_directory(ticket, serial, uid(), dir);
        return;
    }
    auto self = shared_from_this();
    registry().morvad_tie->async_check_token(message.token(),
        [self, ticket, serial, dir](boost::optional<qm::Application> const& app) {
            if (!self->is_open())
                return;
            // This runs for the configuration daemon's link: a failure here
            // (a worker that cannot start, say) is this link's alone.
            try {
                if (app) {
                    self->list_directory(ticket, serial, 0, dir);
                    return;
                }
                ticket->release();
                px_list_dir_t::answer_error(serial, qm::make_error_code(qm::EC_NOT_AUTHORIZED),
                                            self->list_dir_log(), self->list_dir_answer());
            } catch (std::exception const& e) {
                self->fail(e);
            }
        });
}

void px_client_tie_t::list_directory(px_list_dir_t::ticket_ptr_t const& ticket, std::uint32_t serial,
                                     std::uint32_t uid, fs::path const& dir)
{
    list_dir_->list(ticket, serial, uid, dir, list_dir_log(), list_dir_answer());
}

px_list_dir_log_t px_client_tie_t::list_dir_log() const
{
    return px_list_dir_log_t{ prefix(), debug_ipc() };
}

px_list_dir_t::answer_t px_client_tie_t::list_dir_answer()
{
    std::weak_ptr<px_client_tie_t> weak = shared_from_this();
    return [weak](nb_ipc_buffer_t& frame) {
        auto self = weak.lock();
        if (self && self->is_open())
            self->send_frames(frame);
    };
}
