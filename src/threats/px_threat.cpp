/*
 * Builds threat records and derives a threat's present state from its history. Events are appended
 * at the back, so both lookups walk it in reverse and stop at the first match.
 */
#include "threats/px_threat.h"

#include <ctime>
#include <utility>

#include "framework/nb_error.h"

namespace {

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

nb_event_t::nb_event_t(std::int32_t code) : event(code), moment(now()) {}

void nb_event_t::set_error(boost::system::error_code const& ec) { nb_set_error_from_code(error, ec); }

px_threat_t::px_threat_t(std::int64_t id, std::int64_t when, qm::ScanReport&& r, qm::FileStat&& s)
    : threat_id(id), moment(when), report(std::move(r)), stat(std::move(s))
{
}

px_threat_t::px_threat_t(std::int64_t id, std::int64_t when, std::uint64_t dev, std::uint64_t ino,
                         qm::ScanReport const& r)
    : threat_id(id), moment(when), report(r)
{
    // Only device and inode are given here; the other stat fields stay unset.
    stat.set_dev(dev);
    stat.set_ino(ino);
}

px_threat_t::px_threat_t(std::int64_t id, std::int64_t when, std::uint64_t dev, std::uint64_t ino,
                         qm::ScanReport&& r)
    : threat_id(id), moment(when), report(std::move(r))
{
    stat.set_dev(dev);
    stat.set_ino(ino);
}

nb_event_t& px_threat_t::add_event(std::int32_t code)
{
    // The returned reference points into the vector, so a later add_event may invalidate it.
    history.emplace_back(code);
    return history.back();
}

std::string px_threat_t::current_path() const
{
    // Detected at /a, moved to /b, then deleted: the delete event has no new_path and is passed
    // over, giving /b.
    for (auto e = history.rbegin(); e != history.rend(); ++e)
        if (e->report.has_new_path())
            return e->report.new_path();
    return report.object();
}

bool px_threat_t::path_changed() const { return current_path() != report.object(); }

qm::ScanReport px_threat_t::latest_event_report() const
{
    // Quarantine, delete and ignore events carry no report, so an earlier cure's report is still
    // found behind them.
    for (auto e = history.rbegin(); e != history.rend(); ++e)
        if (e->report.IsInitialized() && e->report.has_object())
            return e->report;
    return qm::ScanReport();
}
