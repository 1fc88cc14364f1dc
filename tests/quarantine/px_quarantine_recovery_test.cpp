#include "quarantine/px_quarantine_recovery.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/read_file.h"
#include "framework/nb_log_quote.h"
#include "quarantine/px_entry_file.h"
#include "quarantine/px_qdir.h"
#include "scan/px_quarantine_path.h"
#include "quarantine/quarantine_samples.h"
#include "common/tmpfs_mount.h"

namespace fs = boost::filesystem;

namespace {

std::string entry_bytes(std::string const& id)
{
    return px_sample_qentry(id).SerializeAsString();
}

TEST(QuarantineRecovery, WhatACrashLeftIsCompletedOrRemoved)
{
    tmpfs_mount_t mnt;
    if (!mnt.valid())
        GTEST_SKIP() << mnt.reason();
    std::string const qdir = px_create_qdir_in(mnt.path()).string();
    auto const put = [&](std::string const& name, std::string const& content, mode_t mode) {
        std::ofstream(qdir + "/" + name) << content;
        ::chmod((qdir + "/" + name).c_str(), mode);
    };
    // Cut short after the move, before the info file's rename (and before
    // the data file's mode was set).
    std::string const moved = px_new_entry_id();
    put(moved + ".d2", "data", 0755);
    std::string const moved_bytes = px_sample_qentry_of(moved, qdir + "/" + moved + ".d2").SerializeAsString();
    put(moved + ".i2~", moved_bytes, 0600);
    // Cut short right after a rename that moved a name swapped in for the
    // file: the entry records another inode.
    std::string const swapped = px_new_entry_id();
    put(swapped + ".d2", "someone else's", 0644);
    put(swapped + ".i2~", entry_bytes(swapped), 0600);
    // Cut short before the move.
    std::string const unmoved = px_new_entry_id();
    put(unmoved + ".i2~", entry_bytes(unmoved), 0600);
    // A complete entry beside a temporary of a rewrite.
    std::string const whole = px_new_entry_id();
    put(whole + ".d2", "data", 0600);
    put(whole + ".i2", entry_bytes(whole), 0600);
    put(whole + ".i2~", "partial", 0600);
    // Names that are no temporaries stay.
    put("notes.i2~", "x", 0600);
    // Cut short after the move, on a file system whose device number has
    // changed since (a reboot): the inode and the qdir's device decide.
    std::string const renumbered = px_new_entry_id();
    put(renumbered + ".d2", "data", 0755);
    qm::QEntry renumbered_entry = px_sample_qentry_of(renumbered, qdir + "/" + renumbered + ".d2");
    renumbered_entry.mutable_stat()->set_dev(renumbered_entry.stat().dev() + 7);
    put(renumbered + ".i2~", renumbered_entry.SerializeAsString(), 0600);

    scoped_log_capture_t capture;
    px_recover_qdir(qdir);

    EXPECT_EQ(px_names_in(qdir), (std::set<std::string>{moved + ".d2", moved + ".i2", whole + ".d2", whole + ".i2",
                                                     swapped + ".d2", "notes.i2~", renumbered + ".d2",
                                                     renumbered + ".i2"}));
    EXPECT_EQ(read_file_or_empty(qdir + "/" + moved + ".i2"), moved_bytes);
    struct stat st;
    ASSERT_EQ(::lstat((qdir + "/" + moved + ".d2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file_or_empty(qdir + "/" + whole + ".i2"), entry_bytes(whole));
    EXPECT_TRUE(capture.log().has(NB_LOG_INFO, "Quarantine recovery: completed "
                                                   + nb_log_quoted(qdir + "/" + moved + ".i2")));
    EXPECT_TRUE(capture.log().has(NB_LOG_INFO, "Quarantine recovery: removed "
                                                   + nb_log_quoted(qdir + "/" + unmoved + ".i2~")));
    // The object that is not the recorded file never becomes an entry's
    // data file, and is left as it was.
    EXPECT_TRUE(capture.log().has(NB_LOG_WARNING, "Quarantine recovery: not the file recorded, left without an entry: "
                                                      + nb_log_quoted(qdir + "/" + swapped + ".d2")));
    EXPECT_EQ(read_file_or_empty(qdir + "/" + swapped + ".d2"), "someone else's");
    ASSERT_EQ(::lstat((qdir + "/" + swapped + ".d2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A second pass finds nothing to do.
    px_recover_qdir(qdir);
    EXPECT_EQ(px_names_in(qdir).size(), 8u);
}

TEST(QuarantineRecovery, AQdirThatIsNotRootsOwnIsNotTouched)
{
    tmpfs_mount_t mnt;
    if (!mnt.valid())
        GTEST_SKIP() << mnt.reason();
    std::string const qdir = mnt.path() + "/" + px_qdir_name;
    fs::create_directory(qdir);
    ::chmod(qdir.c_str(), 0777);
    std::string const id = px_new_entry_id();
    std::ofstream(qdir + "/" + id + ".i2~") << "x";
    EXPECT_THROW(px_recover_qdir(qdir), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(qdir + "/" + id + ".i2~"));
}

} // namespace
