/*
 * Prefixes the log lines of a scan task and filters them by the global threshold and the
 * debug_scan switch, which is read at construction and then kept current by the configuration
 * signal.
 */
#include "tasks/px_scan_log.h"

#include "core/px_inventory.h"
#include "framework/nb_log.h"

px_scan_log_t::px_scan_log_t(px_inventory_t& registry, std::uint32_t task_id)
    : prefix("Scan #" + std::to_string(task_id) + ": ")
    , debug_(registry.config.debug_scan())
    , connection_(registry.config_signal.connect(
          [this](px_config_t const& config) { on_config(config); }, boost::signals2::at_back))
{
}

void px_scan_log_t::on_config(px_config_t const& config)
{
    // Relaxed order is enough: the flag stands alone and publishes no other data.
    debug_.store(config.debug_scan(), std::memory_order_relaxed);
}

bool px_scan_log_t::admits(int level) const noexcept
{
    return nb_log_threshold <= level && (level != NB_LOG_DEBUG || debug());
}

bool px_scan_log_t::debug_enabled() const noexcept
{
    return admits(NB_LOG_DEBUG);
}

void px_scan_log_t::write_now(int level, std::string const& text) const
{
    nb_log(level, prefix + text);
}
