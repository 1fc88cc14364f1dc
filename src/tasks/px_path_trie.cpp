/*
 * Every operation splits its path into elements and steps from root_ to one child per element.
 * Both inserts share make(), which adds missing nodes, while find() only looks and serves
 * contains(). covers() and erase() do their own walks, because one may stop early and the other
 * needs the parent.
 */
#include "tasks/px_path_trie.h"

namespace fs = boost::filesystem;

px_path_trie_t::node_t& px_path_trie_t::make(fs::path const& path)
{
    node_t* node = &root_;
    for (auto const& element : path) {
        auto& child = node->children[element];
        if (!child)
            child.reset(new node_t);
        node = child.get();
    }
    return *node;
}

px_path_trie_t::node_t* px_path_trie_t::find(fs::path const& path) const
{
    node_t const* node = &root_;
    for (auto const& element : path) {
        auto it = node->children.find(element);
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return const_cast<node_t*>(node);
}

void px_path_trie_t::insert(fs::path const& path)
{
    make(path).marked = true;
}

void px_path_trie_t::insert_subtree(fs::path const& path)
{
    // With "/a/b" marked, inserting "/a" this way drops that node: covers("/a/b") stays true
    // through "/a", but contains("/a/b") turns false.
    node_t& node = make(path);
    node.marked = true;
    node.children.clear();
}

bool px_path_trie_t::covers(fs::path const& path) const
{
    node_t const* node = &root_;
    for (auto const& element : path) {
        auto it = node->children.find(element);
        if (it == node->children.end())
            return false;
        node = it->second.get();
        if (node->marked)
            return true;
    }
    return false;
}

bool px_path_trie_t::contains(fs::path const& path) const
{
    node_t const* node = find(path);
    // An empty path ends at root_, which never counts as a member.
    return node && node != &root_ && node->marked;
}

void px_path_trie_t::erase(fs::path const& path)
{
    node_t* parent = &root_;
    fs::path::iterator it = path.begin();
    if (it == path.end())
        return;
    // The last element is held back so that the loop ends on the node whose map owns it; the empty
    // path had to return first, as it has no last element.
    fs::path::iterator last = path.end();
    --last;
    for (; it != last; ++it) {
        auto found = parent->children.find(*it);
        if (found == parent->children.end())
            return;
        parent = found->second.get();
    }
    parent->children.erase(*last);
}
