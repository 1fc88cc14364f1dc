// Cloud daemon client.
// For now only what the registry needs to hold it in its place.
#pragma once

class px_inventory_t;

class px_aurven_t
{
public:
    explicit px_aurven_t(px_inventory_t& inventory);
    ~px_aurven_t();

    px_aurven_t(px_aurven_t const&) = delete;
    px_aurven_t& operator=(px_aurven_t const&) = delete;
};
