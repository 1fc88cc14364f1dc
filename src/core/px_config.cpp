#include "core/px_config.h"

#include <exception>
#include <utility>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"

char const* const px_config_t::threats_db_name = "com.quelm.pellax.threats";
char const* const px_config_t::quarantine_db_name = "com.quelm.pellax.quarantine";
char const* const px_config_t::socket_dir_name = ".com.quelm.pellax";

px_config_t::px_config_t() = default;

px_config_t::~px_config_t() = default;

void px_config_t::set(std::unique_ptr<qm::PellaxConfig> config)
{
    config_ = std::move(config);
    nb_log_threshold = nb_log_level_from_proto(config_->log_level());
    try {
        // An unset actual_log reads as the empty record: syslog, facility daemon.
        nb_log_apply_config(config_->actual_log());
    } catch (std::exception const& e) {
        if (nb_log_threshold <= NB_LOG_ERROR)
            nb_log(NB_LOG_ERROR, nb_exception_text(e));
        throw qm::EC_BAD_CONFIG;
    }
}

// Before the first configuration the accessors read the empty record, so a
// caller that runs too early sees the unset values instead of a null record.
qm::PellaxConfig const& px_config_t::held() const
{
    return config_ ? *config_ : qm::PellaxConfig::default_instance();
}

bool px_config_t::debug_client_ipc() const { return held().debug_client_ipc(); }
bool px_config_t::debug_scan() const { return held().debug_scan(); }
bool px_config_t::debug_flow_scan() const { return held().debug_flow_scan(); }
bool px_config_t::debug_proxy_scan() const { return held().debug_proxy_scan(); }
bool px_config_t::debug_cache() const { return held().debug_cache(); }
std::uint32_t px_config_t::max_cache_size() const { return held().max_cache_size(); }
std::uint32_t px_config_t::rescan_interval() const { return held().rescan_interval(); }
std::uint32_t px_config_t::kp_queue_size() const { return held().kp_queue_size(); }
bool px_config_t::use_cloud() const { return held().use_cloud(); }

boost::filesystem::path px_config_t::threats_db_path() const
{
    return boost::filesystem::path(held().var_lib_dir()) / threats_db_name;
}

boost::filesystem::path px_config_t::quarantine_db_path() const
{
    return boost::filesystem::path(held().var_lib_dir()) / quarantine_db_name;
}

boost::filesystem::path px_config_t::socket_dir() const
{
    return boost::filesystem::path(held().run_dir()) / socket_dir_name;
}
