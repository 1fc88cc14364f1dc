/*
 * Tests path resolution, whole-file reading, the check for plain paths and the undoing of escapes,
 * mostly by tables of inputs and expected results. The fixture supplies a tree with relative,
 * absolute, chained and looping links below a resolved root, so that expected paths can be
 * compared as text. Failures are expected as filesystem_error, whose code and first word are both
 * checked.
 */
#include "framework/px_path_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"

namespace fs = boost::filesystem;

namespace {

class PathUtil : public ::testing::Test
{
protected:
    PathUtil() : dir("px-path-util")
    {
        // Resolve the scratch directory itself (/tmp may be a link).
        root = fs::canonical(dir.path()).string();
        fs::create_directories(root + "/a/b");
        dir.write("a/b/file", "x");
        fs::create_symlink("b", root + "/a/rel");           // relative link
        fs::create_symlink(root + "/a/b", root + "/abs");   // absolute link
        fs::create_symlink("../a/b/file", root + "/a/up");  // link with ..
        // chain1 leads to chain2, that to abs, and that to a/b, so one part of a path takes three
        // links to resolve.
        fs::create_symlink("chain2", root + "/chain1");
        fs::create_symlink("abs", root + "/chain2");
        // A link to itself, which can never be resolved.
        fs::create_symlink("loop", root + "/loop");
    }

    scratch_dir_t dir;
    std::string root;
};

TEST_F(PathUtil, CanonicalFollowsLinksPartByPartAndKeepsMissingTail)
{
    struct case_t
    {
        std::string in;
        std::string out;
    };
    // In "/abs/../b", abs first becomes /a/b, ".." then leaves /a, and b gives /a/b; cutting the
    // text beforehand would give /b. Below a missing part there is nothing to look up, so ".."
    // just drops the part before it: missing/x/../y becomes missing/y. A regular file in the
    // middle is no error either, and the rest is kept behind it.
    case_t const cases[] = {
        { "/a/b/file", "/a/b/file" },
        { "/a/./b//file", "/a/b/file" },
        { "/a/b/../b/file", "/a/b/file" },
        { "/a/rel/file", "/a/b/file" },
        { "/abs/file", "/a/b/file" },
        { "/a/up", "/a/b/file" },
        { "/chain1/file", "/a/b/file" },
        { "/abs/../b", "/a/b" },       // ".." applies to the resolved text
        { "/a/missing/x/../y", "/a/missing/y" },
        { "/a/b/file/more", "/a/b/file/more" },
        { "/abs/missing", "/a/b/missing" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(px_canonical(root + c.in).string(), root + c.out) << c.in;

    EXPECT_EQ(px_canonical("/").string(), "/");
    // There is nothing above the root directory, so ".." stays there.
    EXPECT_EQ(px_canonical("/..").string(), "/");
}

TEST_F(PathUtil, CanonicalOfRelativePathStartsAtCurrentDirectory)
{
    fs::path const saved = fs::current_path();
    fs::current_path(root + "/a");
    fs::path const p = px_canonical("rel/file");
    // The current directory belongs to the whole process, so it is put back before the result is
    // judged.
    fs::current_path(saved);
    EXPECT_EQ(p.string(), root + "/a/b/file");
}

TEST_F(PathUtil, CanonicalGivesUpOnLinkLoops)
{
    try {
        px_canonical(root + "/loop/x");
        FAIL() << "no exception";
    } catch (fs::filesystem_error const& e) {
        // The code for a loop is EMLINK here, not the ELOOP that the kernel gives for one.
        EXPECT_EQ(e.code().value(), EMLINK);
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the name.
        EXPECT_EQ(std::string(e.what()).rfind("px_canonical", 0), 0u) << e.what();
    }
}

TEST_F(PathUtil, ReadFileReadsWholeFilesAndNamesTheFailingCall)
{
    // The ending differs from the filling, so a lost or repeated piece at the end would show.
    std::string big(1000, 'q');
    big += "end";
    EXPECT_EQ(px_read_file(dir.write("big", big)), big);
    EXPECT_EQ(px_read_file(dir.write("empty", "")), "");

    try {
        px_read_file(root + "/none");
        FAIL() << "no exception";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()).rfind("open", 0), 0u) << e.what();
    }
    try {
        px_read_file(root + "/a"); // a directory opens but cannot be read
        FAIL() << "no exception";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
        EXPECT_EQ(std::string(e.what()).rfind("read", 0), 0u) << e.what();
    }
}

TEST_F(PathUtil, APlainPathIsAbsoluteWithoutEmptyDotOrDotDotParts)
{
    struct case_t
    {
        char const* path;
        bool plain;
    };
    // Only whole parts count: "..d" and ".b" are ordinary names, while "." and ".." are not plain
    // even at the end. A closing slash leaves an empty last part, so "/a/" fails, and "/" by
    // itself is the one exception.
    case_t const cases[] = {
        { "/", true },         { "/a", true },        { "/a/b.c/..d", true }, { "/a/.b", true },
        { "", false },         { "a/b", false },      { "/a/", false },       { "/a//b", false },
        { "/a/./b", false },   { "/a/..", false },    { "/.", false },        { "//", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(px_plain_path(c.path), c.plain) << c.path;
}

TEST(PathUnescape, OctalAndHexEscapes)
{
    struct case_t
    {
        // A pointer to the function under test, so that both kinds of escape share one table.
        std::string (*fn)(std::string const&);
        std::string in;
        std::string out;
    };
    // Octal 134 is 64 + 24 + 4 = 92, the backslash, and 011 is 9, the tab. A hex escape takes
    // exactly two digits, so the A after \x20 stays a letter. Whatever is cut short, has a wrong
    // digit or is of the other kind is left as it stands.
    case_t const cases[] = {
        { px_unescape_octal, "/mnt/with\\040blank", "/mnt/with blank" },
        { px_unescape_octal, "\\134\\011end", "\\\tend" },
        { px_unescape_octal, "tail\\04", "tail\\04" },  // cut short
        { px_unescape_octal, "\\089", "\\089" },        // not octal
        { px_unescape_octal, "\\x20", "\\x20" },
        { px_unescape_hex, "DATA\\x20A", "DATA A" },
        { px_unescape_hex, "\\x2f\\x2F", "//" },
        { px_unescape_hex, "\\x2", "\\x2" },
        { px_unescape_hex, "\\xg0", "\\xg0" },
        { px_unescape_hex, "\\040", "\\040" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

} // namespace
