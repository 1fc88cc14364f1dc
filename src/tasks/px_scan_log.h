// The log companion of one scan task: the line prefix "Scan #<id>: " and the
// debug_scan switch, followed through every new configuration.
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
    px_scan_log_t(px_inventory_t& inventory, std::uint32_t task_id);

    px_scan_log_t(px_scan_log_t const&) = delete;
    px_scan_log_t& operator=(px_scan_log_t const&) = delete;

    void on_config(px_config_t const& config);

    std::string const prefix;
    std::atomic<bool> debug;

private:
    boost::signals2::scoped_connection config_connection_;
};
