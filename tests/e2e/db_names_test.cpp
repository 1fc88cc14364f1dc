// A database written through its one name, whatever other names lead to its
// files and whatever root moves over that name, on a tmpfs and an ext4 (the
// other names on a btrfs too).
//
// - A hard-link copy of var_lib_dir (cp -al) made while daemon A records:
//   A is started again and records, A stops, daemon C on the copy records, C
//   stops, A is started again and records. Every REPORT answered done by any
//   of them is in the database read through either name, which is whole.
// - A user's links to a database, its log and its index (what a user can
//   make where fs.protected_hardlinks is off; made here by root, so that the
//   host's setting is left alone), held open and locked by the user: the
//   daemon serves on, through a restart, and a clean stop leaves the user's
//   name of the log empty.
// - A backup restored by mv over the threats database while A records (the
//   old file moved over, or moved aside first): no REPORT is answered done
//   after the move, an Error says what happened, A ends, and the next start
//   opens the restored file as it is, the old one (kept aside) holding all A
//   answered done.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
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

// Named: the unity build puts this file's names beside other tests' own.
namespace db_names {

enum class fs_t { tmpfs, ext4, btrfs };

char const* name_of(fs_t fs) { return fs == fs_t::tmpfs ? "tmpfs" : fs == fs_t::ext4 ? "ext4" : "btrfs"; }

uid_t const user = 1000;

class DbNames : public daemon_fixture_t
{
protected:
    void set_up(fs_t fs)
    {
        std::signal(SIGPIPE, SIG_IGN);
        if (fs == fs_t::tmpfs) {
            tmpfs_ = std::make_unique<tmpfs_mount_t>("size=64m,mode=0755");
            if (!tmpfs_->valid())
                GTEST_SKIP() << tmpfs_->reason();
            base_ = tmpfs_->path();
        } else if (fs == fs_t::ext4) {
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
    static std::string db_in(std::string const& dir) { return dir + "/" + px_config_t::threats_db_name + ".db"; }
    std::string db() const { return db_in(v()); }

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

    // A daemon on `dir` that serves its threats database, recording one
    // burst of REPORTs after another.
    struct serving_t
    {
        pellax_process_t process;
        std::unique_ptr<px_report_bursts_t> bursts;
    };

    std::unique_ptr<serving_t> serve(std::string const& dir)
    {
        auto s = std::make_unique<serving_t>();
        EXPECT_TRUE(s->process.configure(config_of(dir)));
        EXPECT_TRUE(s->process.wait_line(opened(db_in(dir)), 20000)) << s->process.stderr_text();
        std::string const socket = px_client_socket(s->process, ::getuid());
        s->bursts = std::make_unique<px_report_bursts_t>(s->process, socket, engine_->socket_path(), tree_.path());
        return s;
    }

    testing::AssertionResult record(serving_t& s, int bursts)
    {
        for (int i = 0; i < bursts; ++i)
            if (!s.bursts->burst(serial_, tag_, done_))
                return testing::AssertionFailure() << s.process.end_text() << "\n" << s.process.stderr_text();
        return testing::AssertionSuccess();
    }

    static void stop(serving_t& s)
    {
        s.process.signal(SIGTERM);
        EXPECT_EQ(107, s.process.wait_exit()) << s.process.stderr_text();
    }

    // The REPORTs answered done that the database read through `file` lacks,
    // and whether it is whole.
    std::vector<std::int64_t> missing_in(std::string const& file) const
    {
        EXPECT_EQ("ok\n", px_sqlite_shell(file, "PRAGMA integrity_check;")) << file;
        std::set<std::int64_t> recorded;
        for (auto const& line : px_split_lines(px_sqlite_shell(file, "SELECT origin_pid FROM history;")))
            if (!line.empty())
                recorded.insert(std::atoll(line.c_str()));
        std::vector<std::int64_t> missing;
        for (auto t : done_)
            if (!recorded.count(t))
                missing.push_back(t);
        return missing;
    }

    std::unique_ptr<tmpfs_mount_t> tmpfs_;
    std::unique_ptr<ext4_mount_t> ext4_;
    std::unique_ptr<btrfs_mount_t> btrfs_;
    std::string base_;
    scratch_dir_t tree_{"db-names-tree"};
    std::unique_ptr<kelpra_process_t> engine_;
    std::uint32_t serial_ = 0;
    std::int64_t tag_ = 300000;
    std::set<std::int64_t> done_;
};

class OtherNames : public DbNames, public testing::WithParamInterface<fs_t>
{
protected:
    void SetUp() override { set_up(GetParam()); }
};

TEST_P(OtherNames, AHardLinkCopyLosesNothingAnsweredDoneWhateverWritesItInTurn)
{
    std::string const copy = base_ + "/v.bak";
    {
        auto a = serve(v());
        ASSERT_TRUE(record(*a, 1));
        std::thread copying([&] {
            std::string const cp = "cp -al '" + v() + "' '" + copy + "' 2>/dev/null";
            (void)std::system(cp.c_str());
        });
        ASSERT_TRUE(record(*a, 3));
        copying.join();
        stop(*a);
    }
    struct stat original, linked;
    ASSERT_EQ(0, ::stat(db().c_str(), &original));
    ASSERT_EQ(0, ::stat(db_in(copy).c_str(), &linked));
    ASSERT_EQ(original.st_ino, linked.st_ino) << "one file under two names";
    // A again, then C on the copy, then A once more.
    for (std::string const& dir : {v(), copy, v()}) {
        SCOPED_TRACE(dir);
        auto d = serve(dir);
        ASSERT_TRUE(record(*d, 2));
        stop(*d);
    }
    for (std::string const& file : {db(), db_in(copy)}) {
        auto const missing = missing_in(file);
        EXPECT_TRUE(missing.empty()) << file << ": " << missing.size() << " of " << done_.size()
                                     << " answered done are missing";
    }
}

TEST_P(OtherNames, AUsersLinksToTheDatabaseKeepNoStartFromServing)
{
    std::string const u = base_ + "/u";
    ASSERT_EQ(0, ::mkdir(u.c_str(), 0700));
    ASSERT_EQ(0, ::chown(u.c_str(), user, user));
    std::vector<std::string> links;
    {
        auto a = serve(v());
        ASSERT_TRUE(record(*a, 1));
        for (char const* suffix : {"", "-wal", "-shm"}) {
            links.push_back(u + "/mine" + suffix);
            ASSERT_EQ(0, ::link((db() + suffix).c_str(), links.back().c_str())) << suffix;
        }
        // The user keeps them open, each with a read lock of its own.
        user_lock_t held(links, F_RDLCK, 0x40002000, 1, user_lock_t::classic | user_lock_t::description, user);
        ASSERT_TRUE(held.locked());
        ASSERT_TRUE(record(*a, 2));
        stop(*a);
        struct stat log;
        ASSERT_EQ(0, ::stat((u + "/mine-wal").c_str(), &log));
        EXPECT_EQ(0, log.st_size) << "the user's name of the log keeps nothing a later opener could replay";
        auto b = serve(v());
        ASSERT_TRUE(record(*b, 2));
        // Killed: the next one replays the log its own name shares.
        b->process.signal(SIGKILL);
        b->process.wait_exit();
        auto c = serve(v());
        ASSERT_TRUE(record(*c, 1));
        stop(*c);
    }
    auto const missing = missing_in(db());
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << done_.size() << " answered done are missing";
}

void PrintTo(fs_t fs, std::ostream* out) { *out << name_of(fs); }

INSTANTIATE_TEST_SUITE_P(FileSystems, OtherNames, testing::Values(fs_t::tmpfs, fs_t::ext4, fs_t::btrfs),
                         [](testing::TestParamInfo<fs_t> const& info) { return std::string(name_of(info.param)); });

// How root restores the backup: over the file, or with the old file kept
// aside first.
struct restore_t
{
    fs_t fs;
    bool aside;
};

void PrintTo(restore_t const& r, std::ostream* out)
{
    *out << name_of(r.fs) << (r.aside ? ", old file kept aside" : "");
}

class RestoredByMove : public DbNames, public testing::WithParamInterface<restore_t>
{
protected:
    void SetUp() override { set_up(GetParam().fs); }
};

TEST_P(RestoredByMove, NothingIsAnsweredDoneIntoTheOldFileAndTheRestoredOneOpensNext)
{
    std::string const backup = v() + "/backup.db";
    std::string const old = db() + ".old";
    std::set<std::int64_t> in_backup;
    {
        auto a = serve(v());
        ASSERT_TRUE(record(*a, 2));
        ASSERT_EQ("", px_sqlite_shell(db(), ".backup '" + backup + "'"));
        in_backup = done_;
        ASSERT_TRUE(record(*a, 1));
        if (GetParam().aside) {
            ASSERT_EQ(0, ::rename(db().c_str(), old.c_str()));
        }
        ASSERT_EQ(0, ::rename(backup.c_str(), db().c_str()));
        std::set<std::int64_t> const before = done_;
        a->bursts->burst(serial_, tag_, done_);
        EXPECT_EQ(before, done_) << "answered done into the old file";
        EXPECT_TRUE(a->process.wait_line("Error: database \"" + db() + "\" was replaced at its name while the daemon"
                                             " ran (moved over or removed): nothing more is recorded in the old file,"
                                             " whose log and index are taken away from beside the new one, and this"
                                             " daemon ends; the file now at that name is opened at the next start",
                                         20000))
            << a->process.stderr_text();
        EXPECT_EQ(102, a->process.wait_exit()) << a->process.stderr_text();
        if (GetParam().aside) {
            auto const missing = missing_in(old);
            EXPECT_TRUE(missing.empty()) << missing.size() << " answered done are missing in the old file";
        }
    }
    for (char const* suffix : {"-wal", "-shm"})
        EXPECT_FALSE(boost::filesystem::exists(db() + suffix)) << suffix << " of the old file";
    done_ = in_backup;
    auto b = serve(v());
    EXPECT_FALSE(b->process.has_line_starting("Error: Cannot open sqlite database")) << b->process.stderr_text();
    ASSERT_TRUE(record(*b, 1));
    stop(*b);
    auto const missing = missing_in(db());
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << done_.size() << " are missing";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RestoredByMove,
                         testing::Values(restore_t{fs_t::tmpfs, false}, restore_t{fs_t::tmpfs, true},
                                         restore_t{fs_t::ext4, false}, restore_t{fs_t::ext4, true}),
                         [](testing::TestParamInfo<restore_t> const& info) {
                             return std::string(name_of(info.param.fs)) + (info.param.aside ? "_Aside" : "_Over");
                         });

}  // namespace db_names
