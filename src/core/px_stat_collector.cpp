#include "core/px_stat_collector.h"

px_stat_collector_t::px_stat_collector_t(px_inventory_t&) {}

px_stat_collector_t::~px_stat_collector_t() = default;
