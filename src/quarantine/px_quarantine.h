// Moves threat files into quarantine and deletes threat files.
// For now only what the registry needs to hold it in its place.
#pragma once

class px_inventory_t;

class px_quarantine_t
{
public:
    explicit px_quarantine_t(px_inventory_t& inventory);
    ~px_quarantine_t();

    px_quarantine_t(px_quarantine_t const&) = delete;
    px_quarantine_t& operator=(px_quarantine_t const&) = delete;
};
