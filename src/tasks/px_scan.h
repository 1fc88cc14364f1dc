// Scan-task registry.
// For now only what the registry needs to hold it in its place.
#pragma once

class px_inventory_t;

class px_scan_t
{
public:
    explicit px_scan_t(px_inventory_t& inventory);
    ~px_scan_t();

    px_scan_t(px_scan_t const&) = delete;
    px_scan_t& operator=(px_scan_t const&) = delete;
};
