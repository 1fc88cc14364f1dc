// The quarantine engine and the connections of clients and of the storage
// monitor to its service (px_quarantine_service.h).
#include "quarantine/px_quarantine_engine.h"

#include <sstream>
#include <utility>

#include "framework/nb_error.h"
#include "framework/nb_log.h"
#include "framework/nb_log_quote.h"
#include "quarantine/px_quarantine_service.h"

using px_quarantine::client_state_t;
using px_quarantine::client_t;
using px_quarantine::service_t;

// The service under the engine's private name: it inherits the constructors and adds nothing, so
// impl_ converts to the shared service_t pointer that both connection classes below hold.
class px_quarantine_engine_t::impl_t : public service_t
{
public:
    using service_t::service_t;
};

namespace {

// The storage monitor's side of the service. Calls are logged and passed on with the state that
// attach_lorvik() returned, which tells the service which attachment is speaking.
class connection_lorvik_t : public px_quarantine_connection_lorvik_t
{
public:
    // Members are initialised in the order they are declared, so service_ must stay declared ahead
    // of state_: attach_lorvik() is called through the member, because the parameter has been
    // moved from by then.
    connection_lorvik_t(std::shared_ptr<service_t> service,
                        std::weak_ptr<px_quarantine_lorvik_t::link_t> const& link)
        : service_(std::move(service)), link_(link), state_(service_->attach_lorvik(link))
    {
        debug("created");
    }

    ~connection_lorvik_t() override
    {
        // detach() takes the state by reference, so it has to come before the reset.
        service_->lorvik().detach(*state_);
        state_.reset();
        debug("destroyed");
    }

    bool quarantine_db_synced() override
    {
        debug("quarantine_db_synced");
        return service_->lorvik().synced(*state_);
    }

    bool my_quarantine_notification(std::vector<px::QEntryId> ids) override
    {
        debug("my_quarantine_notification");
        // The callback holds its own copy of the weak link and not `this`, so it may run after
        // this connection is destroyed; once the link itself has gone it does nothing.
        return service_->lorvik_notification(*state_, std::move(ids), [link = link_] {
            if (auto l = link.lock())
                l->read_on();
        });
    }

    bool quarantine_op_response(std::uint32_t serial, boost::system::error_code const& ec,
                                boost::optional<qm::QEntryAction> action) override
    {
        // Checked here as well as in debug(), which would test the level only after the whole text
        // had been built.
        if (nb_log_threshold <= NB_LOG_DEBUG)
            debug("quarantine_op_response: serial=" + std::to_string(serial) +
                  (action ? " action=" + nb_enum_text<qm::QEntryAction>(*action) : std::string()) + " " +
                  ec.message());
        return service_->lorvik().answered(*state_, serial, ec, action);
    }

    void ipc_error(boost::system::error_code const& ec) override
    {
        debug("ipc_error: " + ec.message());
        service_->lorvik().fail(*state_, ec);
    }

private:
    void debug(std::string const& text) const
    {
        if (nb_log_threshold > NB_LOG_DEBUG)
            return;
        std::ostringstream s;
        s << "Quarantine LORVIK connection " << static_cast<void const*>(this) << ": " << text;
        nb_log(NB_LOG_DEBUG, s.str());
    }

    // Shared, so the service object outlives the engine for as long as a connection remains.
    std::shared_ptr<service_t> service_;
    std::weak_ptr<px_quarantine_lorvik_t::link_t> link_;
    std::shared_ptr<px_quarantine_lorvik_t::state_t> state_;
};

}  // namespace

// ---------------------------------------------------------------------------
// A client's connection

namespace {

// A client's side of the service, known there in two ways: state_ stands for the client in
// requests and subscriptions, while the address of this object is the owner of its locks.
class connection_t : public px_quarantine_connection_t
{
public:
    connection_t(std::shared_ptr<service_t> service, std::weak_ptr<client_t> const& client)
        : service_(std::move(service)), state_(std::make_shared<client_state_t>())
    {
        // Set before add_client(), so that the service never sees a state without its client.
        state_->client = client;
        service_->add_client(state_);
        debug("created");
    }

