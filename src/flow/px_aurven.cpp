#include "flow/px_aurven.h"

px_aurven_t::px_aurven_t(px_inventory_t&) {}

px_aurven_t::~px_aurven_t() = default;
