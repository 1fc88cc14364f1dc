// Cures threats through the scanning engine.
// For now only what the registry needs to hold it in its place.
#pragma once

class px_inventory_t;

class px_healer_t
{
public:
    explicit px_healer_t(px_inventory_t& inventory);
    ~px_healer_t();

    px_healer_t(px_healer_t const&) = delete;
    px_healer_t& operator=(px_healer_t const&) = delete;
};
