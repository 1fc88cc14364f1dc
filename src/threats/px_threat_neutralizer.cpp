#include "threats/px_threat_neutralizer.h"

#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "framework/nb_scan_error.h"
#include "scan/px_report.h"
#include "threats/px_threat_ops.h"

namespace {

using threat_ptr_t = px_threat_neutralizer_t::threat_ptr_t;
using continuation_t = std::function<void(threat_ptr_t const&)>;
// Starts its work on the threat and, when the work has ended, calls the
// continuation with the same threat.
using step_t = std::function<void(threat_ptr_t const&, continuation_t const&)>;

// What every event of one operation carries.
struct request_t
{
    qm::Application origin;
    std::int32_t pid;
    std::uint32_t uid;
    bool shell_trace;
    // The request's place, when it holds one.
    px_threat_neutralizer_t::place_ptr_t place;
    // Set for the step of a chain with a fallback: its failure is expected
    // to be followed by the fallback, and logged as a Warning, not an Error.
    bool fallback_follows = false;
};

// A step that runs to its end: the place is at work meanwhile.
void enter(request_t const& request)
{
    if (request.place)
        request.place->enter();
}

void leave(request_t const& request)
{
    if (request.place)
        request.place->leave();
}

// "<text>: <quoted path>", or "<text><detail>: <quoted path>"; built only
// when the threshold admits the level.
void log_line(int level, char const* text, std::string const& path)
{
    NB_LOG(level, text + (": " + nb_log_quoted(path)));
}

void log_line(int level, char const* text, boost::system::error_code const& ec, std::string const& path)
{
    NB_LOG(level, text + ec.message() + ": " + nb_log_quoted(path));
}

void log_line(int level, char const* text, qm::ScanError error, std::string const& path)
{
    NB_LOG(level, text + nb_cure_error_text(error) + ": " + nb_log_quoted(path));
}

nb_event_t& add_event(px_threat_t& threat, px_threat_event_t code, request_t const& request)
{
    nb_event_t& event = threat.add_event(static_cast<std::int32_t>(code));
    event.origin = request.origin;
    event.origin_pid = request.pid;
    return event;
}

boost::system::error_code success() { return qm::make_error_code(qm::EC_OK); }

// The file a threat refers to: operations with equal keys run one at a time.
struct threat_key_t
{
    std::uint64_t dev;
    std::uint64_t ino;
    std::string path;

    explicit threat_key_t(px_threat_t const& threat)
        : dev(threat.stat.dev()), ino(threat.stat.ino()), path(threat.report.object())
    {
    }

    bool operator<(threat_key_t const& other) const
    {
        return std::tie(dev, ino, path) < std::tie(other.dev, other.ino, other.path);
    }
};

// The error a failed cure records: the report's own, else "cannot be cured".
qm::ScanError cure_error(qm::ScanReport const& report)
{
    return report.has_error() ? report.error() : qm::KP_CAN_NOT_BE_CURED;
}

}  // namespace

class px_threat_neutralizer_t::impl_t : public std::enable_shared_from_this<impl_t>
{
public:
    impl_t(boost::asio::io_context& io, delegate_t* delegate) : io_(io), delegate_(delegate) {}

    bool stopped() const { return delegate_ == nullptr; }
    void stop();

    // Queues the chain for the threat's file; without a chain, the
    // completion comes on a later turn of the event loop. Nothing after stop.
    void dispatch(threat_ptr_t const& threat, step_t chain, completion_t completion, place_ptr_t const& place);

    // The steps of `chain` and the final step; none when the chain has no
    // step.
    step_t build(px_threat_chain_t const& chain, request_t const& request);

private:
    using done_t = std::function<void()>;
    // Runs a chain and calls `done` once it has ended and the caller's
    // completion has returned.
    using operation_t = std::function<void(done_t const&)>;

    void nothing(threat_ptr_t const& threat, completion_t completion);
    void start(threat_ptr_t const& threat, step_t chain, completion_t completion, place_ptr_t const& place);
    void start_front_operation(threat_key_t const& key);
    void operation_done(threat_key_t const& key);

    // One delegate call each; `then` runs with the threat once the result is
    // recorded, and never after a stop.
    using single_t = void (impl_t::*)(threat_ptr_t const&, request_t const&, continuation_t);
    void async_eliminate(threat_ptr_t const& threat, request_t const& request, continuation_t then);
    void async_cure_file(threat_ptr_t const& threat, request_t const& request, continuation_t then);
    void async_cure_boot(threat_ptr_t const& threat, request_t const& request, continuation_t then);
    void async_quarantine(threat_ptr_t const& threat, request_t const& request, continuation_t then);
    void async_delete(threat_ptr_t const& threat, request_t const& request, continuation_t then);
    void async_ignore(threat_ptr_t const& threat, request_t const& request, continuation_t then);

