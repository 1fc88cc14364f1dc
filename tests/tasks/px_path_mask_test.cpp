/*
 * Table-driven checks of px_path_mask_t: its constructor turns included and excluded paths into
 * roots and patterns, and is_excluded then matches a path against those patterns. One test pins
 * both derived lists, the next the exception raised for a relative included path, the last the
 * matching itself. Each table row builds its own mask, so rows share no state and can be added or
 * reordered freely.
 */
#include "tasks/px_path_mask.h"

#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/nb_error.h"

using ::testing::ElementsAreArray;

namespace {

using strings_t = std::vector<std::string>;

TEST(PathMask, RootsAndKeptPatterns)
{
    struct case_t
    {
        char const* what;
        strings_t included, excluded, roots, patterns;
    };
    // An exclusion equal to a root or above one is dropped: with roots /a and /b/c, excluding /b
    // goes because it contains /b/c, while /a/x stays. A shared name prefix is not enough, so
    // /home/us survives beside root /home/user.
    case_t const cases[] = {
        { "nested roots fall together", { "/home/user", "/home" }, {}, { "/home" }, {} },
        { "trailing separator", { "/home/" }, {}, { "/home" }, {} },
        { "sorted element by element", { "/srv/b", "/srv/a/x", "/opt" }, {},
          { "/opt", "/srv/a/x", "/srv/b" }, {} },
        { "no normalisation", { "/a/../b" }, {}, { "/a/../b" }, {} },
        { "the root directory", { "/" }, {}, { "/" }, {} },
        { "exclusions naming a root or above are dropped",
          { "/home/user" }, { "/home", "/home/user/", "/home/user", "/home/us", "/home/user/tmp" },
          { "/home/user" }, { "/home/us", "/home/user/tmp" } },
        { "no roots: patterns stay", {}, { "/var/tmp", "*.log", "" }, {}, { "/var/tmp", "*.log" } },
        { "empty entries dropped, repeats kept", { "/a" }, { "", "/b", "/b" }, { "/a" }, { "/b", "/b" } },
        { "a root among others", { "/a", "/b/c" }, { "/b", "/a/x" }, { "/a", "/b/c" }, { "/a/x" } },
    };
    for (auto const& c : cases) {
        px_path_mask_t const mask(c.included, c.excluded);
        EXPECT_THAT(mask.roots(), ElementsAreArray(c.roots)) << c.what;
        EXPECT_THAT(mask.patterns(), ElementsAreArray(c.patterns)) << c.what;
    }
}

TEST(PathMask, RelativeIncludedPathFailsWithScanSetError)
{
    try {
        px_path_mask_t const mask({ "/ok", "rel/path" }, {});
        FAIL() << "no exception";
    } catch (boost::filesystem::filesystem_error const& e) {
        EXPECT_EQ(e.code(), qm::make_error_code(qm::EC_NOT_ABSOLUTE_PATH));
        EXPECT_EQ(e.path1().string(), "rel/path");
        // A search by rfind from position 0 can match only at the start, so a result of 0 means
        // the message begins with ScanSet.
        EXPECT_EQ(std::string(e.what()).rfind("ScanSet", 0), 0u) << e.what();
    }
}

TEST(PathMask, Exclusion)
{
    struct case_t
    {
        std::string pattern, path;
        bool excluded;
    };
    // A pattern has to match from the first character, and covers the path itself or whatever lies
    // below it after a slash.
    case_t const cases[] = {
        { "/home/user/tmp", "/home/user/tmp", true },
        { "/home/user/tmp", "/home/user/tmp/a/b", true },
        { "/home/user/tmp", "/home/user/tmpfile", false },
        { "/home/us", "/home/user", false },
        { "/home/us", "/home/us/x", true },
        { "/home/*/cache", "/home/ann/cache", true },
        { "/home/*/cache", "/home/a/b/cache", true },   // * matches "/"
        { "/home/*/cache", "/home/ann/cache/deep/f", true },
        { "/home/*/cache", "/home/ann/caches", false },
        { "*", "/any/path", true },
        { "/home/*", "/home/.hidden", true },           // and a leading dot
        { "tmp", "/tmp", false },
        { "*.log", "/var/log/syslog.log", true },
        { "/a\\b", "/a\\b", true },                      // backslash is plain
        { "/data/[ab]x", "/data/bx/f", true },
        { "/data/?", "/data/c", true },
    };
    for (auto const& c : cases) {
        // Without included paths there are no roots, so no pattern is dropped before it is
        // matched.
        px_path_mask_t const mask({}, { c.pattern });
        EXPECT_EQ(mask.is_excluded(c.path), c.excluded) << c.pattern << " " << c.path;
    }
    EXPECT_EQ(px_with_trailing_slash("/a"), "/a/");
    EXPECT_EQ(px_with_trailing_slash("/a/"), "/a/");
}

} // namespace
