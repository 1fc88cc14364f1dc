// The fault injector (fault_shim.c) as end-to-end tests use it: the daemon's
// options that preload it with its rules, and the line it writes on the
// daemon's standard error when a rule acts.
//
//     px_fault_arm_t arm;
//     pellax_process_t daemon(arm.options("renameat2:1:EROFS:*.d2"));
//     ...                                   // set-up: no rule acts yet
//     arm.set(true);
//     ...                                   // the first rename to a data file fails
//     EXPECT_TRUE(px_fault_acted(daemon, "renameat2:1:EROFS:*.d2"));
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "common/pellax_process.h"
#include "common/scratch_dir.h"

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

// Whether the daemon's standard error holds the line the shim writes when
// `rule` (one CALL:COUNT:ACTION[:PATTERN]) acts.
inline bool px_fault_acted(pellax_process_t const& daemon, std::string const& rule)
{
    std::size_t const a = rule.find(':');
    std::size_t const b = rule.find(':', a + 1);
    std::size_t const c = rule.find(':', b + 1);
    std::string nth = rule.substr(a + 1, b - a - 1);
    if (!nth.empty() && nth.back() == '+')
        nth.pop_back();
    std::string const start =
        "px_fault_shim: " + rule.substr(0, a) + " #" + nth + " " + rule.substr(b + 1, c - b - 1) + ": ";
    for (auto const& line : daemon.stderr_lines())
        if (line.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

// The switch of PX_FAULTS_ARMED: a file in a scratch directory of its own;
// the rules count and act only while it exists. A fixture that starts the
// daemon in its constructor lists it as a base before the daemon's fixture,
// so that it exists by then.
class px_fault_arm_t
{
public:
    // Disarmed.
    px_fault_arm_t() : dir_("px-fault-arm") {}

    std::string path() const { return dir_.path() + "/armed"; }
    // The daemon's options with the shim, `rules` and this switch.
    pellax_options_t options(std::string const& rules, pellax_options_t base = {}) const
    {
        pellax_options_t o = px_fault_options(rules, std::move(base));
        o.env["PX_FAULTS_ARMED"] = path();
        return o;
    }
    void set(bool on) const
    {
        if (on)
            std::ofstream(path()).flush();
        else
            ::unlink(path().c_str());
    }

private:
    scratch_dir_t dir_;
};