    // The delegate call of a step of the table.
    static single_t single(px_threat_step_t step);
    step_t finish();
    // The step that runs `single` and then `next`.
    step_t step(single_t single, request_t const& request, step_t next);
    // The step that asks whether the file is one the daemon may act on at
    // all and runs `next` only then; otherwise it records the refusal as
    // the failure of `first`, the chain's step, and ends the chain.
    step_t own_check(px_threat_step_t first, request_t const& request, step_t next);

    void record_cure(px_threat_t& threat, request_t const& request, boost::system::error_code const& refused,
                     qm::ScanReport const& report);
    void record_boot_cure(px_threat_t& threat, request_t const& request, qm::ScanReport const& report);
    void record_quarantine(px_threat_t& threat, request_t const& request, boost::system::error_code const& ec);
    void record_delete(px_threat_t& threat, request_t const& request, boost::system::error_code const& ec);
    // A step never run because the file is one the daemon does not act on:
    // recorded as that step's failure.
    void record_refusal(px_threat_t& threat, px_threat_step_t step, request_t const& request,
                        boost::system::error_code const& ec);
    void record_ignore(px_threat_t& threat, request_t const& request, boost::system::error_code const& ec);

    boost::asio::io_context& io_;
    // Null once stopped.
    delegate_t* delegate_;
    // The running operation of a file at the front of its queue, the waiting
    // ones behind it, each with its number and place; no entry while nothing
    // runs on the file.
    struct queued_t
    {
        std::uint64_t number;
        place_ptr_t place;
        operation_t operation;
    };
    std::map<threat_key_t, std::deque<queued_t>> queues_;
    std::uint64_t next_number_ = 0;
};

void px_threat_neutralizer_t::impl_t::stop()
{
    delegate_ = nullptr;
    queues_.clear();
}

void px_threat_neutralizer_t::impl_t::dispatch(threat_ptr_t const& threat, step_t chain, completion_t completion,
                                               place_ptr_t const& place)
{
    if (stopped())
        return;
    if (chain)
        start(threat, std::move(chain), std::move(completion), place);
    else
        nothing(threat, std::move(completion));
}

void px_threat_neutralizer_t::impl_t::nothing(threat_ptr_t const& threat, completion_t completion)
{
    boost::asio::post(io_, [self = shared_from_this(), threat, completion = std::move(completion)] {
        if (!self->stopped())
            completion(threat);
    });
}

void px_threat_neutralizer_t::impl_t::start(threat_ptr_t const& threat, step_t chain, completion_t completion,
                                            place_ptr_t const& place)
{
    threat_key_t key(*threat);
    auto& queue = queues_[key];
    bool const idle = queue.empty();
    std::uint64_t const number = next_number_++;
    queue.push_back({number, place,
                     [threat, chain = std::move(chain), completion = std::move(completion)](done_t const& done) {
                         chain(threat, [completion, done](threat_ptr_t const& t) {
                             completion(t);
                             done();
                         });
                     }});
    if (!idle) {
        // Dropped while it waits behind another operation on the file: it
        // leaves the line, uncompleted.
        if (place)
            place->on_drop([weak = std::weak_ptr<impl_t>(shared_from_this()), key, number] {
                auto self = weak.lock();
                if (!self || self->stopped())
                    return;
                auto const i = self->queues_.find(key);
                if (i == self->queues_.end())
                    return;
                auto& waiting = i->second;
                // Never the front one, which runs.
                for (auto q = waiting.begin() + 1; q < waiting.end(); ++q)
                    if (q->number == number) {
                        queued_t const gone = std::move(*q);
                        waiting.erase(q);
                        return;
                    }
            });
        return;
    }
    try {
        start_front_operation(key);
    } catch (...) {
        // The first step could not be asked for: forget this operation so
        // that later ones on the file are not held behind it.
        auto const i = queues_.find(key);
        if (i != queues_.end() && !i->second.empty()) {
            i->second.pop_front();
            if (i->second.empty())
                queues_.erase(i);
        }
        throw;
    }
}

