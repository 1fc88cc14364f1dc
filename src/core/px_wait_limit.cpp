#include "core/px_wait_limit.h"

#include <cstdint>
#include <cstdlib>

#include <boost/lexical_cast.hpp>

std::chrono::milliseconds px_env_milliseconds(char const* name, std::chrono::milliseconds standard)
{
    char const* const value = std::getenv(name);
    if (value == nullptr)
        return standard;
    try {
        return std::chrono::milliseconds(boost::lexical_cast<std::uint32_t>(value));
    } catch (boost::bad_lexical_cast const&) {
        return standard;
    }
}

std::chrono::milliseconds px_wait_limit()
{
    static std::chrono::milliseconds const limit =
        px_env_milliseconds("PELLAX_WAIT_LIMIT_MS", std::chrono::seconds(60));
    return limit;
}
