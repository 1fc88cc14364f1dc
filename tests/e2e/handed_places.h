// What the end-to-end tests of the handed places read from the stand-in
// engine's log and plant for its cures. Header-only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/monitor_peer.h"
#include "common/pellax_process.h"

namespace handed_places_e2e {

// The paths the engine was handed for cures, in order, from its log.
inline std::vector<std::string> handed_paths(std::string const& log)
{
    std::vector<std::string> paths;
    std::istringstream lines(log);
    std::string const mark = ": cure of ";
    for (std::string line; std::getline(lines, line);) {
        std::size_t const at = line.find(mark);
        if (line.compare(0, 8, "kelpra: ") == 0 && at != std::string::npos && line.find(": told, ") == std::string::npos)
            paths.push_back(line.substr(at + mark.size()));
    }
    return paths;
}

// Whether the engine's log says the late cure of `path` was made (either
// way): "told, cure of <path>: ...".
inline bool told(std::string const& log, std::string const& path)
{
    return log.find(": told, cure of " + path + ": ") != std::string::npos;
}

// "<top>/<name>/x", `uid`'s directory and file, holding `content`.
inline std::string plant(std::string const& top, std::string const& name, std::uint32_t uid,
                         std::string const& content)
{
    std::string const dir = top + "/" + name;
    EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
    EXPECT_EQ(0, ::chown(dir.c_str(), uid, uid));
    std::string const file = dir + "/x";
    std::ofstream(file) << content;
    EXPECT_EQ(0, ::chown(file.c_str(), uid, uid));
    EXPECT_EQ(0, ::chmod(file.c_str(), 0640));
    return file;
}

} // namespace handed_places_e2e
