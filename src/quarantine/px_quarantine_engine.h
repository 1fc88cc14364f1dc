// The quarantine engine and the delegate through which it reaches the rest of
// the daemon. Until the quarantine exists, the engine only hands out client
// connections that answer every request with EC_NOT_READY (see
// create_connection).
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "quarantine/px_quarantine_connection.h"

class px_inventory_t;

class px_quarantine_engine_delegate_t
{
public:
    explicit px_quarantine_engine_delegate_t(px_inventory_t& inventory);
    ~px_quarantine_engine_delegate_t();

    px_quarantine_engine_delegate_t(px_quarantine_engine_delegate_t const&) = delete;
    px_quarantine_engine_delegate_t& operator=(px_quarantine_engine_delegate_t const&) = delete;
};

class px_quarantine_engine_t
{
public:
    px_quarantine_engine_t(boost::asio::io_context& io, std::shared_ptr<px_quarantine_engine_delegate_t> delegate);
    ~px_quarantine_engine_t();

    px_quarantine_engine_t(px_quarantine_engine_t const&) = delete;
    px_quarantine_engine_t& operator=(px_quarantine_engine_t const&) = delete;

    // A new connection of one client; the engine reaches the client only
    // through `client`, on later turns of the event loop, while the
    // connection lives. For now: discovery, operation and lock requests are
    // answered with EC_NOT_READY, a subscription with a quarantine alarm of
    // EC_NOT_READY; unsubscribing and unlocking do nothing.
    std::unique_ptr<px_quarantine_connection_t> create_connection(
        std::weak_ptr<px_quarantine_connection_t::delegate_t> const& client);

private:
    class connection_t;

    boost::asio::io_context& io_;
    std::shared_ptr<px_quarantine_engine_delegate_t> delegate_;
};
