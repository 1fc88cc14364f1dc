// The fault injector (fault_shim.c) as end-to-end tests use it: the daemon's
// options that preload it with its rules, and the line it writes on the
// daemon's standard error when a rule acts.
//
//     pellax_process_t daemon(px_fault_options("renameat2:1:EROFS:*.d2"));
//     ...
//     EXPECT_TRUE(daemon.has_line_starting(px_fault_line("renameat2", 1, "EROFS")));
#pragma once

#include <string>

#include "common/pellax_process.h"

// The built shim (next to the test executables).
inline std::string px_fault_shim_path() { return PX_BINARY_DIR "/tests/libpx_fault_shim.so"; }

// Options that start the daemon with the shim preloaded and PX_FAULTS set to
// `rules` (CALL:COUNT:ACTION[:PATTERN], ';' between rules; empty: none act).
inline pellax_options_t px_fault_options(std::string const& rules, pellax_options_t options = {})
{
    options.env["LD_PRELOAD"] = px_fault_shim_path();
    options.env["PX_FAULTS"] = rules;
    return options;
}

// The start of the line the shim writes when the rule of `call` acts at the
// `nth` matching call with `action` (the path follows it).
inline std::string px_fault_line(std::string const& call, unsigned long nth, std::string const& action)
{
    return "px_fault_shim: " + call + " #" + std::to_string(nth) + " " + action + ": ";
}
