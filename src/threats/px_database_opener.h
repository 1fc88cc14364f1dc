// Opens a database in the configured var_lib_dir through a connector: at
// once when the held configuration names an absolute var_lib_dir, otherwise
// at the first later configuration that does. Only an absolute var_lib_dir
// places a database: an empty or relative one would put root's files
// wherever the daemon happens to run.
//
// Event-loop thread; the registry and the connector outlive the opener.
#pragma once

#include <functional>

#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "threats/px_sqlite_connector.h"

class px_config_t;
class px_inventory_t;

class px_database_opener_t
{
public:
    // The base path of the database (no ".db") in a configuration.
    using base_of_t = std::function<boost::filesystem::path(px_config_t const&)>;

    px_database_opener_t(px_inventory_t& registry, base_of_t base_of);

    // Queues one opening on the connector; a later call replaces an opening
    // still waiting for its configuration.
    void open(px_sqlite_connector_t& connector, px_sqlite_connector_t::open_t const& open);

    // True while the held configuration places no database: none opens
    // until a later configuration names an absolute var_lib_dir. False
    // before the first configuration, which may still name one.
    bool unconfigured() const;

private:
    bool placed(px_config_t const& config) const;

    px_inventory_t& registry_;
    base_of_t base_of_;
    // The slot waiting for a configuration.
    boost::signals2::scoped_connection config_connection_;
};
