// Reading a whole file in tests. Header-only: the benchmarks use it too.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// Reads a whole file ("" when it cannot be read).
inline std::string px_read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
