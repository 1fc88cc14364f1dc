// What the daemon hands the engine for a file it opened: a path naming the
// open descriptor. Header-only: the engine-bound benchmarks share it.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan/px_file.h"

// The paths the daemon hands the engine: each file opened once, and named by
// "/proc/<pid>/fd/<n>" as long as the object lives. The engine's own rate is
// measured on these, so that it does the same work per request as when the
// daemon asks it. Raises the soft descriptor limit to the hard one first.
class descriptor_paths_t
{
public:
    explicit descriptor_paths_t(std::vector<std::string> const& paths)
    {
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::string const prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
        for (auto const& path : paths) {
            int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throw std::runtime_error("open " + path + ": " + std::strerror(errno));
            fds_.emplace_back(fd);
            paths_.push_back(prefix + std::to_string(fd));
        }
    }

    std::vector<std::string> const& paths() const { return paths_; }

private:
    std::vector<px_fd_t> fds_;
    std::vector<std::string> paths_;
};

