// What every cure request of the healer carries. Header-only.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kp_client_ipc.pb.h"

// Checks that `request` asks the engine to cure a file with the healer's
// options: a ten-minute limit, heuristics, packers to level 8, no archives,
// mails or containers, compression ratio 3000, no extraction limit, MEDIUM.
inline void px_expect_cure_request(kp::ClientMessage const& request)
{
    SCOPED_TRACE(request.ShortDebugString());
    ASSERT_TRUE(request.has_scan_file_request());
    kp::ScanFileRequest const& r = request.scan_file_request();
    EXPECT_TRUE(r.cure());
    EXPECT_EQ(600000u, r.scan_timeout_ms());
    EXPECT_TRUE(r.heuristic_analysis());
    EXPECT_EQ(8u, r.packer_max_level());
    EXPECT_EQ(0u, r.archive_max_level());
    EXPECT_EQ(0u, r.mail_max_level());
    EXPECT_EQ(0u, r.container_max_level());
    EXPECT_EQ(3000u, r.max_compression_ratio());
    EXPECT_FALSE(r.has_max_size_to_extract());
    EXPECT_TRUE(request.has_priority());
    EXPECT_EQ(kp::MEDIUM, request.priority());
}

// `name` as a regular expression that matches it alone; any base name
// when empty.
inline std::string px_name_pattern(std::string const& name)
{
    std::string escaped;
    for (char c : name) {
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos)
            escaped += '\\';
        escaped += c;
    }
    return name.empty() ? "[^/]+" : escaped;
}

// A cure's private link as the engine's journal names it (the path the
// kernel shows for what it was handed):
// "<top directory>/.pellax-cure.<16 hex>/<name>" (`name` any base name
// when empty).
inline std::regex px_staged_path(std::string const& name = std::string())
{
    return std::regex(".*/\\.pellax-cure\\.[0-9a-f]{16}/" + px_name_pattern(name));
}

// The same link as a daemon hands it, through its binding of the stage in
// the handed places `places` ("<var_lib_dir>/.pellax-handed"):
// "<places>/<32 hex>/<name>".
inline std::regex px_handed_stage_path(std::string const& places, std::string const& name = std::string())
{
    return std::regex(px_name_pattern(places) + "/[0-9a-f]{32}/" + px_name_pattern(name));
}

// The file a cure request was about: its base name for a private link
// (px_staged_path), else the path as handed.
inline std::string px_cured_file(std::string const& handed)
{
    if (!std::regex_match(handed, px_staged_path()))
        return handed;
    return handed.substr(handed.rfind('/') + 1);
}

// px_cured_file of each path handed.
inline std::vector<std::string> px_cured_files(std::vector<std::string> handed)
{
    for (auto& path : handed)
        path = px_cured_file(path);
    return handed;
}

// The cure stages (".pellax-cure.<16 hex>") in `dir`, sorted.
inline std::vector<std::string> px_stages_in(std::string const& dir)
{
    std::regex const stage("\\.pellax-cure\\.[0-9a-f]{16}");
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent const* e = ::readdir(d))
            if (std::regex_match(e->d_name, stage))
                names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
