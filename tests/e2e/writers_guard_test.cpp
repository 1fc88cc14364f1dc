// Two daemons never write one database file, whatever a user locks and
// however the second reaches it. Before daemon A starts, uid 1000 holds
// read locks (classic and open file description ones) on the byte that
// daemons once marked their databases by, in both databases. While A
// records REPORTs in bursts, root makes a hard-link copy of var_lib_dir
// (cp -al, as link-farm backups do) and starts daemon C on the copy, whose
// databases are A's files under other names: C opens nothing while A runs;
// once A has ended, C says so at Notice, opens them and records. Every
// REPORT answered done by either is in a whole database. On a tmpfs, an
// ext4 and a btrfs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/daemon_fixture.h"
#include "common/ext4_mount.h"
#include "common/kelpra_process.h"
#include "common/report_bursts.h"
#include "common/scratch_dir.h"
#include "common/sqlite_shell.h"
#include "common/tmpfs_mount.h"
#include "common/user_lock.h"
#include "core/px_config.h"
#include "core/px_var_lib_lock.h"

// Named: the unity build puts this file's names beside other tests' own.
namespace writers_guard {

enum class fs_t { tmpfs, ext4, btrfs };

class ACopyOfVarLibDir : public daemon_fixture_t, public testing::WithParamInterface<fs_t>
{
protected:
    void SetUp() override
    {
        if (GetParam() == fs_t::tmpfs) {
            tmpfs_ = std::make_unique<tmpfs_mount_t>("size=64m,mode=0755");
            if (!tmpfs_->valid())
                GTEST_SKIP() << tmpfs_->reason();
            base_ = tmpfs_->path();
        } else if (GetParam() == fs_t::ext4) {
            ext4_ = std::make_unique<ext4_mount_t>();
            if (!ext4_->valid())
                GTEST_SKIP() << ext4_->reason();
            base_ = ext4_->path();
        } else {
            btrfs_ = std::make_unique<btrfs_mount_t>();
            if (!btrfs_->valid())
                GTEST_SKIP() << btrfs_->reason();
            base_ = btrfs_->path();
        }
        ASSERT_EQ(0, ::chmod(base_.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(v().c_str(), 0755));
        ASSERT_EQ(0, ::chmod(tree_.path().c_str(), 0755));
        engine_ = std::make_unique<kelpra_process_t>();
    }

    std::string v() const { return base_ + "/v"; }
    std::string copy() const { return base_ + "/v.bak"; }
    static std::string db_in(std::string const& dir, char const* name) { return dir + "/" + name + ".db"; }
    std::string db() const { return db_in(v(), px_config_t::threats_db_name); }

    qm::PellaxConfig config_of(std::string const& dir) const
    {
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(dir);
        return config;
    }

    static std::string opened(std::string const& file)
    {
        return "Debug: Threats database: Database opened successfully: \"" + file + "\"";
    }

    std::set<std::int64_t> recorded_tags() const
    {
        std::set<std::int64_t> tags;
        for (auto const& line : px_split_lines(px_sqlite_shell(db(), "SELECT origin_pid FROM history;")))
            if (!line.empty())
                tags.insert(std::atoll(line.c_str()));
        return tags;
    }

    std::unique_ptr<tmpfs_mount_t> tmpfs_;
    std::unique_ptr<ext4_mount_t> ext4_;
    std::unique_ptr<btrfs_mount_t> btrfs_;
    std::string base_;
    scratch_dir_t tree_{"writers-guard-tree"};
    std::unique_ptr<kelpra_process_t> engine_;
    std::uint32_t serial_ = 0;
};

TEST_P(ACopyOfVarLibDir, NeverTwoWritersAndNothingAnsweredDoneIsLost)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Both databases made by a first run, then locked by the user.
    {
        pellax_process_t first;
        ASSERT_TRUE(first.configure(config_of(v())));
        ASSERT_TRUE(first.wait_line(opened(db()), 20000)) << first.stderr_text();
        ASSERT_TRUE(first.wait_line("Debug: Quarantine database: Database opened successfully: \""
                                        + db_in(v(), px_config_t::quarantine_db_name) + "\"",
                                    20000))
            << first.stderr_text();
        first.signal(SIGTERM);
        first.wait_exit();
    }
    user_lock_t user({db(), db_in(v(), px_config_t::quarantine_db_name)}, F_RDLCK, px_writers_byte, 1);
    ASSERT_TRUE(user.locked());