void px_threat_neutralizer_t::impl_t::start_front_operation(threat_key_t const& key)
{
    queued_t const& queued = queues_.at(key).front();
    // No longer in a line: its steps decide what a drop does.
    if (queued.place)
        queued.place->on_drop(nullptr);
    operation_t const front = queued.operation;
    front([self = shared_from_this(), key] { self->operation_done(key); });
}

void px_threat_neutralizer_t::impl_t::operation_done(threat_key_t const& key)
{
    if (stopped())
        return;
    auto const i = queues_.find(key);
    if (i == queues_.end())
        return;
    i->second.pop_front();
    if (i->second.empty())
        queues_.erase(i);
    else
        start_front_operation(key);
}

// ---------------------------------------------------------------------------
// Step builders

step_t px_threat_neutralizer_t::impl_t::build(px_threat_chain_t const& chain, request_t const& request)
{
    if (chain.step == px_threat_step_t::none)
        return step_t();
    step_t const last = chain.guarded ? step(&impl_t::async_eliminate, request, finish()) : finish();
    step_t then = last;
    if (chain.fallback != px_threat_step_t::none)
        // The fallback runs when the step left the threat not neutralised;
        // not when a bound kept the step from being tried at all (a cure the
        // busy engine had no turn for), which its requester may ask again.
        then = [last, fallback = step(single(chain.fallback), request, last)](threat_ptr_t const& threat,
                                                                               continuation_t const& k) {
            nb_event_t const& done = threat->history.back();
            (done.neutralized || done.error.code() == qm::EC_LIMIT_REACHED ? last : fallback)(threat, k);
        };
    request_t first = request;
    first.fallback_follows = chain.fallback != px_threat_step_t::none;
    step_t const middle = step(single(chain.step), first, then);
    step_t const whole = chain.guarded ? step(&impl_t::async_eliminate, request, middle) : middle;
    // Before anything is done to the file, the processes that use it
    // included.
    bool const changes_file = chain.step == px_threat_step_t::cure || chain.step == px_threat_step_t::quarantine ||
                              chain.step == px_threat_step_t::delete_;
    return changes_file ? own_check(chain.step, request, whole) : whole;
}

px_threat_neutralizer_t::impl_t::single_t px_threat_neutralizer_t::impl_t::single(px_threat_step_t step)
{
    switch (step) {
    case px_threat_step_t::cure:
        return &impl_t::async_cure_file;
    case px_threat_step_t::cure_boot:
        return &impl_t::async_cure_boot;
    case px_threat_step_t::quarantine:
        return &impl_t::async_quarantine;
    case px_threat_step_t::delete_:
        return &impl_t::async_delete;
    case px_threat_step_t::ignore:
        return &impl_t::async_ignore;
    case px_threat_step_t::none:
        break;
    }
    return nullptr;
}

step_t px_threat_neutralizer_t::impl_t::finish()
{
    // A cure that left the file, still infected, under a new name is not
    // done: the threat follows the file to that name and stays a threat.
    return [](threat_ptr_t const& threat, continuation_t const& k) { k(threat); };
}

step_t px_threat_neutralizer_t::impl_t::step(single_t single, request_t const& request, step_t next)
{
    return [self = shared_from_this(), single, request, next = std::move(next)](threat_ptr_t const& threat,
                                                                                continuation_t const& k) {
        // An operation whose requester has gone runs no further step.
        if (request.place && !request.place->go_on()) {
            k(threat);
            return;
        }
        ((*self).*single)(threat, request, [next, k](threat_ptr_t const& t) { next(t, k); });
    };
}

step_t px_threat_neutralizer_t::impl_t::own_check(px_threat_step_t first, request_t const& request, step_t next)
{
    return [self = shared_from_this(), first, request, next = std::move(next)](threat_ptr_t const& threat,
                                                                               continuation_t const& k) {
        if (request.place && !request.place->go_on()) {
            k(threat);
            return;
        }
        self->delegate_->async_check_own(threat, [self, first, request, next, threat,
                                                  k](boost::system::error_code const& refused) {
            if (self->stopped())
                return;
            if (!refused.failed()) {
                next(threat, k);
                return;
            }
            self->record_refusal(*threat, first, request, refused);
            k(threat);
        });
    };
}

// ---------------------------------------------------------------------------
// Single steps

void px_threat_neutralizer_t::impl_t::async_eliminate(threat_ptr_t const& threat, request_t const& request,
                                                      continuation_t then)
{
    enter(request);
    delegate_->async_eliminate(threat, request.uid, [self = shared_from_this(), threat, request,
                                        then = std::move(then)](boost::system::error_code const& ec) {
        log_line(NB_LOG_DEBUG, "Elimination: ", ec, threat->current_path());
        leave(request);
        if (!self->stopped())
            then(threat);
    });
}

