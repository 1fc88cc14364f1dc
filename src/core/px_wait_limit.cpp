/*
 * Turns an environment variable into a duration once and hands that same value to every later
 * call.
 */
#include "core/px_wait_limit.h"

#include <cstdint>
#include <cstdlib>

#include <boost/lexical_cast.hpp>

namespace {

std::chrono::milliseconds from_environment()
{
    std::chrono::milliseconds const standard = std::chrono::seconds(60);
    char const* const value = std::getenv("PELLAX_WAIT_LIMIT_MS");
    if (value == nullptr)
        return standard;
    try {
        return std::chrono::milliseconds(boost::lexical_cast<std::uint32_t>(value));
    } catch (boost::bad_lexical_cast const&) {
        return standard;
    }
}

} // namespace

std::chrono::milliseconds px_wait_limit()
{
    // A function-local static is initialised by the first caller alone, even with several threads,
    // so later changes to the environment have no effect.
    static std::chrono::milliseconds const limit = from_environment();
    return limit;
}
