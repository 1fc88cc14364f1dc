// The daemon's implementation of the quarantine engine's delegate: it
// reaches the registry's components for the engine and opens the quarantine
// database in the configured var_lib_dir, on a worker of its own.
//
// Event-loop thread only; its callbacks run there too. The registry outlives
// it.
#pragma once

#include <memory>

#include <boost/signals2/connection.hpp>

#include "quarantine/px_quarantine_engine.h"

class px_inventory_t;

class px_quarantine_engine_delegate_t : public px_quarantine_engine_t::delegate_t
{
public:
    explicit px_quarantine_engine_delegate_t(px_inventory_t& inventory);
    ~px_quarantine_engine_delegate_t() override;
    px_quarantine_engine_delegate_t(px_quarantine_engine_delegate_t const&) = delete;
    px_quarantine_engine_delegate_t& operator=(px_quarantine_engine_delegate_t const&) = delete;

    void stop() override;
    // Connects `new_entry` and `record_qdir` to the mover until stop().
    std::unique_ptr<px_quarantine_engine_t::quarantine_t> create_quarantine(
        new_entry_t const& new_entry, record_qdir_t const& record_qdir,
        std::shared_ptr<px_task_queue_t> const& queue) override;
    // Waits for the first configuration that names an absolute var_lib_dir
    // when the held one does not; the file is chosen and opened by the
    // connector (a new one on every later call).
    void async_get_database(database_callback_t const& callback) override;
    // The opener's refusal (px_database_opener_t::refusal).
    boost::system::error_code database_refusal() override;
    void async_check_token(std::string const& token, std::function<void(bool)> const& callback) override;
    bool has_discovery_handlers() override;
    // Asks every client registered for discovery, in registration order;
    // the callback gets the directories of the good answers, in the order
    // they came, once each has answered, failed (a Warning "Quarantine:
    // Discovery: ") or been given up after the wait limit. With no such
    // client it gets none, posted to the event loop.
    void async_handle_discovery(std::vector<std::string> const& sites, std::vector<std::string> const& qpaths,
                                std::function<void(std::vector<std::string>)> const& callback) override;
    boost::signals2::connection connect_config(std::function<void()> const& function) override;

private:
    class impl_t;
    px_inventory_t& registry_;
    std::unique_ptr<impl_t> impl_;
    boost::signals2::scoped_connection new_entry_;
    bool recorder_set_ = false;
};
