/*
 * Checks the answers about what a user may read, write, search, list and reach, as worked out from
 * owner, group and mode. The first tests pass in plain numbers and need no files. The group lookup
 * runs in a child process against a user database written for the test, and its printed output is
 * compared in the parent. The last test asks about paths in a real tree with an open and a closed
 * directory and links between them.
 */
#include "framework/px_user_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/scratch_dir.h"
#include "common/user_db.h"

namespace fs = boost::filesystem;

namespace {

// Only whether these numbers are equal matters. None of them is 0, because root is granted
// everything and would hide the rule under test.
std::uint32_t const user = 4001;
std::uint32_t const other_user = 4002;
std::uint32_t const own_group = 5001;
std::uint32_t const foreign_group = 5002;

TEST(UserAccess, FirstClassThatAppliesDecides)
{
    px_user_access_t const access(user, { own_group });
    struct case_t
    {
        char const* what;
        std::uint32_t owner, group, mode;
        bool read, write, search;
    };
    // One digit of the mode is picked and the others are ignored, even when they would grant more.
    // With 0044 the owner gets the digit 0 and is refused, although group and other may read. With
    // 0604 a member of the group gets the middle 0, although strangers may read.
    case_t const cases[] = {
        { "owner bits", user, foreign_group, 0700, true, true, true },
        { "owner lacking read, others granting", user, own_group, 0044, false, false, false },
        { "owner only search", user, foreign_group, 0177, false, false, true },
        { "group bits", other_user, own_group, 0070, true, true, true },
        { "group lacking read, other granting", other_user, own_group, 0604, false, false, false },
        { "other bits", other_user, foreign_group, 0007, true, true, true },
        { "other lacking", other_user, foreign_group, 0770, false, false, false },
        { "other read only", other_user, foreign_group, 0004, true, false, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(access.can_read(c.owner, c.group, c.mode), c.read) << c.what;
        EXPECT_EQ(access.can_write(c.owner, c.group, c.mode), c.write) << c.what;
        EXPECT_EQ(access.can_search(c.owner, c.group, c.mode), c.search) << c.what;
    }
}

TEST(UserAccess, ListingNeedsReadAndSearch)
{
    px_user_access_t const access(user, {});
    struct stat st = {};
    st.st_uid = user;
    // 0500 gives the owner read and search, 0400 read alone and 0100 search alone. Names can be
    // read with the first bit, but getting at the entries takes the second.
    st.st_mode = S_IFDIR | 0500;
    EXPECT_TRUE(access.can_list(st));
    st.st_mode = S_IFDIR | 0400;
    EXPECT_FALSE(access.can_list(st));
    st.st_mode = S_IFDIR | 0100;
    EXPECT_FALSE(access.can_list(st));
}

TEST(UserAccess, RootPassesEverything)
{
    // Mode 0 grants nobody anything, so each yes below comes from the uid alone. Even a path that
    // does not exist counts as reachable.
    px_user_access_t const root(0);
    EXPECT_TRUE(root.groups().empty());
    EXPECT_TRUE(root.can_read(user, foreign_group, 0));
    EXPECT_TRUE(root.can_write(user, foreign_group, 0));
    EXPECT_TRUE(root.can_search(user, foreign_group, 0));
    EXPECT_TRUE(root.can_reach("/no/such/place"));
}

// A user's groups, from a database of the test's own: the primary group
// of the user's first password entry, and every group that lists the
// user's name, each once; none for root or a uid without an entry.
TEST(UserAccess, GroupsAreThePrimaryAndTheListedOnes)
{
    // Two entries share uid 4104. Only the first may count, so 5105 and 5301, which belong to the
    // name "second", must not turn up. The primary group 5999 has no line in the group file and
    // still counts.
    std::string const passwd = "root:x:0:0::/root:/bin/sh\n"
                               "ann:x:4101:5101::/nonexistent:/bin/sh\n"
                               "bob:x:4102:5102::/nonexistent:/bin/sh\n"
                               "cy:x:4103:5999::/nonexistent:/bin/sh\n"
                               "first:x:4104:5104::/nonexistent:/bin/sh\n"
                               "second:x:4104:5105::/nonexistent:/bin/sh\n";
    std::string const group = "root:x:0:ann\n"
                              "ann:x:5101:\n"
                              "bob:x:5102:ann,bob\n"
                              "shared:x:5201:cy,ann\n"
                              "firsts:x:5104:\n"
                              "seconds:x:5301:second\n";
    struct case_t
    {
        char const* what;
        std::uint32_t uid;
        // A set is in ascending order without repeats, so the text built from it also requires the
        // groups to be printed in that order and once each.
        std::set<std::uint32_t> groups;
    } const cases[] = {
        {"primary and listed in others", 4101, {0, 5101, 5102, 5201}},
        {"listed in its primary group too", 4102, {5102}},
        {"a primary group without an entry", 4103, {5201, 5999}},
        {"the first of two entries of the uid", 4104, {5104}},
        {"root", 0, {}},
        {"a uid without an entry", 3999999, {}},
    };
    scratch_dir_t dir("px-user-db");
    // The child reports through its standard output: either one line beginning with "skip: ", or
    // one line for each uid, such as "4101: 0 5101 5102 5201".
    auto const r = run_in_child([&] {
        std::string const problem = px_use_user_db(dir.path(), passwd, group);
        if (!problem.empty()) {
            std::printf("skip: %s\n", problem.c_str());
            return;
        }
        for (auto const& c : cases) {
            std::printf("%u:", c.uid);
            px_user_access_t const access(c.uid);
            for (std::uint32_t g : access.groups())
                std::printf(" %u", g);
            std::printf("\n");
        }
    });
    // Checked before the output is looked at, so a child that failed is not taken for one that
    // asked to skip.
    ASSERT_EQ(0, r.status) << r.err;
    if (r.out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << r.out;
    // Repeats the child's format exactly. A user without groups gives the number and a colon with
    // nothing after it, as in "0:".
    std::string expected;
    for (auto const& c : cases) {
        expected += std::to_string(c.uid) + ":";
        for (std::uint32_t g : c.groups)
            expected += " " + std::to_string(g);
        expected += "\n";
    }
    EXPECT_EQ(expected, r.out);
}

class UserAccessReach : public ::testing::Test
{
protected:
    UserAccessReach() : dir("px-user-reach")
    {
        root = fs::canonical(dir.path()).string();
        ::chmod(root.c_str(), 0755);
        fs::create_directories(root + "/open/inner");
        fs::create_directories(root + "/closed/inner");
        ::chmod((root + "/closed").c_str(), 0700);
        // The two links cross: this one lies in the open directory and leads into the closed one,
        // the next does the reverse. Each path through them has one closed directory on its way.
        fs::create_symlink(root + "/closed/inner", root + "/open/into-closed");
        fs::create_symlink(root + "/open/inner", root + "/closed/into-open");
    }

    scratch_dir_t dir;
    std::string root;
};

TEST_F(UserAccessReach, EveryDirectoryAboveMustGrantSearch)
{
    // The tree belongs to the test's uid; a user that is none of its
    // classes falls under other.
    bool const tmp_searchable = px_user_access_t(other_user, {}).can_reach(root + "/x");
    // The path ends right below root, which is 0755, so a refusal here can come only from a
    // directory further up. The cases below would then all fail for that reason.
    if (!tmp_searchable)
        GTEST_SKIP() << "the scratch directory's parents are closed to others";
    px_user_access_t const access(other_user, {});
    struct case_t
    {
        std::string path;
        bool reach;
    };
    // The last part may be missing, since only the directories above it are asked for search, but
    // a missing directory on the way is a refusal. "/closed/../open/inner" is refused because ".."
    // is looked up inside closed, which needs search there; shortening the text first would
    // wrongly allow it.
    case_t const cases[] = {
        { "/open/inner", true },
        { "/open/inner/missing", true },
        { "/closed", true },           // the directory itself is not tested
        { "/closed/inner", false },
        { "/open/into-closed", false }, // its target lies in a closed directory
        { "/open/into-closed/x", false },
        { "/closed/into-open", false },
        { "/closed/../open/inner", false },
        { "/open/../open/inner", true },
        { "/open/missing/x", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(access.can_reach(root + c.path), c.reach) << c.path;
    // A relative path has no known chain of directories above it here, and the answer is no.
    EXPECT_FALSE(access.can_reach("relative/path"));
}

} // namespace
