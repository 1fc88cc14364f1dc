#include "threats/px_healer.h"

px_healer_t::px_healer_t(px_inventory_t&) {}

px_healer_t::~px_healer_t() = default;
