// The writers' marks in /run/com.quelm.pellax.writers, as root and users
// meet them, each test with a /run of its own. Daemon A records REPORTs,
// uid 1000 holding read locks on the byte that once marked the databases;
// root removes, renames or replaces the directory of marks while A is
// stopped and starts daemon C on a hard-link copy of var_lib_dir: C finds
// A's marks where they went and opens nothing while A runs, A running again
// makes its marks at their path at once, and once A has ended C says so at
// Notice and records; nothing answered done is lost. A /run whose inodes
// a user took keeps no daemon from serving (a Warning says how its files
// are guarded then), and still keeps a second daemon off them. The marks go
// with the daemon: a stop removes them, and after a kill -9 the next daemon
// sweeps them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/private_mounts.h"
#include "common/read_file.h"
#include "common/report_bursts.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"
#include "common/user_lock.h"
#include "core/px_config.h"
#include "core/px_writers_guard.h"
#include "e2e/db_writers_fixture.h"

// Named: the unity build puts this file's names beside other tests' own.
namespace writers_marks {

std::string const marks = px_writers_guard_dir;

class marks_fixture_t : public db_writers_e2e::db_writers_fixture_t
{
protected:
    void SetUp() override
    {
        // The daemons' /run: the test's own, empty, gone with the test, in
        // the test's mount namespace (never over the machine's).
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        ASSERT_EQ(0, ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, run_options().c_str()))
            << std::strerror(errno);
        run_mounted_ = true;
        set_up_in(scratch_.path());
    }

    void TearDown() override
    {
        if (run_mounted_)
            ::umount2("/run", MNT_DETACH);
    }

    virtual std::string run_options() const { return "size=4m,mode=0755"; }

    void lock_the_byte() { db_writers_e2e::lock_the_writers_byte(v(), user_); }

    // The mark of `file` in the directory of marks.
    static std::string mark_of(std::string const& file)
    {
        struct stat st{};
        ::stat(file.c_str(), &st);
        return marks + "/" + px_writers_mark_name(st.st_dev, st.st_ino);
    }

    // Whether `d` holds the mark of `file` at its name.
    static bool marked_by(pellax_process_t& d, std::string const& file)
    {
        std::string const mark = mark_of(file);
        return read_file_or_empty(mark) == std::to_string(d.pid()) + "\n" + mark.substr(marks.size() + 1) + "\n";
    }

    // The names in the directory of marks.
    static std::set<std::string> names()
    {
        std::set<std::string> found;
        boost::system::error_code ec;
        for (boost::filesystem::directory_iterator it(marks, ec), end; !ec && it != end; it.increment(ec))
            found.insert(it->path().filename().string());
        return found;
    }

    // C, started on the copy, waits for A (the fixture's daemon) while A
    // records, and opens nothing meanwhile.
    void c_waits_while_a_records(pellax_process_t& c, px_report_bursts_t& a)
    {
        std::string const waits = "no database: " + db_in(copy()) + " is written by another daemon still (process "
                                  + std::to_string(daemon.pid()) + ")";
        auto const c_waits = [&] { return c.stderr_text().find(waits) != std::string::npos; };
        // A few bursts in any case, and until C has said it waits.
        for (int i = 0; i < 60 && (i < 3 || !c_waits()); ++i) {
            ASSERT_TRUE(a.burst(serial_, tag_, done_)) << daemon.stderr_text();
            ASSERT_TRUE(c.running()) << c.stderr_text();
        }
        EXPECT_TRUE(c_waits()) << c.stderr_text();
        EXPECT_FALSE(c.has_line_starting(opened(db_in(copy())))) << "C opened the database while A wrote it";
    }

    scratch_dir_t scratch_{"writers-marks"};
    std::unique_ptr<user_lock_t> user_;
    bool run_mounted_ = false;
};

// What root does to the directory of marks while A runs.
struct act_t
{
    char const* name;
    std::function<void()> act;
};

void PrintTo(act_t const& act, std::ostream* out) { *out << act.name; }

