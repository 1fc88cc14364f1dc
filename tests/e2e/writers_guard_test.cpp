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

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/report_bursts.h"
#include "common/user_lock.h"
#include "core/px_config.h"
#include "core/px_var_lib_lock.h"
#include "e2e/db_writers_fixture.h"

// Named: the unity build puts this file's names beside other tests' own.
namespace writers_guard {

using db_writers_e2e::fs_t;

class ACopyOfVarLibDir : public db_writers_e2e::db_writers_fixture_t, public testing::WithParamInterface<fs_t>
{
protected:
    void SetUp() override { set_up_on(GetParam()); }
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
    px_report_bursts_t a(daemon, socket_path, engine_->socket_path(), tree_.path());
    ASSERT_TRUE(a.burst(serial_, tag_, done_)) << daemon.stderr_text();

    // The copy, made while A records.
    std::thread copying([&] { copy_var_lib(); });
    for (int i = 0; i < 3; ++i)
        a.burst(serial_, tag_, done_);
    copying.join();
    ASSERT_NO_FATAL_FAILURE(expect_linked_copy());

    pellax_process_t c;
    c.configure(config_of(copy()));
    std::string const waits = "no database: " + db_in(copy())
                              + " is written by another daemon still (process " + std::to_string(daemon.pid()) + ")";
    auto const c_waits = [&] { return c.stderr_text().find(waits) != std::string::npos; };
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until || !c_waits()) {
        ASSERT_TRUE(a.burst(serial_, tag_, done_)) << daemon.stderr_text();
        ASSERT_TRUE(c.running()) << c.stderr_text();
        if (std::chrono::steady_clock::now() > until + std::chrono::seconds(20))
            break;
    }
    EXPECT_TRUE(c_waits()) << c.stderr_text();
    EXPECT_FALSE(c.has_line_starting(opened(db_in(copy())))) << "C opened the database while A wrote it";

    ASSERT_NO_FATAL_FAILURE(c_takes_over(c));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ACopyOfVarLibDir, testing::Values(fs_t::tmpfs, fs_t::ext4, fs_t::btrfs),
                         [](testing::TestParamInfo<fs_t> const& info) {
                             return std::string(db_writers_e2e::name_of(info.param));
                         });

}  // namespace writers_guard
