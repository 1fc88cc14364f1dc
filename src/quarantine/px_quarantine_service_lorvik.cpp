// The quarantine service and the storage monitor (px_quarantine_lorvik_t).
#include "quarantine/px_quarantine_service.h"

#include <boost/system/system_error.hpp>

#include "core/px_handed_dir.h"

using px_quarantine::service_t;

// Event loop only. The link is attached before anything is asked of the monitor, and the state
// returned is what lorvik_notification() later checks to tell this connection from a replaced one.
std::shared_ptr<px_quarantine_lorvik_t::state_t> service_t::attach_lorvik(
    std::weak_ptr<px_quarantine_lorvik_t::link_t> const& link)
{
    auto state = lorvik_.attach(link);
    // Clients that subscribed before the monitor connected got no synchronisation from it, so it
    // is done now. With no subscriber it is left to lorvik_sync_db().
    if (!stopping_ && !lists_[px_client_list_t::subscribed].empty())
        lorvik_.synchronise(database_path_);
    return state;
}

bool service_t::lorvik_notification(px_quarantine_lorvik_t::state_t const& state,
                                    std::vector<px::QEntryId> ids, std::function<void()> room)
{
    // True although the ids are dropped: false would make the caller wait for a `room` call that
    // never comes.
    if (stopping_ || !lorvik_.is_current(state))
        return true;
    return relay_.add(std::move(ids), std::move(room));
}

void service_t::lorvik_op_request(worker_t const& worker, std::weak_ptr<service_t> const& service,
                                  std::shared_ptr<client_state_t> const& state,
                                  std::uint32_t serial, qm::QEntryAction action,
                                  std::int64_t file_id, std::string const& restore_path)
{
    // Stays set when the function below is abandoned or returns early, so an operation that was
    // never forwarded cannot pass for a success.
    boost::system::error_code ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    worker->post_to_loop([&] {
        auto self = service.lock();
        if (!self || self->stopping_)
            return;
        // The failure crosses threads as a code: caught on the event loop, thrown again below on
        // the quarantine thread, where it fails the task and start_op()'s completion answers the
        // requester.
        try {
            self->lorvik_.forward(state->client, serial, action, file_id, restore_path);
            ec.clear();
        } catch (boost::system::system_error const& e) {
            ec = e.code();
        }
    });
    if (ec)
        throw boost::system::system_error(ec, "op_request");
}

bool service_t::lorvik_sync_db(worker_t const& worker, std::weak_ptr<service_t> const& service,
                               std::shared_ptr<client_state_t> const& state,
                               boost::optional<std::vector<std::string>> const& found,
                               std::vector<px::QEntryId>& changed)
{
    bool asked = false;
    // Kept apart from `asked`: no monitor returns false, a stopped service throws.
    bool canceled = true;
    // The requester is answered when the monitor has synchronised, or at the
    // time limit; the quarantine thread goes on with other work meanwhile.
    worker->post_to_loop([&] {
        auto self = service.lock();
        if (!self || self->stopping_)
            return;
        canceled = false;
        std::weak_ptr<service_t> weak = self;
        // The callback outlives this call, so it holds copies of `state` and `found`, and the
        // service only weakly because the service owns lorvik_.
        asked = self->lorvik_.ask_sync(self->database_path_, [weak, state, found](boost::system::error_code const& ec) {
            if (auto self = weak.lock())
                self->answer_synced(*state, found, ec);
        });
        // Cleared once notified, so the caller does not report them again; when nothing was asked
        // they stay with the caller.
        if (asked && !changed.empty()) {
            self->notify_subscribers(changed);
            changed.clear();
        }
    });
    if (canceled)
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::operation_canceled), "lorvik_sync_db");
    return asked;
}

// The monitor synchronised for a subscription or discovery, or failed to.
void service_t::answer_synced(client_state_t& state,
                              boost::optional<std::vector<std::string>> const& found,
                              boost::system::error_code const& ec)
{
    // A client that left during the synchronisation must not enter lists_, which holds plain
    // pointers.
    auto client = state.client.lock();
    if (!client)
        return;
    // Tests whether a list was given, not whether it has paths: an empty list is still a
    // discovery, none means a subscription.
    if (found) {
        client->discovery_quarantine_response(ec, ec ? std::vector<std::string>() : *found);
    } else if (ec) {
        client->quarantine_alarm(ec);
    } else {
        move_to(state, px_client_list_t::subscribed);
        client->quarantine_subscribed(px_var_lib_file_now(database_path_));
    }
}
