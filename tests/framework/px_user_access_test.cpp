#include "framework/px_user_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/scratch_dir.h"

namespace fs = boost::filesystem;

namespace {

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
    st.st_mode = S_IFDIR | 0500;
    EXPECT_TRUE(access.can_list(st));
    st.st_mode = S_IFDIR | 0400;
    EXPECT_FALSE(access.can_list(st));
    st.st_mode = S_IFDIR | 0100;
    EXPECT_FALSE(access.can_list(st));
}

TEST(UserAccess, RootPassesEverything)
{
    px_user_access_t const root(0);
    EXPECT_TRUE(root.groups().empty());
    EXPECT_TRUE(root.can_read(user, foreign_group, 0));
    EXPECT_TRUE(root.can_write(user, foreign_group, 0));
    EXPECT_TRUE(root.can_search(user, foreign_group, 0));
    EXPECT_TRUE(root.can_reach("/no/such/place"));
}

// The groups collected from the databases are the ones the system's own
// group list gives for every user of the password database.
TEST(UserAccess, GroupsAreThePrimaryAndTheListedOnes)
{
    std::vector<std::pair<uid_t, std::string>> users;
    std::vector<gid_t> primaries;
    setpwent();
    while (struct passwd const* pw = getpwent()) {
        if (pw->pw_uid != 0) {
            users.emplace_back(pw->pw_uid, pw->pw_name);
            primaries.push_back(pw->pw_gid);
        }
    }
    endpwent();
    ASSERT_FALSE(users.empty());
    for (std::size_t i = 0; i < users.size(); ++i) {
        std::vector<gid_t> list(256);
        int n = static_cast<int>(list.size());
        ASSERT_NE(getgrouplist(users[i].second.c_str(), primaries[i], list.data(), &n), -1);
        std::set<std::uint32_t> const expected(list.begin(), list.begin() + n);
        // Another password entry with the same uid may come first.
        if (getpwuid(users[i].first)->pw_name != users[i].second)
            continue;
        EXPECT_EQ(px_user_access_t(users[i].first).groups(), expected) << users[i].second;
    }
    EXPECT_TRUE(px_user_access_t(3999999).groups().empty()); // unknown uid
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
    if (!tmp_searchable)
        GTEST_SKIP() << "the scratch directory's parents are closed to others";
    px_user_access_t const access(other_user, {});
    struct case_t
    {
        std::string path;
        bool reach;
    };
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
    EXPECT_FALSE(access.can_reach("relative/path"));
}

} // namespace
