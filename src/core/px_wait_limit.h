// Time limits the environment may shorten for tests.
#pragma once

#include <chrono>

// The whole number of milliseconds in the environment variable `name`, or
// `standard` when it is unset or not such a number.
std::chrono::milliseconds px_env_milliseconds(char const* name, std::chrono::milliseconds standard);

// How long the daemon waits for a peer that has to answer for an operation
// to go on (a client's operation handler, the storage monitor): 60 s, or
// PELLAX_WAIT_LIMIT_MS, read once, at first use.
std::chrono::milliseconds px_wait_limit();
