// The disk list for clients (ENUMERATE_DISKS_REQUEST). Enumerating opens
// every block device, and a slow or hung device must not stall the daemon,
// so the list is made on a worker thread and answered on the event loop.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/px_request_bound.h"
#include "pellax_client_ipc.pb.h"
#include "tasks/px_disk.h"

class px_task_queue_t;

class px_disk_lister_t
{
public:
    // Makes the list; runs on the worker and may throw.
    using enumerate_t = std::function<px_disk_list_t()>;
    // Sends one answer on the event loop.
    using answer_t = std::function<void(px::ServerMessage const&)>;

    // Lists with px_enumerate_disks: the full list, mount points and labels.
    explicit px_disk_lister_t(boost::asio::io_context& io);
    px_disk_lister_t(boost::asio::io_context& io, enumerate_t enumerate);
    // Stops the worker (see stop()).
    ~px_disk_lister_t();

    px_disk_lister_t(px_disk_lister_t const&) = delete;
    px_disk_lister_t& operator=(px_disk_lister_t const&) = delete;

    // The requests of one link that may wait at once, the enumeration in
    // progress included, until their answers are handed to the link.
    static constexpr unsigned max_pending = px_request_bound_t::default_count;
    using ticket_ptr_t = px_request_bound_t::ticket_ptr_t;

    // Event loop: a place for a request, or none when max_pending wait; such
    // a request is refused with EC_LIMIT_REACHED and holds nothing.
    ticket_ptr_t admit() { return bound_.admit(0); }

    // Event loop: enumerates on the worker, then, on the event loop, releases
    // `ticket` and passes ENUMERATE_DISKS_RESPONSE to `answer`. A failed
    // enumeration logs Error "Disks enumeration: <text>" and answers without
    // disks and without error. Answers come in request order.
    void list(ticket_ptr_t const& ticket, answer_t const& answer);

    // Event loop: interrupts the enumeration in progress and drops those
    // queued; their answers are never sent. Never waits for the worker: one
    // stuck in a system call ends on its own (px_task_queue_t::abandon).
    void stop();

private:
    boost::asio::io_context& io_;
    enumerate_t enumerate_;
    std::shared_ptr<px_task_queue_t> queue_;
    px_request_bound_t bound_{ max_pending, 0 };
};