    ASSERT_NO_FATAL_FAILURE(start_serving(config_of(v())));
    ASSERT_TRUE(daemon.wait_line(opened(db()), 20000)) << daemon.stderr_text();
    EXPECT_FALSE(daemon.has_line_starting("Warning: Database")) << "opened all the same";
    std::set<std::int64_t> done;
    std::int64_t tag = 200000;
    px_report_bursts_t a(daemon, socket_path, engine_->socket_path(), tree_.path());
    ASSERT_TRUE(a.burst(serial_, tag, done)) << daemon.stderr_text();

    // The copy, made while A records.
    std::thread copying([&] {
        std::string const cp = "cp -al '" + v() + "' '" + copy() + "' 2>/dev/null";
        (void)std::system(cp.c_str());
    });
    for (int i = 0; i < 3; ++i)
        a.burst(serial_, tag, done);
    copying.join();
    struct stat original, linked;
    ASSERT_EQ(0, ::stat(db().c_str(), &original));
    ASSERT_EQ(0, ::stat(db_in(copy(), px_config_t::threats_db_name).c_str(), &linked));
    ASSERT_EQ(original.st_ino, linked.st_ino) << "one file under two names";

    pellax_process_t c;
    c.configure(config_of(copy()));
    std::string const waits = "no database: " + db_in(copy(), px_config_t::threats_db_name)
                              + " is written by another daemon still (process " + std::to_string(daemon.pid()) + ")";
    auto const c_waits = [&] { return c.stderr_text().find(waits) != std::string::npos; };
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until || !c_waits()) {
        ASSERT_TRUE(a.burst(serial_, tag, done)) << daemon.stderr_text();
        ASSERT_TRUE(c.running()) << c.stderr_text();
        if (std::chrono::steady_clock::now() > until + std::chrono::seconds(20))
            break;
    }
    EXPECT_TRUE(c_waits()) << c.stderr_text();
    EXPECT_FALSE(c.has_line_starting(opened(db_in(copy(), px_config_t::threats_db_name))))
        << "C opened the database while A wrote it";

    daemon.signal(SIGTERM);
    daemon.wait_exit();
    std::string const notice = "Notice: Database \"" + db_in(copy(), px_config_t::threats_db_name)
                               + "\" opened: the other daemon that wrote it (process " + std::to_string(daemon.pid())
                               + ") has ended, and this daemon writes var_lib_dir \"" + copy() + "\" now";
    ASSERT_TRUE(c.wait_line(notice, 30000)) << c.stderr_text();
    ASSERT_TRUE(c.wait_line(opened(db_in(copy(), px_config_t::threats_db_name)), 10000)) << c.stderr_text();
    px_report_bursts_t rc(c, px_client_socket(c, ::getuid()), engine_->socket_path(), tree_.path());
    std::size_t const before = done.size();
    ASSERT_TRUE(rc.burst(serial_, tag, done)) << c.stderr_text();
    EXPECT_EQ(before + 4, done.size());
    // C's log is the copy's, beside the same database file: its records
    // are in that file once C has ended.
    c.signal(SIGTERM);
    c.wait_exit();

    EXPECT_EQ("ok\n", px_sqlite_shell(db(), "PRAGMA integrity_check;"));
    std::set<std::int64_t> const recorded = recorded_tags();
    std::vector<std::int64_t> missing;
    for (auto t : done)
        if (!recorded.count(t))
            missing.push_back(t);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << done.size() << " answered done are missing";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ACopyOfVarLibDir, testing::Values(fs_t::tmpfs, fs_t::ext4, fs_t::btrfs),
                         [](testing::TestParamInfo<fs_t> const& info) {
                             return std::string(info.param == fs_t::tmpfs  ? "tmpfs"
                                                : info.param == fs_t::ext4 ? "ext4"
                                                                           : "btrfs");
                         });

}  // namespace writers_guard
