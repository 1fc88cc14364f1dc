#include "tasks/px_scan_log.h"

#include "core/px_inventory.h"

px_scan_log_t::px_scan_log_t(px_inventory_t& inventory, std::uint32_t task_id)
    : prefix("Scan #" + std::to_string(task_id) + ": ")
    , debug(inventory.config.debug_scan())
    , config_connection_(inventory.config_signal.connect(
          [this](px_config_t const& config) { on_config(config); }, boost::signals2::at_back))
{
}

void px_scan_log_t::on_config(px_config_t const& config)
{
    debug = config.debug_scan();
}
