// The daemon's central registry: owns the configuration holder, the single
// event loop, the registry signals and one instance of every long-lived
// component, and arms SIGHUP, SIGTERM and SIGUSR1. Built once by the process
// entry on its stack from the inherited monitor descriptor; every component
// reaches the others through its public members.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/signal_type.hpp>

#include "core/px_config.h"
#include "core/px_var_lib_dir.h"
#include "pellax_config.pb.h"

class px_server_t;
class px_stat_collector_t;
class px_inode_lock_set_t;
class px_cache_t;
class px_attribute_manager_t;
class px_hash_worker_t;
class px_open_worker_t;
class px_aurven_t;
class px_trelk_t;
class px_cloud_lookup_t;
class px_eliminator_t;
class px_healer_t;
class px_quarantine_t;
class px_scan_t;
class px_op_handler_registry_t;
class px_morvad_tie_t;
class px_threats_engine_t;
class px_quarantine_engine_t;
class px_threat_file_ops_t;
class px_var_lib_watch_t;

// The daemon's event loop. It can drop its pending handlers (without calling
// them) while the components they refer to still exist, which the registry
// does at shutdown before it destroys its members.
class px_io_context_t : public boost::asio::io_context
{
public:
    using boost::asio::io_context::io_context;

    // Destroys every pending handler without calling it; what the
    // destructor does first. The context runs no more work afterwards.
    void drop_pending() { shutdown(); }
};

template <class Signature>
using px_signal_t = typename boost::signals2::signal_type<
    Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

class px_inventory_t
{
public:
    explicit px_inventory_t(int monitor_fd);
    ~px_inventory_t();

    px_inventory_t(px_inventory_t const&) = delete;
    px_inventory_t& operator=(px_inventory_t const&) = delete;

    // Applies a new configuration (px_config_t::set), checks its var_lib_dir
    // (var_lib) and watches its lock file (var_lib_watch), then emits
    // config_signal.
    // qm::EC_BAD_CONFIG from the holder passes through; no signal then.
    void set_config(std::unique_ptr<qm::PellaxConfig> config);
    // Keeps the engine's core fingerprint; emits fingerprint_signal on a change.
    void set_core_fingerprint(std::string const& fingerprint);

    boost::signals2::connection connect_stop(std::function<void()> slot);

    // The quarantine mover, as the threats engine's delegate asks it to
    // quarantine and delete threat files.
    px_threat_file_ops_t& threat_file_ops();
    // The cloud daemon's and the mesh daemon's clients, as the scan pipeline
    // asks them.
    px_cloud_lookup_t& cloud_lookup();
    px_cloud_lookup_t& mesh_lookup();

    // Members in the order they are built; destroyed in the reverse order.
    px_config_t config;
    px_var_lib_dir_t var_lib;
    px_io_context_t io;
    // Watches the lock file of var_lib's mark, and follows the handed
    // places wherever var_lib_dir goes while the daemon runs; after the
    // loop, before the rest.
    std::unique_ptr<px_var_lib_watch_t> var_lib_watch;
    std::string core_fingerprint;
    px_signal_t<void()> stop_signal;
    px_signal_t<void()> info_signal;
    px_signal_t<void(px_config_t const&)> config_signal;
    px_signal_t<void(std::string const&)> fingerprint_signal;
    std::unique_ptr<px_server_t> server;
    std::unique_ptr<px_stat_collector_t> stat_collector;
    std::unique_ptr<px_inode_lock_set_t> inode_locks;
    std::unique_ptr<px_cache_t> cache;
    std::unique_ptr<px_attribute_manager_t> attribute_manager;
    std::unique_ptr<px_hash_worker_t> hash_worker;
    std::unique_ptr<px_open_worker_t> open_worker;
    std::unique_ptr<px_aurven_t> aurven;
    std::unique_ptr<px_trelk_t> trelk;
    std::unique_ptr<px_eliminator_t> eliminator;
    std::unique_ptr<px_healer_t> healer;
    std::unique_ptr<px_quarantine_t> quarantine;
    std::unique_ptr<px_scan_t> scan;
    std::unique_ptr<px_op_handler_registry_t> op_handlers;
    std::shared_ptr<px_morvad_tie_t> morvad_tie;
    std::unique_ptr<px_threats_engine_t> threats_engine;
    std::unique_ptr<px_quarantine_engine_t> quarantine_engine;
    std::unique_ptr<boost::asio::signal_set> sighup_set;
    std::unique_ptr<boost::asio::signal_set> sigterm_set;
    std::unique_ptr<boost::asio::signal_set> sigusr1_set;

private:
    void wait_sighup();
    void wait_sigterm();
    void wait_sigusr1();
};
