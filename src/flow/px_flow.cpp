/*
 * Carries a flow from creation to its end and passes its answers to the client's delegate.
 * Creation asks for the engine's socket path; the reply connects the engine and reports the flow
 * ready, or fails the flow. The endings differ in what the client hears: a failure allows what is
 * pending and raises the alarm, a requested close waits until the queue and the threats in hand
 * are empty, and a stop says nothing. They share state_, checked before and after calls that can
 * re-enter the flow, and the table of files with the engine, whose inode locks must be given back.
 */
#include "flow/px_flow.h"

#include <sstream>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "scan/px_inode_lock.h"

// Life, options and answers, logging.

namespace {

std::string flow_name()
{
    // Incremented before use and printed in hex, so the first flow is "FlowScan 0x1" and the tenth
    // "FlowScan 0xa".
    static std::uint32_t counter = 0;
    std::ostringstream s;
    s << "FlowScan 0x" << std::hex << ++counter;
    return s.str();
}

std::string quoted(std::string const& path)
{
    return nb_log_quoted(path);
}

} // namespace

// --- Life -------------------------------------------------------------------

std::shared_ptr<px_flow_t> px_flow_t::create(px_inventory_t& registry, qm::Application origin, unsigned int uid,
                                             int pid, delegate_t& delegate)
{
    // start() calls shared_from_this(), which needs an owning shared_ptr, so it cannot run inside
    // the constructor.
    std::shared_ptr<px_flow_t> flow(new px_flow_t(registry, origin, uid, pid, delegate));
    flow->start();
    return flow;
}

px_flow_t::px_flow_t(px_inventory_t& registry, qm::Application origin, unsigned int uid, int pid,
                     delegate_t& delegate)
    : registry_(registry)
    , origin_(origin)
    , pid_(pid)
    , uid_(uid)
    , identity_(uid == 0 ? nullptr : std::make_shared<nb_fs_identity_t const>(uid))
    , delegate_(delegate)
    , name_(flow_name())
    , delay_timer_(registry.io)
    , held_(registry.io)
{
    queue_ = px_scan_queue_t<px_flow_file_t>::create(registry, this);
    queue_->hash_limit = 4 * in_flight_limit;
    queue_->set_identity(identity_);
    // Room for the files with the engine and those held for the cloud,
    // without growing or rehashing as they come and go.
    scanning_.reserve(4 * in_flight_limit);
    // At shutdown the inode locks go with the registry: nothing to give back.
    stop_connection_ = registry.connect_stop([this] {
        // With the flags cleared, a later unlock() of these files returns early and does not touch
        // the registry's inode locks.
        for (auto const& entry : scanning_)
            entry.second->locked = false;
        scanning_.clear();
        results_.clear();
    });
    info_connection_ = registry.info_signal.connect([this] { dump_info(); });
    held_connection_ = held_.released.connect([this](px_timed_queue_t::entry_t const& entry) {
        // Keeps the flow alive until the result is handled, even if a delegate call drops the
        // owner's reference.
        auto self = shared_from_this();
        handle_result(entry.first, entry.second);
    });
    if (debug()) {
        std::ostringstream s;
        s << "created for " << nb_enum_text<qm::Application>(origin) << " pid=" << pid << " uid=" << uid;
        log(NB_LOG_DEBUG, s.str());
    }
}

px_flow_t::~px_flow_t()
{
    // Unlocking below wakes other holders' waiters, not this flow.
    release_connection_.disconnect();
    held_connection_.disconnect();
    if (engine_) {
        engine_->set_delegate(nullptr);
        engine_->close();
    }
    for (auto const& entry : scanning_)
        unlock(*entry.second);
    if (debug())
        log(NB_LOG_DEBUG, "destroyed");
}

void px_flow_t::start()
{
    // The callback owns a reference, so the flow outlives the wait for the socket path even if the
    // client lets go of it.
    auto self = shared_from_this();
    registry_.morvad_tie->async_get_kp([self](boost::system::error_code const& ec,
                                              boost::filesystem::path const& path) {
        self->on_engine_socket(ec, path);
    });
}

void px_flow_t::on_engine_socket(boost::system::error_code const& ec, boost::filesystem::path const& path)
{
    // The flow may have been closed during the wait. One that is merely closing goes on and
    // connects, because its pending files still need answers.
    if (state_ == closed)
        return;
    boost::system::error_code error;
    if (ec) {
        log(NB_LOG_WARNING, "Cannot get Kelpra: " + ec.message());
        error = qm::make_error_code(qm::EC_NO_KELPRA);
    } else {
        if (debug())
            log(NB_LOG_DEBUG, "Use scan engine" + quoted(path.string()));
        try {
            engine_ = px_kp_connector_t::create(registry_.io, path);
        } catch (boost::system::system_error const& e) {
            // A socket path the engine cannot have (too long) too: this
            // flow fails, the daemon goes on.
            log(NB_LOG_WARNING, std::string("Cannot connect to Kelpra: ") + nb_exception_text(e));
            // When create() throws, engine_ stays null, so fail() below has no link to detach.
            error = px_kp_connector_t::connect_error(e);
        }
    }
    if (error) {
        fail(error);
        return;
    }
    engine_->set_delegate(this);
    delegate_.flow_ready();
    schedule_submit();
}

