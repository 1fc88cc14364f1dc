// What a scan walks and what it leaves out: the roots taken from a request's
// included paths (topmost first, none below another) and the exclusion
// patterns kept from its excluded paths. Built once on the main thread, then
// only read, by the path producer's two threads at once.
#pragma once

#include <map>
#include <string>
#include <vector>

// A tree of absolute path elements marked included ('+'), excluded ('-') or
// unset (0); deeper marks override shallower ones.
class ScanSet
{
public:
    // Throws boost::filesystem::filesystem_error "ScanSet" with the path and
    // EC_NOT_ABSOLUTE_PATH for a path without root directory.
    ScanSet(std::vector<std::string> const& included, std::vector<std::string> const& excluded);

    // The topmost included paths, sorted element by element.
    std::vector<std::string> included_roots() const;

private:
    struct node_t
    {
        char state = 0;
        std::map<std::string, node_t> children;
    };

    void set_state(std::string const& path, char state);
    static void prune(node_t& node);
    static void collect(node_t const& node, std::string const& path, std::vector<std::string>& out);

    node_t root_;
};

class px_path_mask_t
{
public:
    // Throws as ScanSet.
    px_path_mask_t(std::vector<std::string> const& included, std::vector<std::string> const& excluded);

    std::vector<std::string> const& roots() const noexcept { return roots_; }
    std::vector<std::string> const& patterns() const noexcept { return patterns_; }

    // Whether a kept pattern matches `path` (a pattern naming a directory
    // also matches everything below it). Throws std::runtime_error
    // "fnmatch failed".
    bool is_excluded(std::string const& path) const;

private:
    std::vector<std::string> roots_;
    std::vector<std::string> patterns_;
};

// fnmatch with FNM_NOESCAPE only (wildcards match "/" and leading dots);
// without a match and with `retry`, tries once more with the pattern
// followed by "/*". Throws std::runtime_error "fnmatch failed".
bool px_match_pattern(std::string const& pattern, std::string const& path, bool retry);

// `text` ending in "/".
std::string px_with_trailing_slash(std::string const& text);
