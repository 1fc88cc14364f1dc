// Verdict cache: per inode, the engine's last report and the file's SHA-1,
// valid while the file's change time (whole seconds) stays the same. Reports
// are reused only when made by the current engine core and by a scan at least
// as thorough as the new request. Kept within a budget of bytes by its own
// cost measure, least recently used entries first out. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/signals2/connection.hpp>

#include "scan_report.pb.h"

class px_inventory_t;
class px_config_t;

namespace px {
class ScanRequest;
class ProxyOptions;
class FlowOptions;
} // namespace px

class px_cache_t
{
public:
    // Lookup results.
    static constexpr int hit = 0;
    static constexpr int changed = 1;
    static constexpr int miss = 2;

    // Fixed part of an entry's cost, besides its report and SHA-1 bytes.
    static constexpr std::uint64_t entry_overhead = 105;

    struct entry_t
    {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        // The fields below are not part of the index key.
        mutable std::int64_t ctime = 0;
        mutable bool has_report = false;
        mutable std::int64_t scan_time = 0;    // 0 without a report
        // Partial serialisation without `object`; a report that holds
        // nothing else serialises to no bytes and is still a report.
        mutable std::string report_bytes;
        mutable std::int64_t sha1_time = 0;    // 0 without a SHA-1
        mutable std::string sha1;              // 20 raw bytes

        std::uint64_t cost() const { return report_bytes.size() + sha1.size() + entry_overhead; }
    };

    struct report_t
    {
        int result = miss;
        std::unique_ptr<qm::ScanReport> report; // on a hit; without `object`
        std::int64_t scan_time = 0;             // on a hit and on changed
    };

    struct sha1_result_t
    {
        int result = miss;
        std::string sha1;           // on a hit
        std::int64_t sha1_time = 0; // on a hit
    };

    explicit px_cache_t(px_inventory_t& inventory);
    ~px_cache_t();

    px_cache_t(px_cache_t const&) = delete;
    px_cache_t& operator=(px_cache_t const&) = delete;

    // The stored report of the inode when it is still valid and its scan
    // was at least as thorough as `options` ask. Instantiated for
    // px::ScanRequest, px::ProxyOptions and px::FlowOptions.
    template <class T>
    report_t report(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime, T const& options);

    // Keeps the report (its `object` is cleared here, so pass a copy).
    // Reports with an error other than a limit are not kept.
    void store_report(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime,
        std::int64_t scan_time, qm::ScanReport report);

    sha1_result_t find_sha1(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime);
    void store_sha1(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime,
        std::int64_t sha1_time, std::string const& sha1);

    std::size_t size() const { return entries_.size(); }
    std::uint64_t mem_usage() const { return mem_usage_; }
    std::uint64_t max_size() const { return max_size_; }

private:
    using entries_t = boost::multi_index_container<entry_t,
        boost::multi_index::indexed_by<boost::multi_index::sequenced<>,
            boost::multi_index::ordered_unique<boost::multi_index::composite_key<entry_t,
                boost::multi_index::member<entry_t, std::uint64_t, &entry_t::dev>,
                boost::multi_index::member<entry_t, std::uint64_t, &entry_t::ino>>>>>;

    report_t find_report(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime,
        std::function<bool(qm::ScanReport const&)> const& too_weak);
    void purge();
    void apply_config(px_config_t const& config);
    void set_fingerprint(std::string const& fingerprint);

    bool logging() const;
    void log(std::string const& text) const;
    void move_to_front(entries_t::nth_index<1>::type::iterator it);

    bool debug_ = false;
    std::uint64_t max_size_ = 0;
    std::string fingerprint_;
    entries_t entries_;
    std::uint64_t mem_usage_ = 0;
    boost::signals2::scoped_connection config_connection_;
    boost::signals2::scoped_connection fingerprint_connection_;
};
