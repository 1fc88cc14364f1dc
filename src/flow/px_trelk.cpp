#include "flow/px_trelk.h"

px_trelk_t::px_trelk_t(px_inventory_t&) {}

px_trelk_t::~px_trelk_t() = default;