    ~connection_t() override
    {
        // Gone first, so that none of its own operations waiting for one of
        // its locks is carried out when the locks go.
        service_->remove_client(state_);
        // Must be the same pointer that the lock and unlock requests pass. It cannot wait until
        // after destruction, since a later connection could be given the same address.
        service_->release_locks(this);
        state_.reset();
        debug("destroyed");
    }

    void discovery_quarantine_request(std::vector<std::string> const& roots, std::uint32_t uid) override
    {
        std::string text = "discovery_quarantine_request";
        // Two roots give "name: first, second"; an empty list leaves the bare name.
        for (std::size_t i = 0; i < roots.size(); ++i)
            text += (i == 0 ? ": " : ", ") + nb_log_quoted(roots[i]);
        debug(text);
        service_->discovery_quarantine_request(state_, roots, uid);
    }

    void subscribe_to_quarantine() override
    {
        debug("subscribe_to_quarantine");
        service_->subscribe_to_quarantine(state_);
    }

    void unsubscribe_from_quarantine() override
    {
        debug("unsubscribe_from_quarantine");
        service_->unsubscribe_from_quarantine(state_);
    }

    void quarantine_op_request(std::uint32_t serial, qm::QEntryAction action, std::int64_t file_id,
                               std::string const& restore_path, std::string const& token, std::uint32_t uid) override
    {
        // Of the token only its presence is logged, as " +token", never its value.
        if (nb_log_threshold <= NB_LOG_DEBUG)
            debug("quarantine_op_request serial=" + std::to_string(serial)
                  + " op=" + nb_enum_text<qm::QEntryAction>(action) + " file_id=" + std::to_string(file_id)
                  + " restore_path=" + nb_log_quoted(restore_path) + (token.empty() ? "" : " +token")
                  + " uid=" + std::to_string(uid));
        service_->quarantine_op_request(state_, serial, action, file_id, restore_path, token, uid);
    }

    void quarantine_lock_request(std::uint32_t serial, std::int64_t file_id) override
    {
        debug("quarantine_lock_request serial=" + std::to_string(serial) + " file_id=" + std::to_string(file_id));
        service_->quarantine_lock_request(state_, this, serial, file_id);
    }

    void quarantine_unlock_request(std::uint32_t serial, std::int64_t file_id) override
    {
        debug("quarantine_unlock_request serial=" + std::to_string(serial) + " file_id=" + std::to_string(file_id));
        // The serial goes to the log only; the service is given the owner and the file id.
        service_->quarantine_unlock(this, file_id);
    }

    // Passes a plain pointer; ownership of the state stays with this connection.
    void relayed_taken() override { service_->relay().taken(state_.get()); }

private:
    void debug(std::string const& text) const
    {
        if (nb_log_threshold > NB_LOG_DEBUG)
            return;
        std::ostringstream s;
        s << "Quarantine connection " << static_cast<void const*>(this) << ": " << text;
        nb_log(NB_LOG_DEBUG, s.str());
    }

    std::shared_ptr<service_t> service_;
    std::shared_ptr<client_state_t> state_;
};

}  // namespace

// ---------------------------------------------------------------------------

px_quarantine_engine_t::px_quarantine_engine_t(boost::asio::io_context& io, std::shared_ptr<delegate_t> const& delegate)
    : impl_(std::make_shared<impl_t>(io, delegate))
{
    // Run after construction, when impl_ already owns the service: an object cannot obtain a
    // shared pointer to itself inside its own constructor.
    impl_->startup();
}

// Stopped explicitly, because releasing impl_ does not destroy a service that connections still
// share.
px_quarantine_engine_t::~px_quarantine_engine_t() { impl_->stop(); }

std::unique_ptr<px_quarantine_connection_t> px_quarantine_engine_t::create_connection(
    std::weak_ptr<client_t> const& client)
{
    // The caller owns the connection, and destroying it is what removes the client and releases
    // its locks.
    return std::make_unique<connection_t>(impl_, client);
}

std::unique_ptr<px_quarantine_connection_lorvik_t> px_quarantine_engine_t::create_lorvik_connection(
    std::weak_ptr<px_quarantine_connection_lorvik_t::delegate_t> const& link)
{
    // Destroying the returned connection detaches the link from the service.
    return std::make_unique<connection_lorvik_t>(impl_, link);
}
