// A set of canonical paths kept as a tree of path elements, so that "this
// path or a directory above it is marked" is one walk down the tree.
#pragma once

#include <memory>

#include <boost/filesystem/path.hpp>
#include <boost/functional/hash.hpp>
#include <boost/unordered_map.hpp>

class px_path_trie_t
{
public:
    // Marks the path (creating unmarked nodes on the way).
    void insert(boost::filesystem::path const& path);
    // Marks the path and forgets everything below it.
    void insert_subtree(boost::filesystem::path const& path);
    // The path or one of the directories above it is marked.
    bool covers(boost::filesystem::path const& path) const;
    // Exactly this path is marked.
    bool contains(boost::filesystem::path const& path) const;
    // Removes the path's node with everything below it.
    void erase(boost::filesystem::path const& path);

private:
    struct node_t
    {
        bool marked = false;
        boost::unordered_map<boost::filesystem::path, std::unique_ptr<node_t>,
                             boost::hash<boost::filesystem::path>> children;
    };

    node_t* find(boost::filesystem::path const& path) const;
    node_t& make(boost::filesystem::path const& path);

    node_t root_;
};
