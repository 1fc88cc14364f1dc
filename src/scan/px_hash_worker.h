// Digest worker: SHA-1 and SHA-256 of files off the main thread.
// For now only what the registry needs to hold it in its place.
#pragma once

class px_inventory_t;

class px_hash_worker_t
{
public:
    explicit px_hash_worker_t(px_inventory_t& inventory);
    ~px_hash_worker_t();

    px_hash_worker_t(px_hash_worker_t const&) = delete;
    px_hash_worker_t& operator=(px_hash_worker_t const&) = delete;
};
