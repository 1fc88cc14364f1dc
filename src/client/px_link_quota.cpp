/*
 * Counts the bytes client links hold, per link, per uid, for uids other than 0 and in total, and
 * decides whether a link may grow. A link joins, reports each new holding through hold, and
 * leaves; all byte counts change in set_held, which keeps them in step. When a growth does not
 * fit, hold plans on copies which links to close, and touches the real counts only once the plan
 * makes enough room.
 */
#include "client/px_link_quota.h"

#include <utility>
#include <vector>

px_link_quota_t& px_link_quota_t::instance()
{
    static px_link_quota_t quota;
    return quota;
}

px_link_quota_t::px_link_quota_t(unsigned max_links, std::uint64_t max_bytes)
    : max_links_(max_links)
    , max_bytes_(max_bytes)
{
}

std::uint64_t px_link_quota_t::share(std::uint32_t uid) const
{
    return uid == 0 ? max_bytes_ : max_bytes_ / 2;
}

bool px_link_quota_t::may_open(std::uint32_t uid) const
{
    return uid == 0 || links(uid) < max_links_;
}

px_link_quota_t::member_t px_link_quota_t::join(std::uint32_t uid, evict_t evict)
{
    member_t const member = ++next_member_;
    user_t& user = users_[uid];
    // The link keeps a pointer into users_: map elements stay put while other uids come and go.
    members_.emplace(member, link_t{uid, &user, 0, false, std::move(evict)});
    ++user.links;
    return member;
}

void px_link_quota_t::leave(member_t member)
{
    auto const found = members_.find(member);
    if (found == members_.end())
        return;
    // Must precede both erasures: it takes the link's bytes out of the uid's count and the totals.
    set_held(found->second, 0);
    std::uint32_t const uid = found->second.uid;
    members_.erase(found);
    auto const user = users_.find(uid);
    if (--user->second.links == 0)
        users_.erase(user);
}

unsigned px_link_quota_t::links(std::uint32_t uid) const
{
    auto const found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.links;
}

std::uint64_t px_link_quota_t::held_by(std::uint32_t uid) const
{
    auto const found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.held;
}

std::uint64_t px_link_quota_t::held_by_link(member_t member) const
{
    auto const found = members_.find(member);
    return found == members_.end() ? 0 : found->second.held;
}

boost::optional<px_link_quota_t::over_t> px_link_quota_t::hold(member_t member, std::uint64_t bytes)
{
    auto const found = members_.find(member);
    if (found == members_.end())
        return over_t::pool;
    link_t& link = found->second;
    if (bytes <= link.held) {
        set_held(link, bytes);
        return boost::none;
    }
    // An evicted link stands at 0 bytes, so only a report of 0 still succeeds, through the branch
    // above.
    if (link.evicted)
        return over_t::pool;
    std::uint32_t const uid = link.uid;
    std::uint64_t const more = bytes - link.held;
    if (link.user->held + more <= share(uid) && held_ + more <= max_bytes_
        && (uid == 0 || users_held_ + more <= users_bytes())) {
        set_held(link, bytes);
        return boost::none;
    }
    // The links to close, planned on copies of the counts: none closes
    // unless the growth then fits.
    std::vector<std::pair<std::map<member_t, link_t>::iterator, over_t>> victims;
    std::set<member_t> chosen;
    std::map<std::uint32_t, std::uint64_t> by_uid;
    for (auto const& user : users_)
        by_uid[user.first] = user.second.held;
    std::uint64_t all = held_;
    std::uint64_t users = users_held_;
    auto const take = [&](std::map<member_t, link_t>::iterator victim, over_t why) {
        victims.emplace_back(victim, why);
        chosen.insert(victim->first);
        by_uid[victim->second.uid] -= victim->second.held;
        all -= victim->second.held;
        if (victim->second.uid != 0)
            users -= victim->second.held;
    };
    // The uid's own links first: those holding more than this one would.
    // Root's share is the pool, where the rule below holds.
    while (uid != 0 && by_uid[uid] + more > share(uid)) {
        // With a 256 MiB share, links of 200 and 40 and the latter growing to 60, the sum would be
        // 260: the 200 link exceeds 60 and is taken, leaving 60.
        auto const victim = largest(uid, member, bytes, chosen);
        if (victim == members_.end())
            return over_t::share;
        take(victim, over_t::share);
    }
    // Then the other uid holding the most, while it holds more than this
    // one's uid would.
    while (all + more > max_bytes_ || (uid != 0 && users + more > users_bytes())) {
        // The growing uid starts as the richest, counted with its growth, so another uid must hold
        // strictly more to lose a link; a tie refuses the growth.
        std::uint32_t richest = uid;
        std::uint64_t most = by_uid[uid] + more;
        for (auto const& user : by_uid) {
            if (user.first == uid || (uid != 0 && user.first == 0))
                continue;
            if (user.second > most) {
                richest = user.first;
                most = user.second;
            }
        }
        if (richest == uid)
            return over_t::pool;
        // A bound of 0 passes over links holding nothing, so each round frees bytes and the loop
        // ends.
        auto const victim = largest(richest, member, 0, chosen);
        if (victim == members_.end())
            return over_t::pool;
        take(victim, over_t::pool);
    }
    // A closing link may leave the quota during its callback; erasing one map element keeps the
    // iterators to the other victims valid.
    for (auto const& victim : victims)
        evict(victim.first, victim.second);
    set_held(link, bytes);
    return boost::none;
}

std::map<px_link_quota_t::member_t, px_link_quota_t::link_t>::iterator px_link_quota_t::largest(
    std::uint32_t uid, member_t except, std::uint64_t above, std::set<member_t> const& chosen)
{
    auto best = members_.end();
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first == except || it->second.uid != uid || it->second.held <= above || chosen.count(it->first) != 0)
            continue;
        // Among equal holdings the lowest number wins, the link that joined first.
        if (best == members_.end() || it->second.held > best->second.held)
            best = it;
    }
    return best;
}

void px_link_quota_t::evict(std::map<member_t, link_t>::iterator link, over_t why)
{
    std::uint64_t const held = link->second.held;
    // Zeroed before the callback, so a leave from within it gives back nothing twice.
    set_held(link->second, 0);
    link->second.evicted = true;
    // The link closes itself: a copy, as it may leave the quota meanwhile.
    evict_t const close = link->second.evict;
    if (close)
        close(why, held);
}

void px_link_quota_t::set_held(link_t& link, std::uint64_t bytes)
{
    user_t& user = *link.user;
    // Subtracting the old holding first cannot wrap, as each total includes it.
    held_ = held_ - link.held + bytes;
    user.held = user.held - link.held + bytes;
    if (link.uid != 0)
        users_held_ = users_held_ - link.held + bytes;
    link.held = bytes;
}
