// Clients that handle threat and quarantine operations themselves.
// For now only what the registry needs to hold it in its place.
#pragma once

#include <boost/asio/io_context.hpp>

class px_op_handler_registry_t
{
public:
    explicit px_op_handler_registry_t(boost::asio::io_context& io);
    ~px_op_handler_registry_t();

    px_op_handler_registry_t(px_op_handler_registry_t const&) = delete;
    px_op_handler_registry_t& operator=(px_op_handler_registry_t const&) = delete;
};
