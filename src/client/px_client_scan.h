// One client's scan bookkeeping: the tasks this client started and when each
// of them may leave FINISHING.
//
// The registry never finishes a task by itself. A task of this client that
// turns FINISHING is let go at once (its finish posted to the event loop),
// unless the client was subscribed to scan information when it started the
// task and a threat report of the task was registered with the client's
// threats connection and not handled since: then it waits for the handled
// notice, the client's unsubscription, or an interrupt.
//
// A finish is posted once per task; one that finds its task gone already
// (interrupted meanwhile) is absorbed.
//
// A client has at most max_tasks unfinished tasks: from its start until the
// finished signal (or the interrupt of every task when the client leaves).
// The client link refuses a start beyond them before the registry makes a
// task, so a client cannot make the daemon hold tasks, their threads and
// engine links without limit.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include <boost/signals2/connection.hpp>

#include "core/px_request_bound.h"
#include "error.pb.h"

class px_inventory_t;
class px_scan_t;

namespace boost { namespace asio { class io_context; } }

class px_client_scan_t
{
public:
    // Marks of one task.
    static constexpr unsigned long subscribed_at_enqueue = 1;
    static constexpr unsigned long threat_unhandled = 2;
    static constexpr unsigned long held = subscribed_at_enqueue | threat_unhandled;
    // Unfinished tasks one client may have.
    static constexpr unsigned max_tasks = px_request_bound_t::default_count;

    explicit px_client_scan_t(px_inventory_t& inventory);
    ~px_client_scan_t();

    px_client_scan_t(px_client_scan_t const&) = delete;
    px_client_scan_t& operator=(px_client_scan_t const&) = delete;

    // The client started this task (right after the registry made it).
    void task_enqueued(std::uint32_t id);
    // A threat report of the task is about to be registered for the client.
    void threat_registered(std::uint32_t id);
    // The client's threats connection has handled a threat of the task.
    void task_threat_handled(std::uint32_t id);
    // The client subscribed to (true) or unsubscribed from scan information.
    void set_subscribed(bool on);
    // Interrupts every task of the client, ascending (the client leaves).
    void interrupt_all(qm::ErrorCode reason);

    bool subscribed() const { return (flags_ & 1) != 0; }
    // Whether one more task may start: fewer than max_tasks are unfinished.
    bool may_start() const { return tasks_.size() < max_tasks; }
    // The task's marks; none for a task that is not the client's.
    bool has_task(std::uint32_t id) const { return tasks_.count(id) != 0; }
    unsigned long marks(std::uint32_t id) const;

private:
    void on_finishing(std::uint32_t id);
    void on_finished(std::uint32_t id);
    void post_finish(std::uint32_t id);
    bool is_finishing(std::uint32_t id) const;

    boost::asio::io_context& io_;
    px_scan_t* scan_;
    std::uint64_t flags_ = 0;
    std::map<unsigned int, unsigned long> tasks_;
    std::set<unsigned int> finish_posted_;
    boost::signals2::scoped_connection finishing_connection_;
    boost::signals2::scoped_connection finished_connection_;
};
