// Kills the processes that run or map a threat file.
// For now only what the registry needs to hold it in its place.
#pragma once

#include <boost/asio/io_context.hpp>

class px_eliminator_t
{
public:
    explicit px_eliminator_t(boost::asio::io_context& io);
    ~px_eliminator_t();

    px_eliminator_t(px_eliminator_t const&) = delete;
    px_eliminator_t& operator=(px_eliminator_t const&) = delete;
};
