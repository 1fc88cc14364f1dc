/*
 * Keeps the marks of one client's scan tasks and decides when each task may finish. Starting a
 * task records it and connects to the registry's finishing and finished signals if they are not
 * connected yet. The finishing signal posts a finish unless both marks are set; handling a threat
 * or unsubscribing lets a held task go later. The finished signal forgets the task, and with the
 * last one both connections are dropped.
 */
#include "client/px_client_scan.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "tasks/px_scan.h"
#include "tasks/px_scan_task.h"

px_client_scan_t::px_client_scan_t(px_inventory_t& inventory)
    : io_(inventory.io)
    , scan_(inventory.scan.get())
{
}

px_client_scan_t::~px_client_scan_t() = default;

unsigned long px_client_scan_t::marks(std::uint32_t id) const
{
    auto const it = tasks_.find(id);
    return it == tasks_.end() ? 0 : it->second;
}

void px_client_scan_t::task_enqueued(std::uint32_t id)
{
    // The subscription is sampled once, here. A client that subscribes later does not hold this
    // task: a threat then gives marks of 2, not the 3 that held needs.
    tasks_[id] = subscribed() ? subscribed_at_enqueue : 0;
    if (!finishing_connection_.connected())
        finishing_connection_ = scan_->connect_finishing([this](unsigned int task) { on_finishing(task); });
    if (!finished_connection_.connected())
        finished_connection_ = scan_->connect_finished([this](unsigned int task) { on_finished(task); });
}

void px_client_scan_t::threat_registered(std::uint32_t id)
{
    auto const it = tasks_.find(id);
    if (it != tasks_.end())
        it->second |= threat_unhandled;
}

void px_client_scan_t::task_threat_handled(std::uint32_t id)
{
    auto const it = tasks_.find(id);
    if (it == tasks_.end())
        return;
    if (is_finishing(id))
        post_finish(id);
    else
        it->second &= ~threat_unhandled;
}

void px_client_scan_t::set_subscribed(bool on)
{
    if (on) {
        flags_ |= 1;
        return;
    }
    flags_ &= ~std::uint64_t(1);
    // The finish is posted, not called, so on_finished() cannot erase from the map during this
    // loop.
    for (auto& entry : tasks_) {
        if (is_finishing(entry.first))
            post_finish(entry.first);
        else
            entry.second = 0;
    }
}

void px_client_scan_t::interrupt_all(qm::ErrorCode reason)
{
    auto it = tasks_.begin();
    while (it != tasks_.end()) {
        std::uint32_t const id = it->first;
        ++it;
        try {
            scan_->interrupt(id, reason);
        } catch (boost::system::system_error const& e) {
            if (e.code() != qm::make_error_code(qm::EC_RECORD_NOT_FOUND))
                throw;
        }
        // The finished slot took the id out; what follows it stays valid.
        it = tasks_.upper_bound(id);
    }
}

void px_client_scan_t::on_finishing(std::uint32_t id)
{
    auto const it = tasks_.find(id);
    // Marks of 0, 1 or 2 let the task go; only 1 | 2 = 3 keeps it waiting.
    if (it != tasks_.end() && it->second != held)
        post_finish(id);
}

void px_client_scan_t::on_finished(std::uint32_t id)
{
    tasks_.erase(id);
    finish_posted_.erase(id);
    if (tasks_.empty()) {
        finishing_connection_.disconnect();
        finished_connection_.disconnect();
    }
}

bool px_client_scan_t::is_finishing(std::uint32_t id) const
{
    try {
        return scan_->get_task(id).state() == px::SCAN_STATE_FINISHING;
    } catch (boost::system::system_error const&) {
        return false;
    }
}

// The task turns FINISHED when the job runs. A second request for the same
// task is not posted; a job that finds its task gone (interrupted meanwhile)
// does nothing.
void px_client_scan_t::post_finish(std::uint32_t id)
{
    if (!finish_posted_.insert(id).second)
        return;
    // The job captures the registry pointer and not this, so it does not depend on the client's
    // bookkeeping still being there.
    px_scan_t* const scan = scan_;
    boost::asio::post(io_, [scan, id] {
        try {
            scan->finish(id);
        } catch (boost::system::system_error const& e) {
            if (e.code() != qm::make_error_code(qm::EC_RECORD_NOT_FOUND))
                throw;
        }
    });
}
