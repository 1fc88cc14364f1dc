// Holder of the daemon's current configuration, a qm::PellaxConfig received
// whole from the configuration daemon and replaced whole by each new one.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "pellax_config.pb.h"

class px_config_t
{
public:
    px_config_t();
    ~px_config_t();

    px_config_t(px_config_t const&) = delete;
    px_config_t& operator=(px_config_t const&) = delete;

    // Whether a configuration is held (from the first one on, always).
    bool has_config() const noexcept { return static_cast<bool>(config_); }

    // Takes the new record (held from here on, whatever follows), sets the
    // log threshold from log_level and installs the sink of actual_log.
    // A sink that cannot be built: Error line, then qm::EC_BAD_CONFIG thrown.
    // Logs at Info when the first configuration (or one that turns them off)
    // leaves the verdict cache off or places no databases (no absolute
    // var_lib_dir). Logs a Warning naming the directory a relative (or
    // unset) run_dir resolves to from the working directory, when the first
    // configuration has one or a later one changes run_dir to one.
    void set(std::unique_ptr<qm::PellaxConfig> config);

    // Field accessors: the held record's fields, unset ones as 0, false or
    // empty (also before the first configuration).
    bool debug_client_ipc() const;
    bool debug_scan() const;
    bool debug_flow_scan() const;
    bool debug_proxy_scan() const;
    bool debug_cache() const;
    std::uint32_t max_cache_size() const;
    std::uint32_t rescan_interval() const;
    std::uint32_t kp_queue_size() const;
    // Whether kp_queue_size was set at all (an unset one reads as 0).
    bool has_kp_queue_size() const;
    bool use_cloud() const;
    // Mesh lookups are off: always false, with or without a configuration.
    bool use_trelk() const noexcept { return false; }

    // var_lib_dir as configured.
    boost::filesystem::path var_lib_dir() const;
    // var_lib_dir joined with the threats store's name (no extension).
    boost::filesystem::path threats_db_path() const;
    // var_lib_dir joined with the quarantine database's name.
    boost::filesystem::path quarantine_db_path() const;
    // run_dir joined with the hidden directory of the client sockets.
    boost::filesystem::path socket_dir() const;

    // The fixed names the derived paths append.
    static char const* const threats_db_name;
    static char const* const quarantine_db_name;
    static char const* const socket_dir_name;

private:
    qm::PellaxConfig const& held() const;

    std::unique_ptr<qm::PellaxConfig> config_;
};
