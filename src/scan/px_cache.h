// Verdict cache: reports and SHA-1 per inode.
// For now only what the registry needs to hold it in its place.
#pragma once

class px_inventory_t;

class px_cache_t
{
public:
    explicit px_cache_t(px_inventory_t& inventory);
    ~px_cache_t();

    px_cache_t(px_cache_t const&) = delete;
    px_cache_t& operator=(px_cache_t const&) = delete;
};
