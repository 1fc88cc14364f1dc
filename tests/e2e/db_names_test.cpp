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
#include <csignal>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/daemon_fixture.h"
#include "common/report_bursts.h"
#include "common/sqlite_shell.h"
#include "common/user_lock.h"
#include "e2e/db_writers_fixture.h"

// Named: the unity build puts this file's names beside other tests' own.
namespace db_names {

using db_writers_e2e::fs_t;
using db_writers_e2e::name_of;

uid_t const user = 1000;

class DbNames : public db_writers_e2e::db_writers_fixture_t
{
protected:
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
};

class OtherNames : public DbNames, public testing::WithParamInterface<fs_t>
{
protected:
    void SetUp() override { set_up_on(GetParam()); }
};

TEST_P(OtherNames, AHardLinkCopyLosesNothingAnsweredDoneWhateverWritesItInTurn)
{
    {
        auto a = serve(v());
        ASSERT_TRUE(record(*a, 1));
        std::thread copying([&] { copy_var_lib(); });
        ASSERT_TRUE(record(*a, 3));
        copying.join();
        stop(*a);
    }
    ASSERT_NO_FATAL_FAILURE(expect_linked_copy());
    // A again, then C on the copy, then A once more.
    for (std::string const& dir : {v(), copy(), v()}) {
        SCOPED_TRACE(dir);
        auto d = serve(dir);
        ASSERT_TRUE(record(*d, 2));
        stop(*d);
    }
    for (std::string const& file : {db(), db_in(copy())}) {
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
    void SetUp() override { set_up_on(GetParam().fs); }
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
