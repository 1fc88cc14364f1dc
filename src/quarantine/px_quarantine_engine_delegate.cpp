#include "quarantine/px_quarantine_engine_delegate.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/future.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_log.h"
#include "quarantine/px_quarantine_actor.h"
#include "quarantine/px_quarantine_data_base_sqlite.h"
#include "threats/px_sqlite_connector.h"

namespace {

int const journal_mode_wal = 4;
int const synchronous_normal = 1;

// Only an absolute var_lib_dir places the database: an empty or relative one
// would put root's files wherever the daemon happens to run.
bool names_var_lib_dir(px_config_t const& config)
{
    return config.has_config() && config.quarantine_db_path().parent_path().is_absolute();
}

}  // namespace

class px_quarantine_engine_delegate_t::impl_t
{
public:
    explicit impl_t(px_inventory_t& registry) : connector_(registry.io), registry_(registry) {}

    void async_get_database(database_callback_t const& callback);

private:
    // Destroyed first: its worker is interrupted and joined.
    px_sqlite_connector_t connector_;
    px_inventory_t& registry_;
    // The slot waiting for the first configuration.
    boost::signals2::scoped_connection config_connection_;
};

void px_quarantine_engine_delegate_t::impl_t::async_get_database(database_callback_t const& callback)
{
    auto promise = std::make_shared<boost::promise<boost::filesystem::path>>();
    connector_.connect(promise->get_future().share(),
                       [callback](boost::filesystem::path const& file, boost::filesystem::path const& replaced,
                                  px_task_queue_t& queue) {
                           std::shared_ptr<px_quarantine_data_base_t> database =
                               std::make_shared<px_quarantine_data_base_sqlite_t>(
                                   file.string(), journal_mode_wal, synchronous_normal,
                                   nb_log_threshold <= NB_LOG_DEBUG, replaced.string());
                           queue.post([&] { callback(file.string(), database); });
                       });
    if (names_var_lib_dir(registry_.config)) {
        promise->set_value(registry_.config.quarantine_db_path());
        return;
    }
    config_connection_ = registry_.config_signal.connect(
        [this, promise](px_config_t const& config) {
            if (!names_var_lib_dir(config))
                return;
            promise->set_value(config.quarantine_db_path());
            config_connection_.disconnect();
        },
        boost::signals2::at_back);
}

px_quarantine_engine_delegate_t::px_quarantine_engine_delegate_t(px_inventory_t& inventory)
    : registry_(inventory), impl_(std::make_unique<impl_t>(inventory))
{
}

px_quarantine_engine_delegate_t::~px_quarantine_engine_delegate_t() = default;

void px_quarantine_engine_delegate_t::stop() { impl_.reset(); }

std::unique_ptr<px_quarantine_engine_t::quarantine_t> px_quarantine_engine_delegate_t::create_quarantine(
    new_entry_t const& new_entry)
{
    return std::make_unique<px_quarantine_actor_t>(registry_, new_entry);
}

void px_quarantine_engine_delegate_t::async_get_database(database_callback_t const& callback)
{
    if (impl_)
        impl_->async_get_database(callback);
}

void px_quarantine_engine_delegate_t::async_check_token(std::string const& token,
                                                        std::function<void(bool)> const& callback)
{
    registry_.morvad_tie->async_check_token(
        token, [callback](boost::optional<qm::Application> const& app) { callback(static_cast<bool>(app)); });
}

void px_quarantine_engine_delegate_t::async_handle_discovery(
    std::vector<std::string> const&, std::vector<std::string> const&,
    std::function<void(std::vector<std::string>)> const& callback)
{
    boost::asio::post(registry_.io, [callback] { callback({}); });
}

boost::signals2::connection px_quarantine_engine_delegate_t::connect_config(std::function<void()> const& function)
{
    return registry_.config_signal.connect([function](px_config_t const&) { function(); }, boost::signals2::at_back);
}
