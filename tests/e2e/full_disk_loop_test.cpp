// The databases' file system filling up under the daemon on file systems of
// a loop device, each in the ways it can (full_lib_dir.h has the flow).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "common/loop_device.h"
#include "core/px_config.h"
#include "e2e/full_lib_dir.h"

namespace {

// The REPORTs on a full var_lib_dir (full_lib_dir.h) on file systems of a
// loop device: an ext4, which keeps blocks for
// root that root's own writes use up as well, and one of 1 KiB blocks (what
// mkfs picks below 512 MiB), of which a page of the mapped wal-index spans
// four; a btrfs, where a write into the mapped wal-index of a full file
// system must not kill the daemon, and the same after a snapshot or with
// space freed but not yet given back (at a start, or before the databases
// are made); and a -shm left by a killed daemon, found by the next start on
// the full file system.
struct lib_fs_t
{
    char const* name;
    char const* type;
    char const* mkfs;  // the command, the device's path after it
    off_t size;        // of the device
    fill_steps_t steps;
};

void PrintTo(lib_fs_t const& fs, std::ostream* out) { *out << fs.name; }

class FullLoopLibDir : public FullLibDir, public testing::WithParamInterface<lib_fs_t>
{
protected:
    void SetUp() override
    {
        if (!device_.valid())
            GTEST_SKIP() << device_.reason();
        std::string const mkfs = std::string(GetParam().mkfs) + " " + device_.path() + " >/dev/null 2>&1";
        if (std::system(mkfs.c_str()) != 0)
            GTEST_SKIP() << "cannot make a " << GetParam().type << " file system";
        if (::mount(device_.path().c_str(), lib.path().c_str(), GetParam().type, 0, "") != 0)
            GTEST_SKIP() << "cannot mount a " << GetParam().type << " file system: " << std::strerror(errno);
        mounted_ = true;
        ::chmod(lib.path().c_str(), 0755);
        if (GetParam().steps.by_user) {
            ASSERT_EQ(0, ::mkdir(user_dir().c_str(), 0755));
            ASSERT_EQ(0, ::chown(user_dir().c_str(), filling_user, filling_user));
        }
        if (GetParam().steps.freed_before_made) {
            ASSERT_TRUE(fill_by(filling_user, user_dir() + "/filler"));
            ASSERT_EQ(0, ::unlink((user_dir() + "/filler").c_str()));
        }
        threats_fixture_t::SetUp();
        ASSERT_TRUE(daemon.wait_line("Debug: Quarantine database: Database opened successfully: \"" + lib.path() +
                                         "/" + px_config_t::quarantine_db_name + ".db\"",
                                     15000))
            << daemon.stderr_text();
    }

    loop_device_t device_{false, GetParam().size};
};

TEST_F(FullLibDir, ReportsAnsweredDoneAreInTheDatabaseAfterARestart) { reports_answered_done_are_kept(); }

TEST_P(FullLoopLibDir, ReportsAnsweredDoneAreInTheDatabaseAfterARestart)
{
    reports_answered_done_are_kept(GetParam().steps);
}

fill_steps_t fill_fs_steps(bool by_user, bool snapshot, bool killed, bool freed_at_start,
                           bool freed_before_made = false, bool shm_by_another = false, bool cloned = false)
{
    fill_steps_t steps;
    steps.shm_by_another = shm_by_another;
    steps.cloned = cloned;
    steps.freed_before_made = freed_before_made;
    steps.by_user = by_user;
    steps.snapshot = snapshot;
    steps.killed = killed;
    steps.freed_at_start = freed_at_start;
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, FullLoopLibDir,
    testing::Values(lib_fs_t{"ext4", "ext4", "mkfs.ext4 -q -F", 16 << 20, {}},
                    lib_fs_t{"ext4_1k_blocks", "ext4", "mkfs.ext4 -q -F -b 1024", 16 << 20, {}},
                    lib_fs_t{"ext4_1k_blocks_shm_of_a_killed_daemon", "ext4", "mkfs.ext4 -q -F -b 1024", 16 << 20,
                             fill_fs_steps(false, false, true, false)},
                    lib_fs_t{"btrfs", "btrfs", "mkfs.btrfs -q -f", 128 << 20, {}},
                    lib_fs_t{"btrfs_snapshot_after_the_first_record", "btrfs", "mkfs.btrfs -q -f", 128 << 20,
                             fill_fs_steps(true, true, false, false)},
                    lib_fs_t{"btrfs_space_freed_just_before_a_start", "btrfs", "mkfs.btrfs -q -f", 128 << 20,
                             fill_fs_steps(true, false, false, true)},
                    lib_fs_t{"btrfs_space_freed_just_before_the_databases_are_made", "btrfs", "mkfs.btrfs -q -f",
                             128 << 20, fill_fs_steps(true, false, false, false, true)},
                    lib_fs_t{"btrfs_shm_made_by_another_program", "btrfs", "mkfs.btrfs -q -f", 128 << 20,
                             fill_fs_steps(true, false, false, false, false, true)},
                    lib_fs_t{"btrfs_shm_cloned_by_a_reader", "btrfs", "mkfs.btrfs -q -f", 128 << 20,
                             fill_fs_steps(true, false, false, false, false, false, true)}),
    [](testing::TestParamInfo<lib_fs_t> const& info) { return std::string(info.param.name); });

}  // namespace
