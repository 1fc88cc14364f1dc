// What one scanned object (a file or a boot record) adds to the statistics.
#pragma once

#include <cstdint>
#include <map>

#include <boost/optional.hpp>

struct px_scan_counts_t
{
    // Bytes scanned: the report's size, 0 when it has none.
    std::uint64_t size = 0;
    // Every virus of the report tree, by qm::VirusType.
    std::map<std::int32_t, std::uint64_t> viruses;
    // The one error the object counts under (a qm::ScanError), if any.
    boost::optional<std::int32_t> error;
};
