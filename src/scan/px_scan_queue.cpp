/*
 * Keeps scan reports until their deadline passes or their serial is released, and then passes each
 * to released. push, release and on_timer end in reschedule, which hands over what is due and sets
 * the one timer for the first entry left, relying on entries_ to begin with the earliest deadline.
 */
#include "scan/px_scan_queue.h"

#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>

#include "framework/nb_log.h"
#include "scan/px_report.h"

void px_log_dropped_threat(std::string const& prefix, px_file_t const& file, qm::ScanReport const& report)
{
    // Tested first to save the walk over the report when the line would not be logged.
    if (nb_log_threshold > NB_LOG_NOTICE)
        return;
    boost::optional<qm::Virus> const virus = px_worst_virus(report);
    std::ostringstream s;
    s << prefix << "Threat " << (virus ? virus->name() : std::string("(none)")) << " in "
      << boost::filesystem::path(file.path) << " dropped: the cloud knows the file as clean";
    nb_log(NB_LOG_NOTICE, s.str());
}

px_timed_queue_t::px_timed_queue_t(boost::asio::io_context& io)
    : timer_(io)
{
}

px_timed_queue_t::~px_timed_queue_t() = default;

void px_timed_queue_t::push(std::chrono::steady_clock::time_point deadline, unsigned int serial,
                            qm::ScanReport const& report)
{
    entries_.emplace(deadline, entry_t(serial, report));
    reschedule();
}

void px_timed_queue_t::release(unsigned int serial)
{
    // The serial is not the key, and several entries may share it, so the search goes through to
    // the end.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.first != serial) {
            ++it;
            continue;
        }
        entry_t const entry = std::move(it->second);
        it = entries_.erase(it);
        released(entry);
    }
    reschedule();
}

void px_timed_queue_t::reschedule()
{
    while (!entries_.empty() && entries_.begin()->first <= std::chrono::steady_clock::now()) {
        // The entry leaves the queue before released sees it, and begin() is read afresh on each
        // turn.
        entry_t const entry = std::move(entries_.begin()->second);
        entries_.erase(entries_.begin());
        released(entry);
    }
    if (entries_.empty()) {
        timer_.cancel();
        return;
    }
    // Setting a new expiry cancels the wait still pending, so only the latest one calls
    // reschedule.
    timer_.expires_at(entries_.begin()->first);
    timer_.async_wait([this](boost::system::error_code const& ec) { on_timer(ec); });
}

px_timed_queue_t::entries_t px_timed_queue_t::take_all()
{
    // The entries go to the caller without a call to released.
    entries_t taken;
    taken.swap(entries_);
    timer_.cancel();
    return taken;
}

void px_timed_queue_t::on_timer(boost::system::error_code const& ec)
{
    // Destroying the timer also ends its wait this way, so no member may be used before this
    // return.
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "Timed queue timer");
    reschedule();
}