void px_flow_t::fail(boost::system::error_code const& error)
{
    // The delegate may drop its reference during the calls below; this one keeps the members valid
    // to the end.
    auto self = shared_from_this();
    if (engine_) {
        engine_->set_delegate(nullptr);
        engine_->close();
        engine_.reset();
    }
    // Results taken before the failure stand: they are settled first, with
    // no engine left to refill their slots. So do threat reports held for
    // the cloud's answer: the failure does not turn them into allows.
    settle_results();
    for (auto const& held : held_.take_all())
        handle_result(held.second.first, held.second.second, false);
    // If the flow was closed already, or became closed while results were settled, neither the
    // allows nor the alarm follow.
    if (state_ == closed)
        return;
    state_ = closed;
    // Fail open: what waited for this engine is allowed, then the alarm.
    std::vector<file_ptr> const pending = queue_->files();
    // The list was copied first because clearing empties the queue. The answers go out last, so a
    // delegate that calls back finds a closed flow with nothing pending.
    queue_->clear();
    forget_scanning();
    delayed_.clear();
    lock_pending_.clear();
    delay_timer_.cancel();
    for (file_ptr const& file : pending)
        allow(*file);
    delegate_.flow_alarm(error);
}

void px_flow_t::stop()
{
    // Files in scanning_ stay there, and the destructor gives their inode locks back.
    state_ = closed;
    if (engine_) {
        engine_->set_delegate(nullptr);
        engine_->close();
    }
    delay_timer_.cancel();
    queue_->clear();
    results_.clear();
}

void px_flow_t::close()
{
    if (state_ == closed)
        return;
    state_ = closing;
    // With nothing pending, flow_closed() is called before close() returns; otherwise the flow
    // stays in closing until a later finish_close() finds it idle.
    finish_close();
}

void px_flow_t::finish_close()
{
    if (state_ != closing || !queue_->empty() || !in_hand_.empty())
        return;
    auto self = shared_from_this();
    state_ = closed;
    if (engine_) {
        engine_->set_delegate(nullptr);
        engine_->close();
    }
    // Requests still out (their files answered by the cloud) will not be
    // answered now: their inodes are free again.
    forget_scanning();
    delegate_.flow_closed();
}

void px_flow_t::forget_scanning()
{
    // Results go before the files they belong to, since scanning_count() subtracts one size from
    // the other and must not wrap below zero.
    results_.clear();
    decltype(scanning_) scanning;
    // Unlocking can wake waiters that run other code, so the loop walks a local map that nobody
    // else can change.
    scanning.swap(scanning_);
    for (auto const& entry : scanning)
        unlock(*entry.second);
}

void px_flow_t::unlock(px_flow_file_t& file)
{
    if (!file.locked)
        return;
    // Cleared before the call, so a repeated or nested unlock() of the same file does nothing.
    file.locked = false;
    registry_.inode_locks->unlock(file.dev, file.ino);
}

// --- Options and answers ----------------------------------------------------

void px_flow_t::set_options(std::unique_ptr<px::FlowOptions> options)
{
    std::string const prefix = name_ + ": ";
    // The prefix is a local string, so the pointer is valid only during this call; null is passed
    // when debug logging is off.
    options_.set(std::move(options), debug() ? &prefix : nullptr);
}

void px_flow_t::allow(ask_ids_t const& ids)
{
    // Events without an ask id leave the list empty, and then the delegate is not called.
    if (!ids.empty())
        delegate_.flow_allow(ids);
}

void px_flow_t::deny(ask_ids_t const& ids)
{
    if (!ids.empty())
        delegate_.flow_deny(ids);
}

void px_flow_t::allow(px_flow_file_t& file)
{
    ask_ids_t ids;
    // The ids leave the file before the delegate runs. With ids 7 and 9, the first allow() sends
    // both, and a later allow() or deny() of that file sends nothing.
    ids.swap(file.ask_ids);
    allow(ids);
}

void px_flow_t::deny(px_flow_file_t& file)
{
    ask_ids_t ids;
    ids.swap(file.ask_ids);
    deny(ids);
}

// --- Logging ----------------------------------------------------------------

void px_flow_t::dump_info()
{
    // The lines below are logged at notice level, so a higher threshold would discard them;
    // returning here saves the counting.
    if (nb_log_threshold > NB_LOG_NOTICE)
        return;
    // These maps hold weak pointers, so entries can outlast their files. Five delayed entries of
    // which two have expired print as "5 (3)".
    auto live = [](auto const& map) {
        std::size_t n = 0;
        for (auto const& entry : map)
            if (!entry.second.expired())
                ++n;
        return n;
    };
    auto pair_text = [](std::pair<std::size_t, std::size_t> const& counts) {
        return std::to_string(counts.first) + " (" + std::to_string(counts.second) + ")";
    };
    log(NB_LOG_NOTICE, "file database size      = " + std::to_string(queue_->size()));
    log(NB_LOG_NOTICE, "input queue size        = " + pair_text(queue_->waiting_counts()));
    log(NB_LOG_NOTICE, "asking queue size       = " + pair_text(queue_->ready_counts()));
    log(NB_LOG_NOTICE, "delayed queue size      = " + pair_text({delayed_.size(), live(delayed_)}));
    log(NB_LOG_NOTICE, "lock pending size       = " + pair_text({lock_pending_.size(), live(lock_pending_)}));
    // Includes files whose results wait to be settled, unlike scanning_count(), which leaves them
    // out.
    log(NB_LOG_NOTICE, "scanning size           = " + std::to_string(scanning_.size()));
}

bool px_flow_t::debug() const
{
    // Needs both the log threshold and the configuration switch; callers test it first to avoid
    // building text that would not be logged.
    return nb_log_threshold <= NB_LOG_DEBUG && registry_.config.debug_flow_scan();
}

void px_flow_t::log(int level, std::string const& text) const
{
    NB_LOG(level, name_ + ": " + text);
}

std::string px_flow_t::text_of(px_flow_file_t const& file)
{
    return quoted(file.path) + " (" + std::to_string(file.option_set) + ")";
}

std::string px_flow_t::text_of(px::FlowPath const& event)
{
    return quoted(event.path()) + " (" + std::to_string(event.option_set()) + ")";
}
