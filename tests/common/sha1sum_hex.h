// The SHA-1 of a file as sha1sum prints it, in upper case (the cloud
// daemon's form), for tests that put digests into the stand-in cloud's table.
#pragma once

#include <cstdio>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>

inline std::string sha1sum_hex(std::string const& path)
{
    std::string const command = "sha1sum '" + path + "'";
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[41] = {};
    std::size_t const n = p ? std::fread(buffer, 1, 40, p) : 0;
    if (p)
        ::pclose(p);
    return boost::algorithm::to_upper_copy(std::string(buffer, n));
}
