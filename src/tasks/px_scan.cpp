#include "tasks/px_scan.h"

px_scan_t::px_scan_t(px_inventory_t&) {}

px_scan_t::~px_scan_t() = default;