class TheDirectoryOfMarks : public marks_fixture_t, public testing::WithParamInterface<act_t>
{
};

TEST_P(TheDirectoryOfMarks, ChangedWhileADaemonRunsLetsNoSecondOneWrite)
{
    ASSERT_NO_FATAL_FAILURE(lock_the_byte());
    ASSERT_NO_FATAL_FAILURE(start_serving(config_of(v())));
    ASSERT_TRUE(daemon.wait_line(opened(db()), 20000)) << daemon.stderr_text();
    ASSERT_TRUE(px_eventually([&] { return marked_by(daemon, db()); })) << daemon.stderr_text();
    px_report_bursts_t a(daemon, socket_path, engine_->socket_path(), tree_.path());
    ASSERT_TRUE(a.burst(serial_, tag_, done_)) << daemon.stderr_text();

    // A stopped meanwhile, so that C starts before A can make its marks
    // again: C finds them where they went.
    daemon.signal(SIGSTOP);
    ASSERT_TRUE(daemon.wait_stopped());
    GetParam().act();
    copy_var_lib();
    ASSERT_NO_FATAL_FAILURE(expect_linked_copy());
    pellax_process_t c;
    c.configure(config_of(copy()));
    EXPECT_TRUE(c.wait_line("Error: Cannot open sqlite database: \"" + db_in(copy()) + "\", error: no database: "
                                + db_in(copy()) + " is written by another daemon still (process "
                                + std::to_string(daemon.pid()) + "): this one opens it once that one has ended",
                            20000))
        << c.stderr_text();
    EXPECT_FALSE(marked_by(c, db()));

    // A, running again, makes its marks at their path at once, before any
    // write, and leaves none in the directory moved away.
    daemon.signal(SIGCONT);
    EXPECT_TRUE(px_eventually([&] {
        return marked_by(daemon, db()) && marked_by(daemon, db_in(v(), px_config_t::quarantine_db_name));
    })) << daemon.stderr_text();
    EXPECT_FALSE(boost::filesystem::exists(marks + ".old/" + mark_of(db()).substr(marks.size() + 1)))
        << "nothing left in the directory moved away";

    ASSERT_NO_FATAL_FAILURE(c_waits_while_a_records(c, a));
    ASSERT_NO_FATAL_FAILURE(c_takes_over(c));
}

INSTANTIATE_TEST_SUITE_P(
    Acts, TheDirectoryOfMarks,
    testing::Values(act_t{"rm_rf", [] { boost::filesystem::remove_all(marks); }},
                    act_t{"mv_away", [] { ASSERT_EQ(0, ::rename(marks.c_str(), (marks + ".old").c_str())); }},
                    act_t{"replaced",
                          [] {
                              boost::filesystem::remove_all(marks);
                              ASSERT_EQ(0, ::mkdir(marks.c_str(), 0700));
                          }}),
    [](testing::TestParamInfo<act_t> const& info) { return std::string(info.param.name); });

// /run is a small tmpfs whose /run/lock anyone may write, and uid 1000 has
// taken every inode left: A serves all the same, saying at Warning how its
// files are guarded; C on a copy waits for A all the same; once there is
// room, A's marks are made at their path.
class AFilledRun : public marks_fixture_t
{
protected:
    std::string run_options() const override { return "size=4m,nr_inodes=64,mode=0755"; }
};

