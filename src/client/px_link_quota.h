// What all client links together may hold. Each link is bounded by itself
// (its frames, its unread answers), but one user may open any number of
// links: without a bound across them one client could make the daemon hold
// memory without limit. Two bounds hold:
//   - a uid other than 0 has at most max_links_per_uid links at once; the
//     server refuses a connection beyond;
//   - the bytes that every link holds for unfinished frames and unread
//     answers stay within max_held_bytes; a link whose growth would pass it
//     is closed.
//
// Event loop only. The daemon has one quota (instance()); the links count
// themselves in it from their start to their teardown.
#pragma once

#include <cstdint>
#include <map>

class px_link_quota_t
{
public:
    static constexpr unsigned max_links_per_uid = 64;
    static constexpr std::uint64_t max_held_bytes = 536870912;  // 512 MiB

    // The quota of the daemon's client links.
    static px_link_quota_t& instance();

    explicit px_link_quota_t(unsigned max_links = max_links_per_uid, std::uint64_t max_bytes = max_held_bytes);

    px_link_quota_t(px_link_quota_t const&) = delete;
    px_link_quota_t& operator=(px_link_quota_t const&) = delete;

    unsigned max_links() const { return max_links_; }
    std::uint64_t max_bytes() const { return max_bytes_; }

    // Whether one more link may open for `uid`: always for uid 0, else while
    // it has fewer than max_links().
    bool may_open(std::uint32_t uid) const;
    // A link of `uid` started or was torn down.
    void opened(std::uint32_t uid);
    void closed(std::uint32_t uid);
    // The links of `uid` now.
    unsigned links(std::uint32_t uid) const;

    // A link's holding changes from `from` bytes to `to`. A growth that would
    // take the links together past max_bytes() is refused (false) and
    // changes nothing; a decrease is always taken.
    bool hold(std::uint64_t from, std::uint64_t to);
    // The bytes all links hold now.
    std::uint64_t held() const { return held_; }

private:
    unsigned const max_links_;
    std::uint64_t const max_bytes_;
    std::map<std::uint32_t, unsigned> links_;
    std::uint64_t held_ = 0;
};
