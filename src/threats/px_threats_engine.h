// The threats engine and the delegate through which it reaches the rest of
// the daemon. Until threats are recorded, the engine only hands out client
// connections that answer every request with EC_NOT_READY (see
// create_connection).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "threats/px_threats_connection.h"

class px_inventory_t;

class px_threats_engine_delegate_t
{
public:
    explicit px_threats_engine_delegate_t(px_inventory_t& inventory);
    ~px_threats_engine_delegate_t();

    px_threats_engine_delegate_t(px_threats_engine_delegate_t const&) = delete;
    px_threats_engine_delegate_t& operator=(px_threats_engine_delegate_t const&) = delete;
};

class px_threats_engine_t
{
public:
    px_threats_engine_t(boost::asio::io_context& io, std::shared_ptr<px_threats_engine_delegate_t> delegate);
    ~px_threats_engine_t();

    px_threats_engine_t(px_threats_engine_t const&) = delete;
    px_threats_engine_t& operator=(px_threats_engine_t const&) = delete;

    // A new connection of one client; the engine reaches the client only
    // through `client`, on later turns of the event loop, while the
    // connection lives. For now: register_threat hands out -1, -2, ... (one
    // sequence for the engine) and never reports the threat handled;
    // neutralize reports its path handled; op and sync requests are answered
    // with EC_NOT_READY, a subscription with a THREATS alarm of EC_NOT_READY.
    std::unique_ptr<px_threats_connection_t> create_connection(
        std::weak_ptr<px_threats_connection_t::delegate_t> const& client);

private:
    class connection_t;

    boost::asio::io_context& io_;
    std::shared_ptr<px_threats_engine_delegate_t> delegate_;
    std::int64_t next_temporary_id_ = -1;
};
