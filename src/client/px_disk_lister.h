// The disk list for clients (ENUMERATE_DISKS_REQUEST). Enumerating opens
// every block device, and a slow or hung device must not stall the daemon,
// so the list is made on a worker thread and answered on the event loop.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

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

    // Event loop: enumerates on the worker, then, on the event loop, passes
    // ENUMERATE_DISKS_RESPONSE to `answer`. A failed enumeration logs Error
    // "Disks enumeration: <text>" and answers without disks and without
    // error. Answers come in request order.
    void list(answer_t const& answer);

    // Event loop: ends the enumeration in progress and drops those queued;
    // their answers are never sent.
    void stop();

private:
    boost::asio::io_context& io_;
    enumerate_t enumerate_;
    std::shared_ptr<px_task_queue_t> queue_;
};
