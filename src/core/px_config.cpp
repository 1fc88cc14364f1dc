/*
 * Keeps the current configuration record and answers the daemon's questions from it. set()
 * replaces the record as a whole, applies its log settings and reports settings that switch
 * something off or depend on the working directory. The accessors read through held(), so a new
 * record shows in the next call.
 */
#include "core/px_config.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"

char const* const px_config_t::threats_db_name = "com.quelm.pellax.threats";
char const* const px_config_t::quarantine_db_name = "com.quelm.pellax.quarantine";
char const* const px_config_t::socket_dir_name = ".com.quelm.pellax";

px_config_t::px_config_t() = default;

px_config_t::~px_config_t() = default;

namespace {

// An empty path is not absolute, so an unset var_lib_dir counts the same as a relative one.
bool places_databases(qm::PellaxConfig const& config)
{
    return boost::filesystem::path(config.var_lib_dir()).is_absolute();
}

// A relative run_dir works, taken from the working directory the daemon was
// started in, and is said once with what it resolves to.
void warn_of_relative_run_dir(std::string const& run_dir)
{
    // The error_code form keeps an unreadable working directory from throwing; the warning is
    // still given, with the reason in place of the path.
    boost::system::error_code ec;
    boost::filesystem::path const cwd = boost::filesystem::current_path(ec);
    // With working directory /srv and run_dir "run", this says /srv/run.
    std::string const where = ec ? "a working directory that cannot be read (" + ec.message() + ")"
                                 : nb_log_quoted(run_dir.empty() ? cwd : cwd / run_dir);
    if (run_dir.empty())
        nb_log(NB_LOG_WARNING, "run_dir is unset: the client sockets are made in the daemon's working directory, "
                                   + where);
    else
        nb_log(NB_LOG_WARNING, "run_dir " + nb_log_quoted(run_dir)
                                   + " is not absolute: taken from the daemon's working directory, it is " + where);
}

} // namespace

// The config must not be null, as it is read at once. What the notices compare against is copied
// out first, because the move destroys the previous record.
void px_config_t::set(std::unique_ptr<qm::PellaxConfig> config)
{
    bool const first = !config_;
    bool const cache_was_on = config_ && config_->max_cache_size() != 0;
    bool const databases_were_placed = config_ && places_databases(*config_);
    std::string const run_dir_before = config_ ? config_->run_dir() : std::string();
    config_ = std::move(config);
    // Set before anything below is logged, so the notices already follow the new level.
    nb_log_threshold = nb_log_level_from_proto(config_->log_level());
    try {
        // An unset actual_log reads as the empty record: syslog, facility daemon.
        nb_log_apply_config(config_->actual_log());
    } catch (std::exception const& e) {
        // The text is logged here because the bare enum value thrown next carries none. It is not
        // a std::exception, so a handler for that type does not catch it. The new record and
        // threshold stay in place.
        NB_LOG(NB_LOG_ERROR, nb_exception_text(e));
        throw qm::EC_BAD_CONFIG;
    }
    // Said once at start, and again only when a later configuration turns
    // the setting off.
    if (nb_log_threshold <= NB_LOG_INFO) {
        // A size of 0 in the first configuration is reported, a second 0 is not; 100 followed by 0
        // is reported again.
        if (config_->max_cache_size() == 0 && (first || cache_was_on))
            nb_log(NB_LOG_INFO, "Cache: the verdict cache is off (max_cache_size is unset or 0)");
        if (!places_databases(*config_) && (first || databases_were_placed))
            nb_log(NB_LOG_INFO, "var_lib_dir is unset or not absolute: the threats and quarantine "
                                "databases are not opened until a configuration names one");
    }
    std::string const& run_dir = config_->run_dir();
    // Unlike the notices above, this one compares the value itself: going from one relative
    // run_dir to another warns again.
    if (nb_log_threshold <= NB_LOG_WARNING && !boost::filesystem::path(run_dir).is_absolute()
        && (first || run_dir != run_dir_before))
        warn_of_relative_run_dir(run_dir);
}

// Before the first configuration the accessors read the empty record, so a
// caller that runs too early sees the unset values instead of a null record.
qm::PellaxConfig const& px_config_t::held() const
{
    // The default instance lasts as long as the program, but a stored record ends with the next
    // set(), so do not keep the reference across one.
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
// Tells an unset size from one set to the default value, which kp_queue_size() alone cannot.
bool px_config_t::has_kp_queue_size() const { return held().has_kp_queue_size(); }
bool px_config_t::use_cloud() const { return held().use_cloud(); }

boost::filesystem::path px_config_t::var_lib_dir() const { return held().var_lib_dir(); }

boost::filesystem::path px_config_t::threats_db_path() const
{
    // With var_lib_dir unset this is the bare file name, a relative path, not an empty one.
    return boost::filesystem::path(held().var_lib_dir()) / threats_db_name;
}

boost::filesystem::path px_config_t::quarantine_db_path() const
{
    return boost::filesystem::path(held().var_lib_dir()) / quarantine_db_name;
}

boost::filesystem::path px_config_t::socket_dir() const
{
    // px_hold_socket_dir() splits this again into parent and last name, so socket_dir_name has to
    // stay a single path component.
    return boost::filesystem::path(held().run_dir()) / socket_dir_name;
}
