/*
 * Reduces the included paths of a request to their topmost directories and matches walked paths
 * against the exclusions. ScanSet builds a tree of path elements in which new nodes inherit their
 * parent's mark, prunes what adds nothing and collects the highest included nodes. px_path_mask_t
 * gives it the included paths only and keeps the exclusions as fnmatch patterns, so these may be
 * relative or hold wildcards.
 */
#include "tasks/px_path_mask.h"

#include <fnmatch.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "framework/nb_error.h"

namespace fs = boost::filesystem;

namespace {

struct entry_t
{
    char state;
    std::string path;
    std::size_t depth;
};

std::size_t depth_of(fs::path const& p)
{
    // The root directory counts as an element, so "/" has depth 1 and "/a/b" depth 3.
    return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

} // namespace

ScanSet::ScanSet(std::vector<std::string> const& included, std::vector<std::string> const& excluded)
{
    std::vector<entry_t> entries;
    auto add = [&entries](char state, std::string const& path) {
        fs::path const p(path);
        if (!p.has_root_directory())
            throw fs::filesystem_error("ScanSet", p, qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH));
        entries.push_back({ state, path, depth_of(p) });
    };
    for (auto const& p : included)
        add('+', p);
    for (auto const& p : excluded)
        add('-', p);
    // Shallower first; at equal depth an exclusion before an inclusion.
    std::sort(entries.begin(), entries.end(), [](entry_t const& a, entry_t const& b) {
        // A node copies its parent's mark when it is created, so parents must be marked first. For
        // a path in both lists the later mark wins, which makes it included.
        if (a.depth != b.depth)
            return a.depth < b.depth;
        return a.state == '-' && b.state == '+';
    });
    for (auto const& e : entries)
        set_state(e.path, e.state);
    prune(root_);
}

void ScanSet::set_state(std::string const& path, char state)
{
    node_t* node = &root_;
    for (auto const& element : fs::path(path)) {
        std::string const name = element.string();
        // A "." element adds no level, so "/a/./b" marks the same node as "/a/b".
        if (name == ".")
            continue;
        auto it = node->children.find(name);
        if (it == node->children.end()) {
            node_t child;
            child.state = node->state;
            it = node->children.emplace(name, std::move(child)).first;
        }
        node = &it->second;
    }
    node->state = state;
}

void ScanSet::prune(node_t& node)
{
    for (auto it = node.children.begin(); it != node.children.end();) {
        // Children are pruned first, so a chain of equal marks collapses from the bottom up: with
        // "/a" and "/a/b" both included, "b" goes and "/a" stays as a leaf.
        prune(it->second);
        if (it->second.children.empty() && it->second.state == node.state)
            it = node.children.erase(it);
        else
            ++it;
    }
}

void ScanSet::collect(node_t const& node, std::string const& path, std::vector<std::string>& out)
{
    for (auto const& child : node.children) {
        std::string const p = (fs::path(path) / child.first).string();
        // The descent stops at the first included node, so no root lies below another.
        if (child.second.state == '+')
            out.push_back(p);
        else
            collect(child.second, p, out);
    }
}

std::vector<std::string> ScanSet::included_roots() const
{
    std::vector<std::string> out;
    collect(root_, std::string(), out);
    return out;
}

px_path_mask_t::px_path_mask_t(std::vector<std::string> const& included,
                               std::vector<std::string> const& excluded)
    : roots_(ScanSet(included, {}).included_roots())
{
    for (auto const& entry : excluded) {
        if (entry.empty())
            continue;
        if (fs::path(entry).has_root_directory()) {
            // The slash makes the comparison stop at element borders: "/home" covers the root
            // "/home/u" and is dropped, while "/ho" does not and is kept.
            std::string const e = px_with_trailing_slash(entry);
            // An entry naming a root or a directory above one would cut it off.
            bool const covers_root = std::any_of(roots_.begin(), roots_.end(),
                [&e](std::string const& root) { return px_with_trailing_slash(root).compare(0, e.size(), e) == 0; });
            if (covers_root)
                continue;
        }
        patterns_.push_back(entry);
    }
}

bool px_path_mask_t::is_excluded(std::string const& path) const
{
    for (auto const& pattern : patterns_)
        if (px_match_pattern(pattern, path, true))
            return true;
    return false;
}

bool px_match_pattern(std::string const& pattern, std::string const& path, bool retry)
{
    int const r = ::fnmatch(pattern.c_str(), path.c_str(), FNM_NOESCAPE);
    if (r == 0)
        return true;
    if (r != FNM_NOMATCH)
        throw std::runtime_error("fnmatch failed");
    return retry && px_match_pattern(px_with_trailing_slash(pattern) + "*", path, false);
}

std::string px_with_trailing_slash(std::string const& text)
{
    // Text that already ends in a slash is returned unchanged, so "/" does not become "//"; empty
    // text becomes "/".
    if (!text.empty() && text.back() == '/')
        return text;
    return text + "/";
}
