// Statistics collector: counts what the daemon did for each client process
// (origin, pid) and hands the counts of every second to the monitor link,
// which sends them to the configuration daemon as MY_STAT_NOTIFICATION.
// Each message carries the counts of one interval only, plus the number of
// client and storage-monitor links.
//
// Everything runs on the event-loop thread; nothing is locked.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include "application.pb.h"
#include "core/px_scan_counts.h"
#include "pellax_appstat.pb.h"

class px_inventory_t;

// Emitted with +1 when a client link has been created and has started
// reading, and with -1 when it is torn down.
extern boost::signals2::signal<void(int)> px_client_count_signal;
// Emitted with +1 when the storage monitor's link has been set up, and with
// -1 when it is destroyed.
extern boost::signals2::signal<void(int)> px_lorvik_count_signal;

class px_stat_collector_t
{
public:
    // Counts of one (origin, pid) in the current interval.
    struct counters_t
    {
        std::uint64_t scanned_files = 0;
        std::uint64_t scanned_bytes = 0;
        std::uint64_t cache_hit_files = 0;
        std::uint64_t cured = 0;
        std::uint64_t quarantined = 0;
        std::uint64_t deleted = 0;
        std::map<std::int32_t, std::uint64_t> errors;   // by qm::ScanError
        std::map<std::int32_t, std::uint64_t> viruses;  // by qm::VirusType
    };

    // Threat history event codes that count as a neutralisation.
    enum : std::int32_t { EVENT_CURED = 2, EVENT_QUARANTINED = 3, EVENT_DELETED = 4 };

    // Connects to both link-count signals and arms the one-second timer.
    explicit px_stat_collector_t(px_inventory_t& inventory);
    ~px_stat_collector_t();

    px_stat_collector_t(px_stat_collector_t const&) = delete;
    px_stat_collector_t& operator=(px_stat_collector_t const&) = delete;

    // One scanned object (file or boot record), with what it adds
    // (px_scan_counts of its report).
    void count_scan(qm::Application origin, std::int32_t pid, px_scan_counts_t const& counts);
    // One verdict answered from the verdict cache without scanning.
    void count_cache_hit(qm::Application origin, std::int32_t pid);
    // A threat history event stored for the client (origin, pid): 2 cured,
    // 3 quarantined, 4 deleted; any other code counts nothing but still
    // reports the client in this interval.
    void count_threat_event(qm::Application origin, std::int32_t pid, std::int32_t event);
    // Slot of both link-count signals: +n links opened, -n links closed.
    void count_link(int n);

private:
    using key_t = std::pair<std::int32_t, std::int32_t>;  // (origin, pid)

    counters_t& entry(qm::Application origin, std::int32_t pid);
    void arm_timer();
    void on_timer(boost::system::error_code const& ec);

    px_inventory_t& inventory;
    boost::asio::steady_timer timer;
    std::map<key_t, counters_t> stats;
    std::uint32_t base = 0;
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    boost::signals2::scoped_connection client_link_connection;
    boost::signals2::scoped_connection lorvik_link_connection;
};
