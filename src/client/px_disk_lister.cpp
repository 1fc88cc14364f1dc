#include "client/px_disk_lister.h"

#include <exception>
#include <string>

#include "core/px_task_queue.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"

px_disk_lister_t::px_disk_lister_t(boost::asio::io_context& io)
    : px_disk_lister_t(io, [] { return px_enumerate_disks(false); })
{
}

px_disk_lister_t::px_disk_lister_t(boost::asio::io_context& io, enumerate_t enumerate)
    : io_(io)
    , enumerate_(std::move(enumerate))
{
}

px_disk_lister_t::~px_disk_lister_t()
{
    stop();
}

void px_disk_lister_t::stop()
{
    // Never joined here: the worker may be stuck on a hung mount or device.
    if (queue_)
        queue_->abandon();
    queue_.reset();
}

void px_disk_lister_t::list(ticket_ptr_t const& ticket, answer_t const& answer)
{
    if (!queue_)
        queue_ = px_task_queue_t::create(io_);
    std::weak_ptr<px_task_queue_t> weak = queue_;
    enumerate_t const enumerate = enumerate_;
    queue_->enqueue([weak, enumerate, ticket, answer] {
        auto response = std::make_shared<px::ServerMessage>();
        response->set_tag(px::ServerMessage::ENUMERATE_DISKS_RESPONSE);
        std::shared_ptr<std::string> failure;
        try {
            *response->mutable_disks() = enumerate();
        } catch (std::exception const& e) {
            response->clear_disks();
            failure = std::make_shared<std::string>(nb_exception_text(e));
        }
        auto queue = weak.lock();
        if (!queue)
            return;
        // Runs on the event loop; the worker waits for it. The place is free
        // again by the time the client can read the answer.
        queue->post([response, failure, ticket, answer] {
            ticket->release();
            if (failure)
                nb_log(NB_LOG_ERROR, "Disks enumeration: " + *failure);
            answer(*response);
        });
    });
}
