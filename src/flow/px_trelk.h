// Mesh daemon client (idle while mesh lookups are off).
// For now only what the registry needs to hold it in its place.
#pragma once

class px_inventory_t;

class px_trelk_t
{
public:
    explicit px_trelk_t(px_inventory_t& inventory);
    ~px_trelk_t();

    px_trelk_t(px_trelk_t const&) = delete;
    px_trelk_t& operator=(px_trelk_t const&) = delete;
};
