#include "quarantine/px_quarantine.h"

px_quarantine_t::px_quarantine_t(px_inventory_t&) {}

px_quarantine_t::~px_quarantine_t() = default;
