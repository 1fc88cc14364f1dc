#include "client/px_link_quota.h"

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

bool px_link_quota_t::may_open(std::uint32_t uid) const
{
    return uid == 0 || links(uid) < max_links_;
}

void px_link_quota_t::opened(std::uint32_t uid)
{
    ++links_[uid];
}

void px_link_quota_t::closed(std::uint32_t uid)
{
    auto found = links_.find(uid);
    if (found == links_.end())
        return;
    if (--found->second == 0)
        links_.erase(found);
}

unsigned px_link_quota_t::links(std::uint32_t uid) const
{
    auto found = links_.find(uid);
    return found == links_.end() ? 0 : found->second;
}

bool px_link_quota_t::hold(std::uint64_t from, std::uint64_t to)
{
    if (to <= from) {
        held_ -= from - to;
        return true;
    }
    std::uint64_t const more = to - from;
    if (held_ + more > max_bytes_)
        return false;
    held_ += more;
    return true;
}
