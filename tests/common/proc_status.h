// A process's figures from /proc/<pid>/status in tests. Header-only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>

// A figure of /proc/<pid>/status in KiB ("VmRSS:", "VmSize:"); 0 when absent.
inline std::size_t px_status_kib(pid_t pid, std::string const& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stoul(line.substr(key.size()));
    return 0;
}
