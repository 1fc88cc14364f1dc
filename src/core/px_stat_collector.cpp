/*
 * Counts pile up in a map keyed by origin and pid; once a second the timer handler copies the map
 * into one protobuf message, hands it to the inventory's morvad_tie and empties the map. Link
 * changes arrive through two global signals, go to in and out, and are folded into base at each
 * tick. The handler arms the next wait as its last step, so two waits are not pending at once.
 */
#include "core/px_stat_collector.h"

#include <chrono>

#include <boost/system/system_error.hpp>

#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"

boost::signals2::signal<void(int)> px_client_count_signal;
boost::signals2::signal<void(int)> px_lorvik_count_signal;

px_stat_collector_t::px_stat_collector_t(px_inventory_t& inventory_)
    : inventory(inventory_)
    , timer(inventory_.io)
{
    client_link_connection = px_client_count_signal.connect([this](int n) { count_link(n); });
    lorvik_link_connection = px_lorvik_count_signal.connect([this](int n) { count_link(n); });
    arm_timer();
}

px_stat_collector_t::~px_stat_collector_t() = default;

px_stat_collector_t::counters_t& px_stat_collector_t::entry(qm::Application origin, std::int32_t pid)
{
    return stats[key_t(static_cast<std::int32_t>(origin), pid)];
}

void px_stat_collector_t::count_scan(qm::Application origin, std::int32_t pid, px_scan_counts_t const& counts)
{
    counters_t& counters = entry(origin, pid);
    ++counters.scanned_files;
    counters.scanned_bytes += counts.size;
    for (auto const& virus : counts.viruses)
        counters.viruses[virus.first] += virus.second;
    if (counts.error)
        ++counters.errors[*counts.error];
}

void px_stat_collector_t::count_cache_hit(qm::Application origin, std::int32_t pid)
{
    ++entry(origin, pid).cache_hit_files;
}

void px_stat_collector_t::count_threat_event(qm::Application origin, std::int32_t pid, std::int32_t event)
{
    counters_t& counters = entry(origin, pid);
    switch (event) {
    case EVENT_CURED: ++counters.cured; break;
    case EVENT_QUARANTINED: ++counters.quarantined; break;
    case EVENT_DELETED: ++counters.deleted; break;
    default: break;
    }
}

void px_stat_collector_t::count_link(int n)
{
    // A negative n converts modulo 2^32, so subtracting it adds its magnitude: with out = 3 and n
    // = -1, 3 - 4294967295 wraps to 4. Zero also takes the else branch and changes nothing.
    if (n > 0)
        in += static_cast<std::uint32_t>(n);
    else
        out -= static_cast<std::uint32_t>(n);
}

void px_stat_collector_t::arm_timer()
{
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([this](boost::system::error_code const& ec) { on_timer(ec); });
}

void px_stat_collector_t::on_timer(boost::system::error_code const& ec)
{
    // An error, a cancelled wait included, leaves as an exception through whoever runs the
    // io_context, and no further tick is armed.
    if (ec)
        throw boost::system::system_error(ec, "Stat timer");

    qm::PellaxAppStat stat;
    for (auto const& item : stats) {
        counters_t const& counters = item.second;
        qm::PellaxScanStat& scan = *stat.add_scan();
        scan.set_origin(static_cast<qm::Application>(item.first.first));
        scan.set_pid(static_cast<std::uint32_t>(item.first.second));
        scan.set_scanned_files(counters.scanned_files);
        scan.set_scanned_bytes(counters.scanned_bytes);
        scan.set_cache_hit_files(counters.cache_hit_files);
        scan.set_cured(counters.cured);
        scan.set_quarantined(counters.quarantined);
        scan.set_deleted(counters.deleted);
        for (auto const& error : counters.errors) {
            qm::PellaxScanError& e = *scan.add_error();
            e.set_code(static_cast<qm::ScanError>(error.first));
            e.set_count(error.second);
        }
        for (auto const& virus : counters.viruses) {
            qm::PellaxVirus& v = *scan.add_virus();
            v.set_type(static_cast<qm::VirusType>(virus.first));
            v.set_count(virus.second);
        }
    }
    qm::PellaxClientStat& clients = *stat.mutable_clients();
    clients.set_base(base);
    clients.set_in(in);
    clients.set_out(out);
    // base goes out as the total at the start of the interval, so it moves on only after the
    // message has its values: base 5, in 2, out 1 are sent as they are, and the next message
    // starts from 6.
    base = base + in - out;
    in = 0;
    out = 0;

    inventory.morvad_tie->my_stat_notification(stat);
    // Dropping whole records, not just zeroing them, keeps ended processes from piling up in the
    // map.
    stats.clear();
    arm_timer();
}
