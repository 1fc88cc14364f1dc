// A file the stand-in engine finds infected: the test string, made at run
// time, is its content.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "common/kelpra_process.h"

// Writes the file at `path` (mode 0644) and returns `path`.
inline std::string write_infected_file(std::string const& path)
{
    std::ofstream(path) << kelpra_process_t::test_string();
    ::chmod(path.c_str(), 0644);
    return path;
}
