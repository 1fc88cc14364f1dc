// The names directly in a directory, for tests that check what a step left.
// Header-only.
#pragma once

#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>

// The names directly in `dir`, sorted (none when it is no directory).
inline std::set<std::string> px_names_in(std::string const& dir)
{
    std::set<std::string> out;
    if (boost::filesystem::is_directory(dir))
        for (auto const& e : boost::filesystem::directory_iterator(dir))
            out.insert(e.path().filename().string());
    return out;
}
