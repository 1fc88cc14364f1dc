// Reading a whole file in tests. Header-only: the benchmarks use it too.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// Reads a whole file ("" when it cannot be read). Named apart from the
// library's px_read_file, which throws: a test that includes both gets the
// one it names.
inline std::string read_file_or_empty(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
