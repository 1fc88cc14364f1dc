// What all client links together may hold. Each link is bounded by itself
// (its frames, its unread answers, its registered threats), but one user may
// open any number of links: without a bound across them one client could
// make the daemon hold memory without limit, or take all of it from the
// other users. The bounds:
//   - a uid other than 0 has at most max_links_per_uid links at once; the
//     server refuses a connection beyond;
//   - the bytes every link holds (unfinished frames, unread answers,
//     registered threats, requests waiting on an engine) stay within the
//     pool, max_held_bytes;
//   - the share of a uid other than 0 is half of the pool: its links
//     together hold no more;
//   - uids other than 0 together hold at most three quarters of the pool:
//     root keeps a quarter in reserve for itself;
//   - root may use the whole pool.
// (A uid's threat operations are bounded by the threats engine, each holding
// its own place whatever becomes of its link: px_op_places.h.)
//
// A link's growth that would take its uid past its share closes the uid's
// links that hold more than that link would, the one holding the most
// first; when that link would hold the most, its growth is refused and it
// closes itself. A growth that would take the pool (or, for a uid other
// than 0, its users' part of it) past its bytes closes the largest link of
// the other uid that holds the most, for as long as that uid holds more
// than the growing link's uid then would (root's links only for root);
// when none does, the growth is refused. No link is closed for a growth
// that is refused after all. So a uid never loses a link to a uid that
// holds less than it does, and a uid past its share loses only its own.
//
// Event loop only. The daemon has one quota (instance()); the links take
// part in it from their start to their teardown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include <boost/optional.hpp>

class px_link_quota_t
{
public:
    static constexpr unsigned max_links_per_uid = 64;
    static constexpr std::uint64_t max_held_bytes = 536870912;  // 512 MiB

    // Why a growth was refused or a link closed to make room.
    enum class over_t
    {
        pool,   // the pool, or the users' part of it, is full
        share,  // the link's uid would pass its share
    };
    // Closes a link the quota takes the room of. The quota counts the link
    // at 0 bytes from then on and takes no growth of it any more.
    using evict_t = std::function<void(over_t why, std::uint64_t held)>;
    using member_t = std::uint64_t;

    // The quota of the daemon's client links.
    static px_link_quota_t& instance();

    explicit px_link_quota_t(unsigned max_links = max_links_per_uid, std::uint64_t max_bytes = max_held_bytes);

    px_link_quota_t(px_link_quota_t const&) = delete;
    px_link_quota_t& operator=(px_link_quota_t const&) = delete;

    unsigned max_links() const { return max_links_; }
    std::uint64_t max_bytes() const { return max_bytes_; }
    // The most the links of `uid` together hold: the pool for uid 0, half
    // of it for any other.
    std::uint64_t share(std::uint32_t uid) const;
    // The most the links of uids other than 0 together hold.
    std::uint64_t users_bytes() const { return max_bytes_ - max_bytes_ / 4; }

    // Whether one more link may open for `uid`: always for uid 0, else while
    // it has fewer than max_links().
    bool may_open(std::uint32_t uid) const;
    // A link of `uid` started, holding nothing; `evict` closes it. Its
    // number in the quota.
    member_t join(std::uint32_t uid, evict_t evict);
    // The link was torn down: its bytes and its place are given back.
    // Nothing for a number not in the quota.
    void leave(member_t member);
    // The links of `uid` now.
    unsigned links(std::uint32_t uid) const;

    // The link's holding changes to `bytes`. A decrease is always taken. A
    // growth is taken when it fits, other links closed first as the rules
    // above say; refused (the reason returned), nothing changed, when it
    // does not or the link was closed by the quota.
    boost::optional<over_t> hold(member_t member, std::uint64_t bytes);
    // The bytes all links hold now, those of `uid`, and those of one link.
    std::uint64_t held() const { return held_; }
    std::uint64_t held_by(std::uint32_t uid) const;
    std::uint64_t held_by_link(member_t member) const;

private:
    struct user_t
    {
        unsigned links = 0;
        std::uint64_t held = 0;
    };
    struct link_t
    {
        std::uint32_t uid;
        // In users_, which keeps it while the uid has links.
        user_t* user;
        std::uint64_t held;
        bool evicted;
        evict_t evict;
    };

    // The link of `uid`, other than `except` and those `chosen`, that holds
    // the most and more than `above`; end() when none.
    std::map<member_t, link_t>::iterator largest(std::uint32_t uid, member_t except, std::uint64_t above,
                                                 std::set<member_t> const& chosen);
    // Counts `link` at 0 bytes and has it close itself.
    void evict(std::map<member_t, link_t>::iterator link, over_t why);
    void set_held(link_t& link, std::uint64_t bytes);

    unsigned const max_links_;
    std::uint64_t const max_bytes_;
    std::map<member_t, link_t> members_;
    std::map<std::uint32_t, user_t> users_;
    member_t next_member_ = 0;
    std::uint64_t held_ = 0;
    // What uids other than 0 hold together.
    std::uint64_t users_held_ = 0;
};
