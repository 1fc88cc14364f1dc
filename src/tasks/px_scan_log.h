// The log companion of one scan task: every line of the task and of its
// scanners, producer, walkers and process collector begins with "Scan #",
// the task id and ": ", and their Debug lines are written only while the
// configuration's debug_scan switch is on. The switch is read on the worker
// threads of the task's path producer while the main thread may change it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/signals2/connection.hpp>

class px_inventory_t;
class px_config_t;

class px_scan_log_t
{
public:
    px_scan_log_t(px_inventory_t& registry, std::uint32_t task_id);

    px_scan_log_t(px_scan_log_t const&) = delete;
    px_scan_log_t& operator=(px_scan_log_t const&) = delete;

    // "Scan #<id>: "
    std::string const prefix;

    bool debug() const noexcept { return debug_.load(std::memory_order_relaxed); }
    // Whether a Debug line would be written now.
    bool debug_enabled() const noexcept;

    // Writes prefix + text at `level` when the threshold admits it; a Debug
    // line also needs the switch. `text` is called only then.
    template <class F> void write(int level, F const& text) const
    {
        if (admits(level))
            write_now(level, text());
    }

private:
    void on_config(px_config_t const& config);
    bool admits(int level) const noexcept;
    void write_now(int level, std::string const& text) const;

    std::atomic<bool> debug_;
    boost::signals2::scoped_connection connection_;
};
