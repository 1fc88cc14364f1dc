/*
 * Checks that a scope object makes the kernel judge file access as another user, for one thread
 * and for as long as the scope lives. The fixture needs root and lays out files that differ in who
 * may open them; the tests open them inside and outside a scope and compare errno values. Tests
 * that give up capabilities or use another user database run in a child process, print what they
 * see, and have the parent compare the output.
 */
#include "framework/nb_fs_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/identity_caps.h"
#include "framework/nb_fs_privilege.h"
#include "common/scratch_dir.h"
#include "common/user_db.h"

namespace {

// The calling thread's filesystem uid, as the kernel shows it.
unsigned fsuid_of_thread(pid_t tid)
{
    // The thread's own entry under task is read, because /proc/self/status would show the main
    // thread.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "Uid:") == 0) {
            unsigned real, effective, saved, fs;
            // The line lists the real, effective, saved and filesystem ids in that order; the
            // offset of 4 skips "Uid:".
            std::sscanf(line.c_str() + 4, "%u %u %u %u", &real, &effective, &saved, &fs);
            return fs;
        }
    }
    // Reached if the file can't be read or has no such line. The value differs from the ids the
    // tests expect, so the comparison fails.
    return ~0u;
}

// Returns 0 if the file opens, else the errno. Permission is decided at open, so nothing needs to
// be read.
int open_errno(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

class FsIdentity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to take on another user's identity";
        // root:root 0700 directory holding a file root may read; a group
        // file readable by group 4242 alone; a file of uid 1000.
        ::chmod(dir_.path().c_str(), 0755);
        ASSERT_EQ(0, ::mkdir((dir_.path() + "/private").c_str(), 0700));
        // Other users are kept out by the 0700 directory, whatever the mode of the file itself.
        secret_ = dir_.write("private/secret", "s");
        group_file_ = dir_.write("group-file", "g");
        ASSERT_EQ(0, ::chown(group_file_.c_str(), 0, 4242));
        ASSERT_EQ(0, ::chmod(group_file_.c_str(), 0640));
        own_file_ = dir_.write("own-file", "o");
        ASSERT_EQ(0, ::chown(own_file_.c_str(), 1000, 1000));
        ASSERT_EQ(0, ::chmod(own_file_.c_str(), 0600));
    }

    scratch_dir_t dir_{"nb_fs_identity"};
    std::string secret_;
    std::string group_file_;
    std::string own_file_;
};

TEST_F(FsIdentity, TheKernelDecidesAsTheUserWhileTheScopeLives)
{
    // The arguments are uid, gid and supplementary groups. Group 4242 is missing here, which is
    // what closes the group file to this user.
    nb_fs_identity_t const user(1000, 1000, {1000});
    {
        nb_fs_identity_scope_t const scope(&user);
        EXPECT_EQ(EACCES, open_errno(secret_));
        EXPECT_EQ(EACCES, open_errno(group_file_));
        EXPECT_EQ(0, open_errno(own_file_));
    }
    // Opening both again shows that the end of the block brought root's access back.
    EXPECT_EQ(0, open_errno(secret_));
    EXPECT_EQ(0, open_errno(group_file_));
}

TEST_F(FsIdentity, SupplementaryGroupsCount)
{
    // Differs from the user in the test above only by group 4242, so that group alone accounts for
    // the file opening now.
    nb_fs_identity_t const member(1000, 1000, {1000, 4242});
    nb_fs_identity_scope_t const scope(&member);
    EXPECT_EQ(0, open_errno(group_file_));
    EXPECT_EQ(EACCES, open_errno(secret_));
}