void px_threat_neutralizer_t::impl_t::async_cure_file(threat_ptr_t const& threat, request_t const& request,
                                                      continuation_t then)
{
    delegate_->async_cure(threat, request.uid, request.place,
                          [self = shared_from_this(), threat, request,
                           then = std::move(then)](boost::system::error_code const& refused, qm::ScanReport const& report) {
        leave(request);
        if (self->stopped())
            return;
        // Taken out of its lane before it went to work: nothing to record.
        if (!(request.place && request.place->dropped() && refused == boost::system::errc::operation_canceled))
            self->record_cure(*threat, request, refused, report);
        then(threat);
    });
}

void px_threat_neutralizer_t::impl_t::async_cure_boot(threat_ptr_t const& threat, request_t const& request,
                                                      continuation_t then)
{
    enter(request);
    delegate_->async_cure_boot(threat, request.shell_trace,
                               [self = shared_from_this(), threat, request,
                                then = std::move(then)](qm::ScanReport const& report) {
                                   leave(request);
                                   if (self->stopped())
                                       return;
                                   self->record_boot_cure(*threat, request, report);
                                   then(threat);
                               });
}

void px_threat_neutralizer_t::impl_t::async_quarantine(threat_ptr_t const& threat, request_t const& request,
                                                       continuation_t then)
{
    enter(request);
    delegate_->async_quarantine(threat, request.uid, [self = shared_from_this(), threat, request,
                                         then = std::move(then)](boost::system::error_code const& ec) {
        leave(request);
        if (self->stopped())
            return;
        self->record_quarantine(*threat, request, ec);
        then(threat);
    });
}

void px_threat_neutralizer_t::impl_t::async_delete(threat_ptr_t const& threat, request_t const& request,
                                                   continuation_t then)
{
    enter(request);
    delegate_->async_delete(threat, request.uid,
                            [self = shared_from_this(), threat, request,
                             then = std::move(then)](boost::system::error_code const& ec) {
                                leave(request);
                                if (self->stopped())
                                    return;
                                self->record_delete(*threat, request, ec);
                                then(threat);
                            });
}

void px_threat_neutralizer_t::impl_t::async_ignore(threat_ptr_t const& threat, request_t const& request,
                                                   continuation_t then)
{
    delegate_->async_check_ignore(threat, request.uid, request.origin,
                                  [self = shared_from_this(), threat, request,
                                   then = std::move(then)](boost::system::error_code const& ec) {
                                      if (self->stopped())
                                          return;
                                      self->record_ignore(*threat, request, ec);
                                      then(threat);
                                  });
}

// ---------------------------------------------------------------------------
// Recording results

void px_threat_neutralizer_t::impl_t::record_cure(px_threat_t& threat, request_t const& request,
                                                  boost::system::error_code const& refused,
                                                  qm::ScanReport const& report)
{
    nb_event_t& event = add_event(threat, px_threat_event_t::cured, request);
    event.report = report;
    if (report.cured() && !refused.failed()) {
        if (report.cured_by_deletion())
            log_line(NB_LOG_NOTICE, "Cured by deletion", report.object());
        else if (report.has_new_path())
            NB_LOG(NB_LOG_NOTICE, "Cured and moved to " + nb_log_quoted(report.new_path()) + ": "
                                      + nb_log_quoted(report.object()));
        else
            log_line(NB_LOG_NOTICE, "Cured", report.object());
        event.set_error(success());
        event.neutralized = true;
        return;
    }
    bool const refused_here = refused.failed();
    bool const failed = refused_here || px_report_has_error(report) || px_report_has_virus(report);
    // Not cured, and maybe moved: the threat is where the file went.
    qm::ScanError const error = cure_error(report);
    event.set_error(refused_here ? refused
                    : failed     ? qm::make_error_code(nb_scan_error_to_proto_error(error))
                                 : qm::make_error_code(qm::EC_FILE_WAS_CHANGED));
    // A failure its fallback follows (a cure-or-quarantine's quarantine) is
    // what that operation expects; one a bound kept from being tried ends
    // the operation.
    int const level =
        request.fallback_follows && event.error.code() != qm::EC_LIMIT_REACHED ? NB_LOG_WARNING : NB_LOG_ERROR;
    if (refused_here)
        log_line(level, "Cure failed: ", refused, threat.current_path());
    else if (!failed)
        log_line(level, "No virus found during cure", report.object());
    else if (report.has_new_path())
        NB_LOG(level, "Cure failed: " + nb_cure_error_text(error) + ", moved to "
                          + nb_log_quoted(report.new_path()) + ": " + nb_log_quoted(report.object()));
    else
        log_line(level, "Cure failed: ", error, threat.current_path());
}

