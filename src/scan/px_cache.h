// Verdict cache: per inode, the engine's last report and the file's SHA-1,
// valid while the file's change time (whole seconds) stays the same. Reports
// are reused only when made by the current engine core and by a scan at least
// as thorough as the new request. Kept within a budget of bytes by its own
// cost measure, least recently used entries first out. Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/multi_index/hashed_index.hpp>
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

    // Bytes in one heap block of their exact size (with a 4-byte length in
    // front); no block at all when empty.
    class bytes_t
    {
    public:
        bytes_t() noexcept = default;
        bytes_t(bytes_t const& other) { assign(other.data(), other.size()); }
        bytes_t(bytes_t&& other) noexcept
            : block_(std::exchange(other.block_, nullptr))
        {
        }
        bytes_t& operator=(bytes_t const& other);
        bytes_t& operator=(bytes_t&& other) noexcept;
        ~bytes_t() { clear(); }

        void assign(char const* data, std::size_t size);
        void clear() noexcept;
        std::size_t size() const noexcept;
        char const* data() const noexcept;
        bool equals(std::string const& bytes) const noexcept;

    private:
        char* block_ = nullptr;
    };

    struct entry_t
    {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        // The fields below are not part of the index key.
        mutable std::int64_t ctime = 0;
        mutable std::int64_t scan_time = 0; // 0 without a report
        mutable std::int64_t sha1_time = 0; // 0 without a SHA-1
        // Partial serialisation without `object`; a report that holds
        // nothing else serialises to no bytes and is still a report.
        mutable bytes_t report_bytes;
        mutable std::array<char, 20> sha1 {}; // raw bytes, when has_sha1
        mutable bool has_sha1 = false;
        mutable bool has_report = false;

        std::size_t sha1_size() const { return has_sha1 ? sha1.size() : 0; }
        std::uint64_t cost() const { return report_bytes.size() + sha1_size() + entry_overhead; }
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
    // px::ScanRequest, px::ProxyOptions and px::FlowOptions. A hit is parsed
    // into `reuse` when one is given (whatever it held is cleared), so that
    // a caller that hands its message back each time allocates none.
    template <class T>
    report_t report(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime, T const& options,
                    std::unique_ptr<qm::ScanReport> reuse = nullptr);

    // Keeps the report without its `object`.
    // Reports with an error other than a limit are not kept.
    void store_report(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime,
        std::int64_t scan_time, qm::ScanReport const& report);

    sha1_result_t find_sha1(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime);
    // `sha1` is the 20 raw bytes of the digest; other sizes are not kept.
    void store_sha1(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime,
        std::int64_t sha1_time, std::string const& sha1);

    std::size_t size() const { return entries_.size(); }
    std::uint64_t mem_usage() const { return mem_usage_; }
    std::uint64_t max_size() const { return max_size_; }

private:
    using inode_t = std::pair<std::uint64_t, std::uint64_t>; // (dev, ino)
    struct inode_of_t
    {
        using result_type = inode_t;
        inode_t operator()(entry_t const& e) const { return inode_t(e.dev, e.ino); }
    };
    struct inode_hash_t
    {
        std::size_t operator()(inode_t const& k) const
        {
            std::uint64_t h = (k.second ^ (k.first << 32 | k.first >> 32)) * 0x9E3779B97F4A7C15ull;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    using entries_t = boost::multi_index_container<entry_t,
        boost::multi_index::indexed_by<boost::multi_index::sequenced<>,
            boost::multi_index::hashed_unique<inode_of_t, inode_hash_t>>>;

    template <class F>
    report_t find_report(std::uint64_t dev, std::uint64_t ino, std::int64_t ctime, F const& too_weak,
                         std::unique_ptr<qm::ScanReport> reuse);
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
    // Reused by store_report, so that a store makes no copy of its own.
    qm::ScanReport stored_;
    std::string stored_bytes_;
    boost::signals2::scoped_connection config_connection_;
    boost::signals2::scoped_connection fingerprint_connection_;
};
