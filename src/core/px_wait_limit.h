// How long the daemon waits for a peer that has to answer for an operation
// to go on (a client's operation handler, the storage monitor): 60 s, or the
// milliseconds of PELLAX_WAIT_LIMIT_MS in the environment (read once, at
// first use; a value that is not a whole number of milliseconds is ignored).
#pragma once

#include <chrono>

std::chrono::milliseconds px_wait_limit();
