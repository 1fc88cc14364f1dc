// Statistics collector: counts per client process, sent to the configuration daemon every second.
// For now only what the registry needs to hold it in its place.
#pragma once

class px_inventory_t;

class px_stat_collector_t
{
public:
    explicit px_stat_collector_t(px_inventory_t& inventory);
    ~px_stat_collector_t();

    px_stat_collector_t(px_stat_collector_t const&) = delete;
    px_stat_collector_t& operator=(px_stat_collector_t const&) = delete;
};
