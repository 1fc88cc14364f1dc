/*
 * Checks the functions that work on quarantine paths: recognising data and info files by name,
 * formatting a chunk id, and building the relative path back to the original file. The paths are
 * plain strings, and the tests create none of them on disk.
 */
#include "scan/px_quarantine_path.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Starts with a slash, so it can be appended to a directory or stand alone as a quarantine
// directory at the root.
std::string const q = std::string("/") + px_qdir_name;
// The last group ends in upper-case hex digits; a separate row below covers the lower-case form.
std::string const id = "0123abcd-0000-4000-8000-00000000ABCD";

TEST(QuarantinePath, OnlyDataFilesInAQuarantineDirectoryMatch)
{
    struct case_t
    {
        char const* name;
        std::string path;
        bool match;
    };
    case_t const cases[] = {
        { "data file", "/srv/x" + q + "/" + id + ".d2", true },
        { "qdir at the root", q + "/" + id + ".d2", true },
        { "one sub level", "/srv/x" + q + "/sub1/" + id + ".d2", true },
        { "lower-case id", "/srv" + q + "/0123abcd-0000-4000-8000-00000000abcd.d2", true },
        { "info file", "/srv/x" + q + "/" + id + ".i2", false },
        { "info temporary", "/srv/x" + q + "/" + id + ".i2~", false },
        { "the qdir itself", "/srv/x" + q, false },
        { "7 leading digits", "/srv/x" + q + "/123abcd-0000-4000-8000-00000000ABCD.d2", false },
        { "non-hex digit", "/srv/x" + q + "/0123abcg-0000-4000-8000-00000000ABCD.d2", false },
        { "underscore in sub level", "/srv/x" + q + "/sub_1/" + id + ".d2", false },
        { "two sub levels", "/srv/x" + q + "/a/b/" + id + ".d2", false },
        { "other directory name", "/srv/x/.quarantine/" + id + ".d2", false },
        { "qdir name as a suffix", "/srv/x/a" + std::string(px_qdir_name) + "/" + id + ".d2", false },
        { "trailing byte", "/srv/x" + q + "/" + id + ".d2x", false },
        { "no directory", id + ".d2", false },
        { "empty", "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(px_is_quarantine_path(c.path), c.match) << c.path;
    }
}

TEST(QuarantinePath, InfoFileNamesAreAUuidWithI2)
{
    // Only the file name is judged here: the directory need not be a quarantine one and may be
    // missing, unlike for px_is_quarantine_path().
    EXPECT_TRUE(px_is_info_file_name("/q/" + id + ".i2"));
    EXPECT_TRUE(px_is_info_file_name(id + ".i2"));
    EXPECT_FALSE(px_is_info_file_name("/q/" + id + ".d2"));
    EXPECT_FALSE(px_is_info_file_name("/q/" + id + ".i2~"));
    EXPECT_FALSE(px_is_info_file_name("/q/x" + id + ".i2"));
    EXPECT_FALSE(px_is_info_file_name("/q/.i2"));
}

TEST(QuarantinePath, ChunkIdIsLowerHexWithoutLeadingZeros)
{
    EXPECT_EQ(px_chunk_id(0x803, 0x1a2b), "803:1a2b");
    // The arguments are decimal here: 2049 is 0x801 and 131 is 0x83.
    EXPECT_EQ(px_chunk_id(2049, 131), "801:83");
    EXPECT_EQ(px_chunk_id(0, 0), "0:0");
    EXPECT_EQ(px_chunk_id(~0ull, 1), "ffffffffffffffff:1");
}

TEST(QuarantinePath, RestorePathLeadsFromTheQdirBackToTheFile)
{
    // The result is relative to the quarantine directory: ".." leaves it for its parent, and
    // docs/a.exe leads down from there.
    EXPECT_EQ(px_restore_path("/home/ann/docs/a.exe", "/home/ann" + q), "../docs/a.exe");
    EXPECT_EQ(px_restore_path("/home/ann/docs/a.exe", "/home/ann/docs" + q), "../a.exe");
    EXPECT_EQ(px_restore_path("/a.exe", q), "../a.exe");
    EXPECT_EQ(px_restore_path("/mnt/t/sub/a.exe", "/mnt/t" + q), "../sub/a.exe");
}

} // namespace
