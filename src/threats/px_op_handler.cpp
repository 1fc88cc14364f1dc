/*
 * Pairs the requests sent to a client with its answers by serial. A request passes refuse(), is
 * entered in `pending_` by file(), and only then goes to the delegate. An answer through
 * complete(), the time limit in on_time_out() or cancel() then takes the entry out and calls its
 * callback. All three remove the entry from `pending_` before the call, so a callback may start
 * new requests or cancel without meeting its own entry again.
 */
#include "threats/px_op_handler.h"

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "framework/nb_error.h"
#include "framework/nb_log.h"

namespace {

boost::system::error_code invalid_argument()
{
    return qm::make_error_code(qm::EC_INVALID_ARGUMENT);
}

qm::FileStat identity(std::uint64_t st_dev, std::uint64_t st_ino)
{
    qm::FileStat stat;
    stat.set_dev(st_dev);
    stat.set_ino(st_ino);
    return stat;
}

} // namespace

px_op_handler_t::px_op_handler_t(boost::asio::io_context& io, delegate_t& delegate,
                                 std::chrono::milliseconds wait_limit)
    : io_(io), delegate_(&delegate), wait_limit_(wait_limit)
{
}

px_op_handler_t::~px_op_handler_t() = default;

void px_op_handler_t::fail(callback_t const& callback, qm::Error const& error)
{
    // The four callback kinds take different arguments, so the kind held picks the call. Kinds
    // that expect a result get an empty one beside the error; the last branch is the path list.
    std::visit(
        [&error](auto const& call) {
            using call_t = std::decay_t<decltype(call)>;
            if constexpr (std::is_same_v<call_t, error_callback_t>)
                call(error);
            else if constexpr (std::is_same_v<call_t, qentry_callback_t>)
                call(error, qm::QEntry());
            else if constexpr (std::is_same_v<call_t, report_callback_t>)
                call(error, qm::ScanReport());
            else
                call(error, paths_t());
        },
        callback);
}

bool px_op_handler_t::refuse(callback_t const& callback)
{
    if (!cancelled())
        return false;
    // The callback and the error are copied into the posted function, which does not use the
    // handler, so it still runs properly if the handler is gone by then.
    boost::asio::post(io_, [callback, error = error_] { fail(callback, error); });
    return true;
}

// Serial 0 is never given: after 4294967295 the increment yields 0 and the loop goes on to 1.
// Timed-out serials count as in use, since a late answer to the old request would otherwise
// complete the new one.
std::uint32_t px_op_handler_t::file(callback_t callback)
{
    // After a wrap the serials still in use are passed over.
    do
        ++serial_;
    while (serial_ == 0 || pending_.count(serial_) != 0 || timed_out_.count(serial_) != 0);
    std::uint32_t const serial = serial_;
    pending_t& entry = pending_[serial];
    entry.callback = std::move(callback);
    entry.timer.reset(new boost::asio::steady_timer(io_, wait_limit_));
    // A weak pointer keeps the timer from holding the handler alive. It is empty when no
    // std::shared_ptr owns the handler, and the time limit would then do nothing.
    std::weak_ptr<px_op_handler_t> const weak = weak_from_this();
    // Erasing an entry destroys its timer, which aborts the wait with an error code, so an
    // answered request does not time out.
    entry.timer->async_wait([weak, serial](boost::system::error_code const& ec) {
        auto self = weak.lock();
        if (!ec && self)
            self->on_time_out(serial);
    });
    return serial;
}

void px_op_handler_t::on_time_out(std::uint32_t serial)
{
    // A wait that had already expired may be queued when the answer arrives; its serial is then
    // gone and nothing is left to do.
    auto found = pending_.find(serial);
    if (found == pending_.end())
        return;
    // The callback is moved out before the erase, which would destroy it with the entry.
    callback_t callback = std::move(found->second.callback);
    pending_.erase(found);
    remember_timed_out(serial);
    NB_LOG(NB_LOG_WARNING, delegate_->handler_name() + ": request " + std::to_string(serial)
                               + " to the operation handler unanswered after "
                               + std::to_string(wait_limit_.count()) + " ms: cancelled");
    qm::Error error;
    nb_set_error_from_code(error, nb_errno_code(ECANCELED));
    fail(callback, error);
}

void px_op_handler_t::remember_timed_out(std::uint32_t serial)
{
    // The set answers lookups and the queue keeps the age. When the 1025th serial comes in, the
    // oldest is forgotten, and a late answer to it gets EC_INVALID_ARGUMENT. complete() removes a
    // serial from the set only, so the erase below may find nothing.
    timed_out_.insert(serial);
    timed_out_order_.push_back(serial);
    if (timed_out_order_.size() > max_timed_out) {
        timed_out_.erase(timed_out_order_.front());
        timed_out_order_.pop_front();
    }
}

