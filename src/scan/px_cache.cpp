#include "scan/px_cache.h"

px_cache_t::px_cache_t(px_inventory_t&) {}

px_cache_t::~px_cache_t() = default;
