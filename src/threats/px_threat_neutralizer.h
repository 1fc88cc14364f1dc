// Carries out the operation a client or a flow asked for on one recorded
// threat: kills the processes that use the file, cures, quarantines, deletes
// or checks an ignore, one asynchronous step after the other, as the table of
// threat operations (px_threat_ops.h) chains them for the object, and records
// the outcome of every step (process killing excepted) as a history event of
// the threat. It does none of that work itself: every step asks its delegate.
// A cure, quarantine or delete first asks whether the file is one the daemon
// may act on at all (async_check_own): a refusal is recorded as the failure
// of that step, and nothing else runs, not even the killing of the processes
// that use the file.
//
// Operations on the same file (same dev, ino and detection path) run one at a
// time, in the order they were asked for; the next one starts only after the
// previous one's completion has returned. A step's failure never ends the
// chain: it is logged, recorded, and the next step runs.
//
// Event-loop thread only; no locks. Destroying the neutraliser releases only
// its own reference to the shared implementation, which lives on while an
// operation, a step or a posted completion refers to it. The delegate must
// outlive every call into it made before stop().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "action.pb.h"
#include "core/px_op_places.h"
#include "application.pb.h"
#include "scan_report.pb.h"
#include "threats/px_threat.h"

class px_threat_neutralizer_t
{
public:
    using threat_ptr_t = std::shared_ptr<px_threat_t>;
    // Called once with the threat, carrying its new history events.
    using completion_t = std::function<void(threat_ptr_t const&)>;
    using error_callback_t = std::function<void(boost::system::error_code const&)>;
    using report_callback_t = std::function<void(qm::ScanReport const&)>;
    // A file cure's end: `refused` set when the daemon did not let the cure
    // count (the file changed, the user may not change it) or gave it up
    // (the engine closed the link on every attempt), its message the cause;
    // else the engine's report decides.
    using cure_callback_t = std::function<void(boost::system::error_code const& refused, qm::ScanReport const&)>;
    using place_ptr_t = px_op_places_t::place_ptr_t;

    // The owner's side. Each asynchronous operation calls its callback
    // exactly once, on the event-loop thread; a callback that never comes
    // leaves every later operation on the same file waiting.
    class delegate_t
    {
    public:
        using threat_ptr_t = px_threat_neutralizer_t::threat_ptr_t;
        using error_callback_t = px_threat_neutralizer_t::error_callback_t;
        using report_callback_t = px_threat_neutralizer_t::report_callback_t;
        using cure_callback_t = px_threat_neutralizer_t::cure_callback_t;
        using place_ptr_t = px_threat_neutralizer_t::place_ptr_t;

        virtual ~delegate_t() = default;

        virtual void async_delete(threat_ptr_t const& threat, std::uint32_t uid, error_callback_t callback) = 0;
        // The scanning engine's report of the cure, asked for by `uid` (0 for
        // root, a token or a flow's own action). `place`, when the request
        // holds one: the cure enters it once it goes to work, and while it
        // waits for that, a drop of the place takes it out and ends it with
        // ECANCELED.
        virtual void async_cure(threat_ptr_t const& threat, std::uint32_t uid, place_ptr_t const& place,
                                cure_callback_t callback) = 0;
        virtual void async_cure_boot(threat_ptr_t const& threat, bool shell_trace, report_callback_t callback) = 0;
        virtual void async_quarantine(threat_ptr_t const& threat, std::uint32_t uid, error_callback_t callback) = 0;
        // Kills the processes that run or map the threat's file, while its
        // path, looked at as `uid`, still names the recorded inode.
        virtual void async_eliminate(threat_ptr_t const& threat, std::uint32_t uid, error_callback_t callback) = 0;
        // Whether the threat's file is one the daemon may cure, quarantine or
        // delete at all (its own files are not): success, or the code that
        // says why not. Asked before any other step of those operations. The
        // default, for an owner that keeps no files of its own, answers
        // success at once.
        virtual void async_check_own(threat_ptr_t const& threat, error_callback_t callback)
        {
            (void)threat;
            callback(boost::system::error_code());
        }
        // Whether `uid` may ignore the threat: success, or the code that says
        // why not.
        virtual void async_check_ignore(threat_ptr_t const& threat, std::uint32_t uid, qm::Application origin,
                                        error_callback_t callback) = 0;
    };

    px_threat_neutralizer_t(boost::asio::io_context& io, delegate_t* delegate);
    ~px_threat_neutralizer_t();

    px_threat_neutralizer_t(px_threat_neutralizer_t const&) = delete;
    px_threat_neutralizer_t& operator=(px_threat_neutralizer_t const&) = delete;

    // Runs operation `op` on the threat. It records its events with `origin`
    // and `pid` and calls `completion` once when it has ended, never after
    // stop(). An operation that does not apply to the object (a cure of a
    // file inside an archive or mail, a quarantine or delete of a boot
    // record, a report, ...) adds no event and completes on a later turn of
    // the event loop. Otherwise the first step starts inside the call when
    // nothing else runs on the same file. Exceptions the delegate throws when
    // a first step is asked for reach the caller; that operation is then
    // forgotten.
    //
    // `uid` is the requester's (0 for root, a valid token or a flow's own
    // action). `shell_trace` is used only for a boot record's cure.
    //
    // `place`, when the request holds one (px_op_places.h): an operation
    // dropped while it waits for the operation before it on the file leaves
    // the line uncompleted; one dropped later runs no further step (a step
    // at work ends first and is recorded) and completes.
    void run(qm::ThreatOp op, threat_ptr_t const& threat, qm::Application origin, std::int32_t pid,
             std::uint32_t uid, bool shell_trace, completion_t completion, place_ptr_t const& place = nullptr);

    // Forgets the delegate and every waiting operation with its completion.
    // Results still in flight then do nothing (an elimination result only
    // logs its line); operations asked for afterwards are dropped.
    void stop();

private:
    class impl_t;
    std::shared_ptr<impl_t> impl_;
};