// ---- Requests

void px_op_handler_t::async_cure(std::string const& path, report_callback_t callback)
{
    if (refuse(callback))
        return;
    // file() runs before the delegate is entered, so the entry is in place however soon the answer
    // comes.
    delegate_->handle_cure_request(file(std::move(callback)), path);
}

void px_op_handler_t::async_quarantine(qm::QEntry qentry, qentry_callback_t callback)
{
    if (refuse(callback))
        return;
    delegate_->handle_quarantine_request(file(std::move(callback)), std::move(qentry));
}

void px_op_handler_t::async_delete(std::string const& path, std::uint64_t st_dev, std::uint64_t st_ino,
                                   error_callback_t callback)
{
    if (refuse(callback))
        return;
    delegate_->handle_delete_request(file(std::move(callback)), path, identity(st_dev, st_ino));
}

void px_op_handler_t::async_restore_qentry(qm::QEntry qentry, std::string const& restore_path,
                                           std::uint64_t st_dev, std::uint64_t st_ino, error_callback_t callback)
{
    if (refuse(callback))
        return;
    delegate_->handle_restore_qentry_request(file(std::move(callback)), std::move(qentry), restore_path,
                                             identity(st_dev, st_ino));
}

void px_op_handler_t::async_discovery(paths_t const& site, paths_t const& qpath, paths_callback_t callback)
{
    if (refuse(callback))
        return;
    delegate_->handle_discovery_request(file(std::move(callback)), site, qpath);
}

void px_op_handler_t::async_update_qentry(qm::QEntry qentry, error_callback_t callback)
{
    if (refuse(callback))
        return;
    delegate_->handle_update_qentry_request(file(std::move(callback)), std::move(qentry));
}

// ---- Responses

template <class K>
boost::system::error_code px_op_handler_t::complete(std::uint32_t serial, std::function<void(K&)> const& call)
{
    auto found = pending_.find(serial);
    if (found == pending_.end()) {
        // The erase lets one late answer to a timed-out request pass as success; a second answer
        // with that serial is refused.
        if (timed_out_.erase(serial) == 0)
            return invalid_argument();
        return boost::system::error_code();
    }
    // The kind is checked before anything is taken out, so a mismatched answer leaves the request
    // and its running timer as they were.
    if (!std::holds_alternative<K>(found->second.callback))
        return invalid_argument();
    K callback = std::move(std::get<K>(found->second.callback));
    pending_.erase(found);
    call(callback);
    return boost::system::error_code();
}

boost::system::error_code px_op_handler_t::on_cure_response(std::uint32_t serial, qm::ScanReport const& report)
{
    // A cure answer carries no error of its own, so the callback gets an empty one with the
    // report.
    return complete<report_callback_t>(serial, [&report](report_callback_t& c) { c(qm::Error(), report); });
}

boost::system::error_code px_op_handler_t::on_quarantine_response(std::uint32_t serial, qm::QEntry const& qentry,
                                                                  qm::Error const& error)
{
    return complete<qentry_callback_t>(serial, [&](qentry_callback_t& c) { c(error, qentry); });
}

boost::system::error_code px_op_handler_t::on_delete_response(std::uint32_t serial, qm::Error const& error)
{
    return complete<error_callback_t>(serial, [&error](error_callback_t& c) { c(error); });
}

boost::system::error_code px_op_handler_t::on_restore_qentry_response(std::uint32_t serial, qm::Error const& error)
{
    // Restores wait with the same callback type as deletes, so the same completion serves them;
    // updates below do likewise.
    return on_delete_response(serial, error);
}

boost::system::error_code px_op_handler_t::on_update_qentry_response(std::uint32_t serial, qm::Error const& error)
{
    return on_delete_response(serial, error);
}

boost::system::error_code px_op_handler_t::on_discovery_response(std::uint32_t serial, paths_t const& qpath,
                                                                 qm::Error const& error)
{
    return complete<paths_callback_t>(serial, [&](paths_callback_t& c) { c(error, qpath); });
}

void px_op_handler_t::cancel(boost::system::error_code const& ec)
{
    // The error is set before any callback runs, so a request made from inside one is refused
    // instead of being filed.
    nb_set_error_from_code(error_, ec);
    std::map<std::uint32_t, pending_t> taken;
    // The loop walks a map of its own, so callbacks that reach this handler cannot disturb it. A
    // second cancel() finds nothing pending and only replaces the error.
    taken.swap(pending_);
    for (auto& entry : taken) {
        entry.second.timer.reset();
        fail(entry.second.callback, error_);
    }
}
