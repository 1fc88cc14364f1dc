#include "threats/px_op_handler_registry.h"

px_op_handler_registry_t::px_op_handler_registry_t(boost::asio::io_context&) {}

px_op_handler_registry_t::~px_op_handler_registry_t() = default;
