// The registry's constructor and destructor: the one place that builds and
// destroys every component, so it lives above all of their folders.
#include "core/px_inventory.h"

#include <csignal>
#include <cstdint>

#include "client/px_server.h"
#include "core/px_morvad_tie.h"
#include "core/px_stat_collector.h"
#include "core/px_var_lib_watch.h"
#include "flow/px_aurven.h"
#include "flow/px_trelk.h"
#include "quarantine/px_quarantine.h"
#include "quarantine/px_quarantine_engine.h"
#include "quarantine/px_quarantine_engine_delegate.h"
#include "scan/px_cache.h"
#include "scan/px_hash_worker.h"
#include "scan/px_open_worker.h"
#include "scan/px_inode_lock.h"
#include "tasks/px_scan.h"
#include "threats/px_attribute_manager.h"
#include "threats/px_eliminator.h"
#include "threats/px_healer.h"
#include "threats/px_op_handler_registry.h"
#include "threats/px_threats_engine.h"
#include "threats/px_threats_engine_delegate.h"

px_inventory_t::px_inventory_t(int monitor_fd)
    : var_lib_watch(new px_var_lib_watch_t(io))
    , server(new px_server_t(*this))
    , stat_collector(new px_stat_collector_t(*this))
    , inode_locks(new px_inode_lock_set_t())
    , cache(new px_cache_t(*this))
    , attribute_manager(new px_attribute_manager_t())
    , hash_worker(new px_hash_worker_t(*this))
    , open_worker(new px_open_worker_t(io))
    , aurven(new px_aurven_t(*this))
    , trelk(new px_trelk_t(*this))
    , eliminator(new px_eliminator_t(io))
    , healer(new px_healer_t(*this))
    , quarantine(new px_quarantine_t(*this))
    , scan(new px_scan_t(*this))
    , op_handlers(new px_op_handler_registry_t(io))
    , morvad_tie(px_morvad_tie_t::create(
          *this, monitor_fd,
          {[this](std::uint32_t uid) { return server->create_client_socket(uid); },
           [this] { return server->create_lorvik_socket(); }}))
    , threats_engine(new px_threats_engine_t(io, std::make_shared<px_threats_engine_delegate_t>(*this)))
    , quarantine_engine(
          new px_quarantine_engine_t(io, std::make_shared<px_quarantine_engine_delegate_t>(*this)))
    , sighup_set(new boost::asio::signal_set(io, SIGHUP))
    , sigterm_set(new boost::asio::signal_set(io, SIGTERM))
    , sigusr1_set(new boost::asio::signal_set(io, SIGUSR1))
{
    wait_sighup();
    wait_sigterm();
    wait_sigusr1();
}

px_threat_file_ops_t& px_inventory_t::threat_file_ops()
{
    return *quarantine;
}

px_cloud_lookup_t& px_inventory_t::cloud_lookup()
{
    return *aurven;
}

px_cloud_lookup_t& px_inventory_t::mesh_lookup()
{
    return *trelk;
}

// Every holder of an inode key (flows and open proxies of client links, file
// scanners of scan tasks) must be gone before inode_locks is destroyed. Links
// and the flows and proxies they own live on in the handlers of their pending
// operations, which the event loop keeps until it is destroyed itself. So,
// after the stop signal: no new connections, no more POSIX signal waits, and
// every pending handler is dropped while all members still exist; only then
// are the members destroyed in reverse order.
px_inventory_t::~px_inventory_t()
{
    stop_signal();
    server->close_acceptors();
    sigusr1_set.reset();
    sigterm_set.reset();
    sighup_set.reset();
    io.drop_pending();

    quarantine_engine.reset();
    threats_engine.reset();
    morvad_tie.reset();
    op_handlers.reset();
    scan.reset();
    quarantine.reset();
    healer.reset();
    eliminator.reset();
    trelk.reset();
    aurven.reset();
    open_worker.reset();
    hash_worker.reset();
    attribute_manager.reset();
    cache.reset();
    inode_locks.reset();
    stat_collector.reset();
    server.reset();
    var_lib_watch.reset();
}
