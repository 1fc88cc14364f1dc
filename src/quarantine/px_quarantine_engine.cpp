#include "quarantine/px_quarantine_engine.h"

#include <utility>

px_quarantine_engine_delegate_t::px_quarantine_engine_delegate_t(px_inventory_t&) {}

px_quarantine_engine_delegate_t::~px_quarantine_engine_delegate_t() = default;

px_quarantine_engine_t::px_quarantine_engine_t(boost::asio::io_context&, std::shared_ptr<px_quarantine_engine_delegate_t> delegate)
    : delegate_(std::move(delegate))
{
}

px_quarantine_engine_t::~px_quarantine_engine_t() = default;