void px_threat_neutralizer_t::impl_t::record_quarantine(px_threat_t& threat, request_t const& request,
                                                        boost::system::error_code const& ec)
{
    bool const done = !ec.failed();
    if (done)
        log_line(NB_LOG_NOTICE, "Quarantined", threat.current_path());
    else
        log_line(NB_LOG_ERROR, "Quarantine failed: ", ec, threat.current_path());
    nb_event_t& event = add_event(threat, px_threat_event_t::quarantined, request);
    event.set_error(done ? success() : ec);
    event.neutralized = done;
}

void px_threat_neutralizer_t::impl_t::record_delete(px_threat_t& threat, request_t const& request,
                                                    boost::system::error_code const& ec)
{
    // A file already gone is as good as deleted.
    bool const done = !ec.failed() || ec == boost::system::errc::no_such_file_or_directory;
    if (done)
        log_line(NB_LOG_NOTICE, "Deleted", threat.current_path());
    else
        log_line(NB_LOG_ERROR, "Delete failed: ", ec, threat.current_path());
    nb_event_t& event = add_event(threat, px_threat_event_t::deleted, request);
    event.set_error(ec.failed() ? ec : success());
    event.neutralized = done;
}

void px_threat_neutralizer_t::impl_t::record_refusal(px_threat_t& threat, px_threat_step_t step,
                                                     request_t const& request, boost::system::error_code const& ec)
{
    switch (step) {
    case px_threat_step_t::cure: {
        qm::ScanReport untouched;
        untouched.set_object(threat.current_path());
        record_cure(threat, request, ec, untouched);
        break;
    }
    case px_threat_step_t::quarantine:
        record_quarantine(threat, request, ec);
        break;
    case px_threat_step_t::delete_:
        record_delete(threat, request, ec);
        break;
    default:
        break;
    }
}

void px_threat_neutralizer_t::impl_t::record_boot_cure(px_threat_t& threat, request_t const& request,
                                                       qm::ScanReport const& report)
{
    nb_event_t& event = add_event(threat, px_threat_event_t::cured, request);
    event.report = report;
    if (report.cured() || (!px_report_has_error(report) && !px_report_has_virus(report))) {
        log_line(NB_LOG_NOTICE, "Boot cured", threat.current_path());
        event.set_error(success());
        event.neutralized = true;
        return;
    }
    qm::ScanError const error = cure_error(report);
    log_line(NB_LOG_ERROR, "Boot cure failed: ", error, threat.current_path());
    event.set_error(qm::make_error_code(nb_scan_error_to_proto_error(error)));
}

void px_threat_neutralizer_t::impl_t::record_ignore(px_threat_t& threat, request_t const& request,
                                                    boost::system::error_code const& ec)
{
    bool const done = !ec.failed();
    if (done)
        log_line(NB_LOG_NOTICE, "Ignored", threat.current_path());
    else
        log_line(NB_LOG_ERROR, "Ignore failed: ", ec, threat.current_path());
    nb_event_t& event = add_event(threat, px_threat_event_t::ignored, request);
    event.set_error(done ? success() : ec);
    event.neutralized = done;
}

// ---------------------------------------------------------------------------

px_threat_neutralizer_t::px_threat_neutralizer_t(boost::asio::io_context& io, delegate_t* delegate)
    : impl_(std::make_shared<impl_t>(io, delegate))
{
}

px_threat_neutralizer_t::~px_threat_neutralizer_t() = default;

void px_threat_neutralizer_t::run(qm::ThreatOp op, threat_ptr_t const& threat, qm::Application origin,
                                  std::int32_t pid, std::uint32_t uid, bool shell_trace, completion_t completion,
                                  place_ptr_t const& place)
{
    px_threat_op_t const* const row = px_find_threat_op(op);
    impl_->dispatch(threat,
                    row ? impl_->build(row->chain_for(threat->report),
                                       request_t{origin, pid, uid, shell_trace, place})
                        : step_t(),
                    std::move(completion), place);
}

void px_threat_neutralizer_t::stop() { impl_->stop(); }
