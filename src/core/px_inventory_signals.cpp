/*
 * Passes on what reaches the daemon from outside, a new configuration, a changed fingerprint or a
 * process signal, through the inventory's own boost signals. SIGHUP starts a round trip: its
 * handler asks the tie for the configuration, and the answer comes back later through set_config.
 * Each wait serves one delivery, so a handler that is to run again arms itself anew.
 */
#include "core/px_inventory.h"

#include <utility>

#include <boost/system/system_error.hpp>

#include "core/px_morvad_tie.h"
#include "core/px_var_lib_watch.h"
#include "error.pb.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"

void px_inventory_t::set_config(std::unique_ptr<qm::PellaxConfig> new_config)
{
    config.set(std::move(new_config));
    // var_lib is configured before its mark is taken for the watch, and config_signal fires last,
    // so its slots find config and var_lib already updated.
    var_lib.configure(config);
    if (var_lib_watch)
        var_lib_watch->watch(var_lib.mark());
    config_signal(config);
}

void px_inventory_t::set_core_fingerprint(std::string const& fingerprint)
{
    if (fingerprint == core_fingerprint)
        return;
    core_fingerprint = fingerprint;
    fingerprint_signal(core_fingerprint);
}

boost::signals2::connection px_inventory_t::connect_stop(std::function<void()> slot)
{
    return stop_signal.connect(std::move(slot), boost::signals2::at_back);
}

void px_inventory_t::wait_sighup()
{
    sighup_set->async_wait([this](boost::system::error_code const& ec, int) {
        // A cancelled wait returns before it touches the inventory, which may be going away.
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            throw boost::system::system_error(ec, "SIGHUP");
        NB_LOG(NB_LOG_NOTICE, "SIGHUP received, config will be ordered from Morvad");
        morvad_tie->get_config_request();
        wait_sighup();
    });
}

void px_inventory_t::wait_sigterm()
{
    sigterm_set->async_wait([](boost::system::error_code const& ec, int) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            throw boost::system::system_error(ec, "SIGTERM");
        NB_LOG(NB_LOG_NOTICE, "Termination signal received, exiting...");
        // Leaves the event loop's run call as an exception, so this wait is not armed again.
        throw qm::EC_APP_TERMINATED;
    });
}

void px_inventory_t::wait_sigusr1()
{
    sigusr1_set->async_wait([this](boost::system::error_code const& ec, int) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        if (ec)
            throw boost::system::system_error(ec, "SIGUSR1");
        NB_LOG(NB_LOG_NOTICE, "SIGUSR1 received, info will be printed");
        info_signal();
        wait_sigusr1();
    });
}
