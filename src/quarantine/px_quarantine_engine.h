// The quarantine engine and the delegate through which it reaches the rest of
// the daemon. For now only what the registry needs to hold it in its place.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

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

private:
    std::shared_ptr<px_quarantine_engine_delegate_t> delegate_;
};
