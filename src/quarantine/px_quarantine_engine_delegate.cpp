/*
 * Carries the engine's calls to the components held in the registry and turns their answers into
 * the callbacks the engine expects. Databases take another path: impl_ owns an opener and a
 * connector, and each request goes through them to a freshly made database object.
 * create_quarantine() hooks the engine into the mover, and stop() takes the hooks out again. Once
 * impl_ is gone, database requests are dropped and the refusal reads as success.
 */
#include "quarantine/px_quarantine_engine_delegate.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "core/px_config.h"
#include "core/px_inventory.h"
#include "core/px_morvad_tie.h"
#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "quarantine/px_quarantine_actor.h"
#include "quarantine/px_quarantine.h"
#include "quarantine/px_quarantine_data_base_sqlite.h"
#include "threats/px_database_opener.h"
#include "threats/px_op_handler_registry.h"
#include "threats/px_sqlite_connector.h"


class px_quarantine_engine_delegate_t::impl_t
{
public:
    explicit impl_t(px_inventory_t& registry)
        : connector_(registry.io), opener_(registry, px_config_t::quarantine_db_name)
    {
    }

    void async_get_database(database_callback_t const& callback);
    boost::system::error_code refusal() const { return opener_.refusal(); }

private:
    // Its worker is interrupted and joined when it goes.
    px_sqlite_connector_t connector_;
    // Declared after connector_ and so destroyed before it: the opener is gone by the time the
    // connector joins its worker.
    px_database_opener_t opener_;
};

void px_quarantine_engine_delegate_t::impl_t::async_get_database(database_callback_t const& callback)
{
    opener_.open(connector_, [callback](px_database_place_t const& place, px_task_queue_t& queue) {
        auto const database = px_make_database<px_quarantine_data_base_sqlite_t, px_quarantine_data_base_t>(
            place, nb_log_threshold <= NB_LOG_DEBUG);
        // The posted function borrows `callback`, `place` and `database` by reference, so it has
        // to be finished before this lambda returns.
        queue.post([&] { callback(place.shown, database); });
    });
}

px_quarantine_engine_delegate_t::px_quarantine_engine_delegate_t(px_inventory_t& inventory)
    : registry_(inventory), impl_(std::make_unique<impl_t>(inventory))
{
}

px_quarantine_engine_delegate_t::~px_quarantine_engine_delegate_t() = default;

void px_quarantine_engine_delegate_t::stop()
{
    // First, so that nothing is opened for an engine that is ending. A second stop() finds impl_
    // empty, the connection closed and the flag false, and changes nothing.
    impl_.reset();
    new_entry_.disconnect();
    // Only a recorder installed through this object is removed, and only while the mover still
    // exists. The destructor does not do this, so stop() has to come before destruction.
    if (recorder_set_ && registry_.quarantine)
        registry_.quarantine->set_qdir_recorder(nullptr);
    recorder_set_ = false;
}

std::unique_ptr<px_quarantine_engine_t::quarantine_t> px_quarantine_engine_delegate_t::create_quarantine(
    new_entry_t const& new_entry, record_qdir_t const& record_qdir, std::shared_ptr<px_task_queue_t> const& queue)
{
    // The mover must exist by now, as it is not checked. Assigning to the scoped connection also
    // cuts an earlier one, so an entry is not reported twice after a repeated call.
    new_entry_ = registry_.quarantine->new_entry.connect(new_entry);
    registry_.quarantine->set_qdir_recorder(record_qdir);
    recorder_set_ = true;
    return std::make_unique<px_quarantine_actor_t>(registry_, queue);
}

void px_quarantine_engine_delegate_t::async_get_database(database_callback_t const& callback)
{
    // After stop() the callback is dropped without being called.
    if (impl_)
        impl_->async_get_database(callback);
}

boost::system::error_code px_quarantine_engine_delegate_t::database_refusal()
{
    return impl_ ? impl_->refusal() : boost::system::error_code();
}

void px_quarantine_engine_delegate_t::async_check_token(std::string const& token,
                                                        std::function<void(bool)> const& callback)
{
    // Only whether the token belongs to an application is passed on; an empty optional becomes
    // false.
    registry_.morvad_tie->async_check_token(
        token, [callback](boost::optional<qm::Application> const& app) { callback(static_cast<bool>(app)); });
}

bool px_quarantine_engine_delegate_t::has_discovery_handlers()
{
    return registry_.op_handlers && !registry_.op_handlers->discovery_handlers().empty();
}

void px_quarantine_engine_delegate_t::async_handle_discovery(
    std::vector<std::string> const& sites, std::vector<std::string> const& qpaths,
    std::function<void(std::vector<std::string>)> const& callback)
{
    // A list of its own, so a client that registers or leaves during the loop does not disturb it.
    auto const handlers = registry_.op_handlers ? registry_.op_handlers->discovery_handlers()
                                                : std::vector<px_op_handler_registry_t::handler_ptr_t>();
    if (handlers.empty()) {
        boost::asio::post(registry_.io, [callback] { callback({}); });
        return;
    }
    // Every answer counts, a failed or cancelled one (the link went, the
    // wait limit passed) included: the last one hands the whole list on.
    auto const found = std::make_shared<std::vector<std::string>>();
    // Set to the full number before the first request: counted up inside the loop, an early answer
    // could bring it to zero while others are still to be asked.
    auto const waiting = std::make_shared<std::size_t>(handlers.size());
    for (auto const& handler : handlers)
        handler->async_discovery(
            sites, qpaths, [found, waiting, callback](qm::Error const& error, std::vector<std::string> const& paths) {
                if (error.code() != qm::EC_OK) {
                    NB_LOG(NB_LOG_WARNING, "Quarantine: Discovery: " + nb_error_text(error));
                } else {
                    found->insert(found->end(), paths.begin(), paths.end());
                }
                // With three handlers, answers {/q1}, a failure and {/q2, /q3} take the count from
                // 3 to 0, and the callback gets /q1, /q2, /q3. The list can be moved out because
                // no answer is left to add to it.
                if (--*waiting == 0)
                    callback(std::move(*found));
            });
}

boost::signals2::connection px_quarantine_engine_delegate_t::connect_config(std::function<void()> const& function)
{
    // at_back places the slot behind those already connected, so they have taken in the
    // configuration before `function` runs.
    return registry_.config_signal.connect([function](px_config_t const&) { function(); }, boost::signals2::at_back);
}