TEST_F(AFilledRun, KeepsNoDaemonFromServingNorLetsASecondOneWrite)
{
    ASSERT_EQ(0, ::mkdir("/run/lock", 01777));
    ASSERT_EQ(0, ::chmod("/run/lock", 01777));
    user_process_t filler(
        [](int report) {
            int fd = 0;
            for (int i = 0; fd >= 0; ++i) {
                fd = ::open(("/run/lock/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0)
                    ::close(fd);
            }
            user_process_t::tell(report, errno == ENOSPC ? 'f' : 'x');
            for (;;)
                ::pause();
        },
        1000);
    ASSERT_TRUE(filler.told('f'));
    ASSERT_NE(0, ::mkdir("/run/probe", 0700));
    ASSERT_EQ(ENOSPC, errno) << "no inode left for root either";
    ASSERT_NO_FATAL_FAILURE(lock_the_byte());

    ASSERT_NO_FATAL_FAILURE(start_serving(config_of(v())));
    ASSERT_TRUE(daemon.wait_line(opened(db()), 20000)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Warning: Database \"" + db() + "\": the writers' marks cannot be kept in " + marks
                                + ": No space left on device; the file is marked without a name instead, which "
                                  "other daemons find among this daemon's open files; it is written all the same, "
                                  "guarded as well by the lock file of var_lib_dir and by the writers' lock of the "
                                  "file while no reader holds its byte"))
        << daemon.stderr_text();
    px_report_bursts_t a(daemon, socket_path, engine_->socket_path(), tree_.path());
    ASSERT_TRUE(a.burst(serial_, tag_, done_)) << daemon.stderr_text();

    copy_var_lib();
    ASSERT_NO_FATAL_FAILURE(expect_linked_copy());
    pellax_process_t c;
    c.configure(config_of(copy()));
    ASSERT_NO_FATAL_FAILURE(c_waits_while_a_records(c, a));
    std::size_t said = 0;
    for (auto const& line : daemon.stderr_lines())
        said += line.find("the writers' marks cannot be kept in") != std::string::npos ? 1 : 0;
    EXPECT_EQ(2u, said) << "once for each database, however often it writes";

    // Room again: A's next write makes its marks where they belong.
    for (int i = 0; i < 64; ++i)
        ::unlink(("/run/lock/f" + std::to_string(i)).c_str());
    ASSERT_TRUE(a.burst(serial_, tag_, done_)) << daemon.stderr_text();
    EXPECT_TRUE(px_eventually([&] { return marked_by(daemon, db()); })) << daemon.stderr_text();

    ASSERT_NO_FATAL_FAILURE(c_takes_over(c));
}

// The marks go with the daemon: a kill -9 leaves them, held by no one, and
// the next daemon (here on another var_lib_dir) sweeps them; a stop removes
// its own. The daemon that takes over the killed one's var_lib_dir says so.
class TheMarks : public marks_fixture_t
{
};

TEST_F(TheMarks, GoWithTheDaemonHoweverItEnds)
{
    ASSERT_NO_FATAL_FAILURE(start_serving(config_of(v())));
    ASSERT_TRUE(daemon.wait_line(opened(db()), 20000)) << daemon.stderr_text();
    ASSERT_TRUE(px_eventually([&] {
        return marked_by(daemon, db()) && marked_by(daemon, db_in(v(), px_config_t::quarantine_db_name));
    })) << daemon.stderr_text();
    std::set<std::string> const killed = names();
    ASSERT_EQ(2u, killed.size());
    daemon.signal(SIGKILL);
    daemon.wait_exit();
    EXPECT_EQ(killed, names()) << "left by the kill";

    std::string const other = base_ + "/w";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
    pellax_process_t next;
    ASSERT_TRUE(next.configure(config_of(other)));
    ASSERT_TRUE(next.wait_line(opened(db_in(other)), 20000)) << next.stderr_text();
    ASSERT_TRUE(px_eventually([&] {
        return marked_by(next, db_in(other)) && marked_by(next, db_in(other, px_config_t::quarantine_db_name));
    })) << next.stderr_text();
    EXPECT_EQ(2u, names().size()) << "the killed daemon's swept, the next one's own";

    next.signal(SIGTERM);
    EXPECT_EQ(107, next.wait_exit()) << next.stderr_text();
    EXPECT_TRUE(names().empty()) << "removed at the stop";

    // The daemon that takes over the killed one's var_lib_dir says so.
    pellax_process_t third;
    ASSERT_TRUE(third.configure(config_of(v())));
    EXPECT_TRUE(third.wait_line("Notice: var_lib_dir \"" + v() + "\" taken over from process "
                                    + std::to_string(daemon.pid()) + ", which held it before and has ended",
                                20000))
        << third.stderr_text();
}

}  // namespace writers_marks
