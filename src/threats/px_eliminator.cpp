#include "threats/px_eliminator.h"

px_eliminator_t::px_eliminator_t(boost::asio::io_context&) {}

px_eliminator_t::~px_eliminator_t() = default;
