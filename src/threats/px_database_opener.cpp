#include "threats/px_database_opener.h"

#include <memory>
#include <utility>

#include <boost/thread/future.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"

px_database_opener_t::px_database_opener_t(px_inventory_t& registry, base_of_t base_of)
    : registry_(registry), base_of_(std::move(base_of))
{
}

bool px_database_opener_t::placed(px_config_t const& config) const
{
    return config.has_config() && base_of_(config).parent_path().is_absolute();
}

bool px_database_opener_t::unconfigured() const
{
    return registry_.config.has_config() && !placed(registry_.config);
}

void px_database_opener_t::open(px_sqlite_connector_t& connector, px_sqlite_connector_t::open_t const& open)
{
    auto promise = std::make_shared<boost::promise<boost::filesystem::path>>();
    connector.connect(promise->get_future().share(), open);
    if (placed(registry_.config)) {
        promise->set_value(base_of_(registry_.config));
        return;
    }
    config_connection_ = registry_.config_signal.connect(
        [this, promise](px_config_t const& config) {
            if (!placed(config))
                return;
            promise->set_value(base_of_(config));
            config_connection_.disconnect();
        },
        boost::signals2::at_back);
}