TEST_F(FsIdentity, OnlyTheCallingThreadChanges)
{
    nb_fs_identity_t const user(1000, 1000, {});
    // The main thread's id is taken here so that the other thread can look at it while its own
    // scope is active.
    pid_t const main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread other([&] {
        nb_fs_identity_scope_t const scope(&user);
        EXPECT_EQ(1000u, fsuid_of_thread(static_cast<pid_t>(::syscall(SYS_gettid))));
        EXPECT_EQ(0u, fsuid_of_thread(main_tid));
        // A size of 0 asks for the number of groups only. With an empty list given, the thread
        // must hold none, so root's own groups are not left in place.
        int groups = ::getgroups(0, nullptr);
        EXPECT_EQ(0, groups);
    });
    other.join();
    EXPECT_EQ(0u, fsuid_of_thread(main_tid));
    EXPECT_EQ(0, open_errno(secret_));
}

TEST_F(FsIdentity, RootAndNoIdentityChangeNothing)
{
    nb_fs_identity_t const root(0);
    EXPECT_TRUE(root.is_root());
    {
        nb_fs_identity_scope_t const scope(&root);
        EXPECT_EQ(0, open_errno(secret_));
    }
    // A null identity is accepted and means staying as one is.
    nb_fs_identity_scope_t const none(nullptr);
    EXPECT_EQ(0, open_errno(secret_));
}

// Without CAP_SETUID and CAP_SETGID no user's identity can be taken on, and
// that is known before trying; root's needs nothing.
TEST_F(FsIdentity, WithoutTheCapabilitiesNoUserCanBeActedFor)
{
    EXPECT_TRUE(nb_fs_can_switch_identity());
    // Runs in a child so that the lost capabilities do not affect this process and its later
    // tests.
    child_result_t const r = run_in_child([] {
        if (!px_drop_identity_caps()) {
            std::printf("capset failed\n");
            return;
        }
        std::printf("can switch: %d\n", nb_fs_can_switch_identity() ? 1 : 0);
        nb_fs_identity_t const user(1000, 1000, {1000});
        try {
            // Expected to throw from the constructor, so "taken on" must not appear. The error
            // names setgroups, the step at which taking on the identity fails.
            nb_fs_identity_scope_t const scope(&user);
            std::printf("taken on\n");
        } catch (boost::system::system_error const& e) {
            std::printf("%s\n", e.what());
        }
        nb_fs_identity_t const root(0);
        nb_fs_identity_scope_t const scope(&root);
        std::printf("root: fine\n");
    });
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("can switch: 0\nsetgroups: Operation not permitted [system:1]\nroot: fine\n", r.out);
}

// A uid's group and groups, from a database of the test's own: the primary
// group of its entry and every group listing its name; an unknown uid has
// the overflow group and no other, root group 0.
TEST(FsIdentityLookup, TheGroupsComeFromTheUsersEntry)
{
    scratch_dir_t db("px-identity-db");
    auto const r = run_in_child([&] {
        std::string const problem = px_use_user_db(db.path(),
                                                   "root:x:0:0::/root:/bin/sh\n"
                                                   "ann:x:4101:5101::/nonexistent:/bin/sh\n",
                                                   "root:x:0:ann\nann:x:5101:\nothers:x:5102:bob,ann\n");
        // The child can't skip the test for its parent, so it passes the reason on as output with
        // a prefix that is looked for below.
        if (!problem.empty()) {
            std::printf("skip: %s\n", problem.c_str());
            return;
        }
        // One uid with an entry, one without, and root. Ann has primary group 5101 and is listed
        // in 0 and 5102, so she gets all three, her primary one included. The unknown uid gets
        // 65534 and an empty list.
        for (std::uint32_t uid : {4101u, 3999999u, 0u}) {
            nb_fs_identity_t const identity(uid);
            std::printf("%u: gid %u, groups", uid, identity.gid());
            for (std::uint32_t g : identity.groups())
                std::printf(" %u", g);
            std::printf("\n");
        }
    });
    ASSERT_EQ(0, r.status) << r.err;
    if (r.out.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << r.out;
    EXPECT_EQ("4101: gid 5101, groups 0 5101 5102\n"
              "3999999: gid 65534, groups\n"
              "0: gid 0, groups\n",
              r.out);
}

} // namespace
