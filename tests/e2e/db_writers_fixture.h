// What the end-to-end tests of who writes the databases share: var_lib_dir
// ("v") in a directory of the test's own, on a file system of its own where
// that matters, a hard-link copy of it ("v.bak", as link-farm backups make
// one), the settings and log lines of daemons on either, the REPORTs they
// answered done and what a database holds of them, and a user's read locks
// on the writers' byte of both databases. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>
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

namespace db_writers_e2e {

enum class fs_t { tmpfs, ext4, btrfs };

inline char const* name_of(fs_t fs) { return fs == fs_t::tmpfs ? "tmpfs" : fs == fs_t::ext4 ? "ext4" : "btrfs"; }

inline void PrintTo(fs_t fs, std::ostream* out) { *out << name_of(fs); }

// The origin pids of the REPORTs recorded in `rows`, the history's
// "SELECT origin_pid FROM history;" as the sqlite shell prints it.
inline std::set<std::int64_t> recorded_tags(std::string const& rows)
{
    std::set<std::int64_t> tags;
    for (auto const& line : px_split_lines(rows))
        if (!line.empty())
            tags.insert(std::atoll(line.c_str()));
    return tags;
}

// The REPORTs answered done (`done`) that are not `recorded`.
inline std::vector<std::int64_t> missing_tags(std::set<std::int64_t> const& done,
                                              std::set<std::int64_t> const& recorded)
{
    std::vector<std::int64_t> missing;
    for (auto t : done)
        if (!recorded.count(t))
            missing.push_back(t);
    return missing;
}

// Both databases of var_lib_dir `dir` made empty, readable by all, and a
// user's read locks on their writers' byte, held by `user`: no daemon can
// take that lock then.
inline void lock_the_writers_byte(std::string const& dir, std::unique_ptr<user_lock_t>& user)
{
    std::vector<std::string> files;
    for (char const* name : {px_config_t::threats_db_name, px_config_t::quarantine_db_name}) {
        files.push_back(dir + "/" + name + ".db");
        int const fd = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::fchmod(fd, 0644));
        ::close(fd);
    }
    user = std::make_unique<user_lock_t>(files, F_RDLCK, px_writers_byte, 1);
    ASSERT_TRUE(user->locked());
}

class db_writers_fixture_t : public daemon_fixture_t
{
protected:
    // var_lib_dir made in `base`, both readable by all as the tree the
    // REPORTs' threats are written in, and the engine started.
    void set_up_in(std::string const& base)
    {
        std::signal(SIGPIPE, SIG_IGN);
        base_ = base;
        ASSERT_EQ(0, ::chmod(base_.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(v().c_str(), 0755));
        ASSERT_EQ(0, ::chmod(tree_.path().c_str(), 0755));
        engine_ = std::make_unique<kelpra_process_t>();
    }

    // The same on a file system of kind `fs` of the test's own; the test
    // skips where none can be mounted.
    void set_up_on(fs_t fs)
    {
        if (fs == fs_t::tmpfs) {
            tmpfs_ = std::make_unique<tmpfs_mount_t>("size=64m,mode=0755");
            if (!tmpfs_->valid())
                GTEST_SKIP() << tmpfs_->reason();
            set_up_in(tmpfs_->path());
        } else if (fs == fs_t::ext4) {
            ext4_ = std::make_unique<ext4_mount_t>();
            if (!ext4_->valid())
                GTEST_SKIP() << ext4_->reason();
            set_up_in(ext4_->path());
        } else {
            btrfs_ = std::make_unique<btrfs_mount_t>();
            if (!btrfs_->valid())
                GTEST_SKIP() << btrfs_->reason();
            set_up_in(btrfs_->path());
        }
    }

    std::string v() const { return base_ + "/v"; }
    std::string copy() const { return base_ + "/v.bak"; }
    static std::string db_in(std::string const& dir, char const* name = px_config_t::threats_db_name)
    {
        return dir + "/" + name + ".db";
    }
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

    // The hard-link copy of var_lib_dir (the handed places, a mount, cannot
    // be linked: cp says so and goes on).
    void copy_var_lib() const
    {
        std::string const cp = "cp -al '" + v() + "' '" + copy() + "' 2>/dev/null";
        (void)std::system(cp.c_str());
    }

    // The copy's threats database is the same file as var_lib_dir's.
    void expect_linked_copy() const
    {
        struct stat original, linked;
        ASSERT_EQ(0, ::stat(db().c_str(), &original));
        ASSERT_EQ(0, ::stat(db_in(copy()).c_str(), &linked));
        ASSERT_EQ(original.st_ino, linked.st_ino) << "one file under two names";
    }

    // The REPORTs answered done that the database read through `file`
    // lacks, and whether it is whole.
    std::vector<std::int64_t> missing_in(std::string const& file) const
    {
        EXPECT_EQ("ok\n", px_sqlite_shell(file, "PRAGMA integrity_check;")) << file;
        return missing_tags(done_, recorded_tags(px_sqlite_shell(file, "SELECT origin_pid FROM history;")));
    }

    // Ends A (the fixture's daemon); C, on the copy, says at Notice that it
    // takes over, opens the database and records; nothing answered done by
    // either is lost.
    void c_takes_over(pellax_process_t& c)
    {
        daemon.signal(SIGTERM);
        daemon.wait_exit();
        std::string const notice = "Notice: Database \"" + db_in(copy())
                                   + "\" opened: the other daemon that wrote it (process "
                                   + std::to_string(daemon.pid()) + ") has ended, and this daemon writes var_lib_dir \""
                                   + copy() + "\" now";
        ASSERT_TRUE(c.wait_line(notice, 30000)) << c.stderr_text();
        ASSERT_TRUE(c.wait_line(opened(db_in(copy())), 10000)) << c.stderr_text();
        px_report_bursts_t rc(c, px_client_socket(c, ::getuid()), engine_->socket_path(), tree_.path());
        std::size_t const before = done_.size();
        ASSERT_TRUE(rc.burst(serial_, tag_, done_)) << c.stderr_text();
        EXPECT_EQ(before + 4, done_.size());
        // C's log is the copy's, beside the same database file: its records
        // are in that file once C has ended.
        c.signal(SIGTERM);
        c.wait_exit();

        auto const missing = missing_in(db());
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << done_.size() << " answered done are missing";
    }

    // The file system of set_up_on(), unmounted once the members below
    // are gone.
    std::unique_ptr<tmpfs_mount_t> tmpfs_;
    std::unique_ptr<ext4_mount_t> ext4_;
    std::unique_ptr<btrfs_mount_t> btrfs_;
    // Where var_lib_dir is made.
    std::string base_;
    scratch_dir_t tree_{"db-writers-tree"};
    std::unique_ptr<kelpra_process_t> engine_;
    // The REPORTs' serials and origin pids so far, and those answered done.
    std::uint32_t serial_ = 0;
    std::int64_t tag_ = 300000;
    std::set<std::int64_t> done_;
};

}  // namespace db_writers_e2e
