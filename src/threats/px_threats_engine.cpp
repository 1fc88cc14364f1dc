#include "threats/px_threats_engine.h"

#include <utility>

px_threats_engine_delegate_t::px_threats_engine_delegate_t(px_inventory_t&) {}

px_threats_engine_delegate_t::~px_threats_engine_delegate_t() = default;

px_threats_engine_t::px_threats_engine_t(boost::asio::io_context&, std::shared_ptr<px_threats_engine_delegate_t> delegate)
    : delegate_(std::move(delegate))
{
}

px_threats_engine_t::~px_threats_engine_t() = default;
