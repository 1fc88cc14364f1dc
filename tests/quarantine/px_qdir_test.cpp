/*
 * Chooses, makes, opens, recognises and lists quarantine directories while other objects are
 * planted where they belong. The fixture mounts a tmpfs with a file one level down, so a choice
 * can settle on a directory beside the file or on one at the top of the mount. Most checks rest on
 * one rule: a quarantine directory is a real directory owned by root with mode 0700. The tests
 * hand files and directories to another user, which takes root's rights.
 */
#include "quarantine/px_qdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/read_file.h"
#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"
#include "quarantine/px_qdir_choice.h"
#include "scan/px_quarantine_path.h"
#include "quarantine/quarantine_samples.h"
#include "common/tmpfs_mount.h"

namespace fs = boost::filesystem;

namespace {

// Sets the mode with a separate chmod, because the mode given at creation is reduced by the umask.
// A failed ASSERT leaves only this helper, not the test that called it.
void make_dir(std::string const& p, uid_t uid, mode_t mode)
{
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid, 0), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A tmpfs of its own with the file <mount>/sub/a.exe (uid 1000).
class Qdir : public ::testing::Test
{
public:
    void SetUp() override
    {
        if (!mnt.valid())
            GTEST_SKIP() << mnt.reason();
        root = mnt.path();
        fs::create_directories(root + "/sub");
        file = root + "/sub/a.exe";
        std::ofstream(file) << "threat";
        ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0);
        // The two places a choice can fall on for this file: the top of the mount and the file's
        // own directory.
        top_qdir = root + "/" + px_qdir_name;
        sub_qdir = root + "/sub/" + px_qdir_name;
    }

    // Public, because the case lambdas reach these members through a Qdir&, which C++ would not
    // allow for protected members from the derived test class.
    tmpfs_mount_t mnt;
    std::string root;
    std::string file;
    std::string top_qdir;
    std::string sub_qdir;
};

