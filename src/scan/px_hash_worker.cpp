/*
 * Gives the worker a constructor that ignores its inventory and a defaulted destructor.
 */
#include "scan/px_hash_worker.h"

px_hash_worker_t::px_hash_worker_t(px_inventory_t&) {}

px_hash_worker_t::~px_hash_worker_t() = default;