TEST_F(Qdir, OnlyARootOwned0700DirectoryOnTheWayIsUsed)
{
    struct case_t
    {
        char const* name;
        std::function<void(Qdir&)> plant;
        // True if the planted directory itself must be chosen; otherwise the choice falls back to
        // the top of the mount.
        bool used;
    };
    case_t const cases[] = {
        { "nothing planted", [](Qdir&) {}, false },
        { "user-owned 0777", [](Qdir& t) { make_dir(t.sub_qdir, 1000, 0777); }, false },
        { "user-owned 0700", [](Qdir& t) { make_dir(t.sub_qdir, 1000, 0700); }, false },
        { "root-owned 0755", [](Qdir& t) { make_dir(t.sub_qdir, 0, 0755); }, false },
        { "link to a root-only directory",
          [](Qdir& t) {
              // The link's target has the right owner and mode, so only the link itself can rule
              // it out.
              make_dir(t.root + "/hidden", 0, 0700);
              fs::create_symlink(t.root + "/hidden", t.sub_qdir);
          },
          false },
        { "root-owned 0700", [](Qdir& t) { make_dir(t.sub_qdir, 0, 0700); }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory made at the top by an earlier case would otherwise still be there.
        // remove_all deletes a link without touching what it leads to, so "hidden" is removed
        // separately.
        fs::remove_all(sub_qdir);
        fs::remove_all(top_qdir);
        fs::remove_all(root + "/hidden");
        c.plant(*this);
        // A new capture for each case, so a log line from an earlier case cannot satisfy this one.
        scoped_log_capture_t capture;
        fs::path const chosen = px_choose_qdir(file);
        if (c.used) {
            EXPECT_EQ(chosen, sub_qdir);
            EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Quarantine: found existing " + nb_log_quoted(sub_qdir)));
            // Using the nearer directory must not also create one at the top.
            EXPECT_FALSE(fs::exists(top_qdir));
            continue;
        }
        EXPECT_EQ(chosen, top_qdir);
        EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Quarantine: mountpoint detected " + nb_log_quoted(root)));
        struct stat const st = px_lstat_of(top_qdir);
        EXPECT_TRUE(px_qdir_acceptable(st)) << std::oct << st.st_mode << " uid " << std::dec << st.st_uid;
        // is_directory follows links, so this covers the linked "hidden" directory too: nothing
        // may be put into a place that was refused.
        if (fs::is_directory(sub_qdir)) {
            EXPECT_TRUE(fs::is_empty(sub_qdir));
        }
    }
}

TEST_F(Qdir, WhateverHoldsTheNameWhereAQdirIsMadeIsRenamedAsideWhole)
{
    struct case_t
    {
        char const* name;
        std::function<void(Qdir&)> plant;
    };
    case_t const cases[] = {
        { "regular file", [](Qdir& t) { std::ofstream(t.top_qdir) << "user data"; } },
        { "user's directory", [](Qdir& t) {
              make_dir(t.top_qdir, 1000, 0777);
              std::ofstream(t.top_qdir + "/inside") << "user data";
          } },
        { "symbolic link", [](Qdir& t) { fs::create_symlink("/etc", t.top_qdir); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the ".bad-" name left by the previous case, so the search below can find
        // only the current one.
        for (auto const& e : fs::directory_iterator(root))
            if (e.path().filename() != "sub")
                fs::remove_all(e.path());
        c.plant(*this);
        // Recorded before the call, to be compared with the object found under the new name.
        struct stat const planted = px_lstat_of(top_qdir);
        scoped_log_capture_t capture;
        EXPECT_EQ(px_choose_qdir(file), top_qdir);
        EXPECT_TRUE(px_qdir_acceptable(px_lstat_of(top_qdir)));
        std::string aside;
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        for (auto const& e : fs::directory_iterator(root))
            if (e.path().filename().string().rfind(std::string(px_qdir_name) + ".bad-", 0) == 0)
                aside = e.path().string();
        ASSERT_FALSE(aside.empty());
        // A rename keeps the inode, so equal numbers show that the object was moved as it was, not
        // copied. For the link, lstat gives the link's own inode.
        EXPECT_EQ(px_lstat_of(aside).st_ino, planted.st_ino);
        EXPECT_TRUE(capture.log().has(NB_LOG_WARNING, "Quarantine: not a quarantine directory, renamed aside: "
                                                          + nb_log_quoted(top_qdir) + " to " + nb_log_quoted(aside)));
    }
}

TEST_F(Qdir, NamesAUserMadeAheadForTheSetAsideDoNotBlockTheQdir)
{
    // A user holds the qdir's name and every ".bad-<t>" name of the next
    // minutes: the set-aside name is one it could not make ahead.
    make_dir(top_qdir, 1000, 0777);
    auto const now = static_cast<long long>(std::time(nullptr));
    std::string const base = (fs::path(top_qdir).parent_path() / px_qdir_name).string();
    // Runs from now - 1 up to now + 299, which makes 301 names.
    for (long long t = now - 1; t < now + 300; ++t)
        make_dir(base + ".bad-" + std::to_string(t), 1000, 0777);
    px_create_qdir(top_qdir);
    EXPECT_TRUE(px_qdir_acceptable(px_lstat_of(top_qdir)));
    std::size_t asides = 0;
    for (auto const& e : fs::directory_iterator(fs::path(top_qdir).parent_path())) {
        std::string const name = e.path().filename().string();
        if (name.rfind(std::string(px_qdir_name) + ".bad-", 0) == 0)
            ++asides;
    }
    // The 301 names made ahead plus the one for the directory moved aside give 302. A smaller
    // count would mean that one of them was overwritten or that the directory was lost.
    EXPECT_EQ(302u, asides) << "the user's directory went aside under a name of its own";
}

TEST_F(Qdir, TheWalkStopsWhereTheDeviceChanges)
{
    // Without the mount table's line the tmpfs is seen only as a new device.
    scoped_log_capture_t capture;
    // The empty second argument stands in for the mount table, which leaves the changed device
    // number as the only sign of the boundary.
    EXPECT_EQ(px_choose_qdir(file, {}), top_qdir);
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Quarantine: device boundary detected " + nb_log_quoted(root)));
    EXPECT_TRUE(px_qdir_acceptable(px_lstat_of(top_qdir)));
}

TEST_F(Qdir, AQdirIsMadeRootOwned0700WhateverTheUmask)
{
    // This umask strips every permission bit from a new directory, so 0700 can result only if the
    // mode is set explicitly afterwards. The umask belongs to the whole process and is put back
    // before the checks.
    mode_t const old = ::umask(0777);
    px_create_qdir(top_qdir);
    ::umask(old);
    EXPECT_TRUE(px_qdir_acceptable(px_lstat_of(top_qdir)));
    px_create_qdir(top_qdir);  // an acceptable one is kept
    EXPECT_TRUE(px_qdir_acceptable(px_lstat_of(top_qdir)));
}

// A link anywhere above the new qdir refuses it: the qdir is never made
// where the link leads.
TEST_F(Qdir, AQdirIsNeverMadeThroughALink)
{
    std::string const elsewhere = root + "/elsewhere";
    make_dir(elsewhere, 0, 0755);
    fs::create_directory_symlink(elsewhere, root + "/link");
    // In the first path the link is the direct parent; in the second a missing directory would
    // also have to be made beyond it.
    for (std::string const& through : {root + "/link/" + px_qdir_name, root + "/link/deeper/" + px_qdir_name}) {
        SCOPED_TRACE(through);
        try {
            px_create_qdir(through);
            ADD_FAILURE() << "made through a link";
        } catch (fs::filesystem_error const& e) {
            // Opening a link without following it can fail with either code, depending on whether
            // a directory was also demanded, so both are accepted.
            EXPECT_TRUE(e.code().value() == ELOOP || e.code().value() == ENOTDIR) << e.what();
        }
    }
    // Neither the quarantine directory nor "deeper" may have been made behind the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Qdir, OpeningRefusesAQdirThatIsNotRootsOwn)
{
    // The mode is right and only the owner is wrong, so the refusal must come from the owner
    // check.
    make_dir(top_qdir, 1000, 0700);
    struct stat st;
    try {
        px_open_qdir(top_qdir, st);
        ADD_FAILURE() << "opened";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code(), px_make_error_code(PX_ERR_MISSED_QUARANTINE_DIR));
    }
    fs::remove(top_qdir);
    // The link leads to an existing directory, so an open that followed it would get past this
    // step.
    fs::create_symlink(root + "/sub", top_qdir);
    try {
        px_open_qdir(top_qdir, st);
        ADD_FAILURE() << "opened";
    } catch (fs::filesystem_error const& e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);  // O_DIRECTORY|O_NOFOLLOW on a link
    }
}

TEST_F(Qdir, TheMarkerCountsOnlyWhenRootOwnsIt)
{
    make_dir(top_qdir, 0, 0700);
    std::string const marker = top_qdir + "/LORVIK";
    struct case_t
    {
        char const* name;
        std::function<void()> plant;
        // The marker is judged by the owner of the name itself. Its type, its size and where a
        // link leads do not matter, so an empty file, a dangling link and a directory all count
        // when they are root's.
        bool lorvik;
    };
    case_t const cases[] = {
        { "no marker", [] {}, false },
        { "root's file", [&] { std::ofstream(marker) << ""; }, true },
        { "user's file", [&] { std::ofstream(marker) << ""; ASSERT_EQ(::chown(marker.c_str(), 1000, 0), 0); }, false },
        { "root's dangling link", [&] { fs::create_symlink("/nonexistent", marker); }, true },
        { "root's directory", [&] { fs::create_directory(marker); }, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(marker);
        c.plant();
        EXPECT_EQ(px_is_lorvik_qdir(top_qdir), c.lorvik);
        struct stat st;
        px_fd_t fd = px_open_qdir(top_qdir, st);
        // The overload taking an open descriptor must agree with the one taking only a path.
        EXPECT_EQ(px_is_lorvik_qdir(fd, top_qdir), c.lorvik);
    }
    // "a.exe" is a regular file, so a path below it cannot be resolved.
    EXPECT_FALSE(px_is_lorvik_qdir(file + "/x"));  // ENOTDIR counts as absent
}

TEST_F(Qdir, CheckQdirAcceptsOnlyRootsOwn)
{
    scoped_log_capture_t capture;
    EXPECT_FALSE(check_qdir(top_qdir));
    // A missing directory is an ordinary answer of false and brings no warning.
    EXPECT_TRUE(capture.log().texts(NB_LOG_WARNING).empty());
    make_dir(top_qdir, 0, 0755);
    EXPECT_FALSE(check_qdir(top_qdir));
    // One capture serves the whole test, so this count also covers the silent first call: 0 + 1 =
    // 1.
    EXPECT_EQ(capture.log().texts(NB_LOG_WARNING).size(), 1u);
    ASSERT_EQ(::chmod(top_qdir.c_str(), 0700), 0);
    EXPECT_TRUE(check_qdir(top_qdir));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "check_qdir: found " + nb_log_quoted(top_qdir)));
    EXPECT_FALSE(check_qdir(file));
    EXPECT_TRUE(capture.log().has(NB_LOG_WARNING, "check_qdir: Not a directory: " + nb_log_quoted(file)));
}

TEST_F(Qdir, VolumeQuarantinesListTheMountPointsQdirs)
{
    // Fetches the list anew on each call, so the same question can be asked after each change to
    // the directory.
    auto const listed = [&] {
        for (auto const& q : px_get_volume_quarantines())
            if (q == top_qdir)
                return true;
        return false;
    };
    EXPECT_FALSE(listed());
    make_dir(top_qdir, 1000, 0700);
    EXPECT_FALSE(listed());
    // The mode has been 0700 since the directory was made, so the change of owner alone gets it
    // listed.
    ASSERT_EQ(::chown(top_qdir.c_str(), 0, 0), 0);
    EXPECT_TRUE(listed());
}

} // namespace
