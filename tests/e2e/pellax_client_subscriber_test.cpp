// The threats subscriber of the stand-in client against the real daemon
// while root records twelve thousand threats: it prints every history row,
// in order, soon after the last answer, also when its output was not read
// meanwhile, and once each through a read of the database that fails in the
// middle (said once, tried again until it succeeds); and SIGTERM ends it at
// once however far behind its printing is, blocked on a full pipe included.
// A daemon that ends (SIGTERM, kill -9) while the subscriber waits to read
// again: every row announced is printed, once and in order, before the
// subscriber ends, or said with its id where it still cannot be read.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fault_shim.h"
#include "common/read_file.h"
#include "common/tmpfs_mount.h"
#include "e2e/pellax_client_db_fixture.h"

using namespace pellax_client_db_test;

namespace {

using clock_type = std::chrono::steady_clock;

// How many reads the fault shim made fail, by the lines it wrote in `err`.
std::size_t failed_reads(std::string const& err)
{
    std::size_t n = 0;
    for (auto const& line : px_split_lines(err))
        n += line.rfind("px_fault_shim: pread64 #", 0) == 0;
    return n;
}

TEST_F(PellaxClientDb, TheThreatsSubscriberPrintsEveryOneOfManyThreatsOnceAndEndsAtOnceWhenTold)
{
    unsigned const n = 12000;
    tmpfs_mount_t many("size=128m,mode=0755");
    ASSERT_TRUE(many.valid()) << many.reason();
    std::string const dir = many.path() + "/many";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    for (unsigned i = 0; i < n; ++i) {
        std::FILE* f = std::fopen((dir + "/f" + std::to_string(i) + ".com").c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs("kelpra: cure\n", f);
        std::fclose(f);
    }

    // Three subscribers, none read while the threats are recorded: one is
    // read to its end afterwards; one too, but its reads of the database
    // fail for a while once the threats are recorded, from the middle of
    // its backlog; the last one never, its pipe full.
    piped_client_t reader(args({"threats"}));
    px_fault_arm_t const arm;
    std::string const failing_err = arm.path() + ".err";
    piped_client_t failing(args({"threats"}),
                           {"LD_PRELOAD=" + px_fault_shim_path(), "PX_FAULTS=pread64:1+:EIO:" + db() + "*",
                            "PX_FAULTS_ARMED=" + arm.path()},
                           failing_err);
    piped_client_t unread(args({"threats"}));
    std::string const subscribed = reader.line();
    std::string const head = "subscribed: " + db() + ", history id ";
    ASSERT_EQ(0u, subscribed.rfind(head, 0)) << subscribed;
    std::string const since = subscribed.substr(head.size());
    ASSERT_EQ(subscribed, failing.line());
    ASSERT_EQ(subscribed, unread.line());

    auto const r = run_serving_engine(socket_path, {"scan", "--act", "report", dir});
    auto const answered = clock_type::now();
    // The failing one is far behind, blocked on its pipe: its next read
    // fails.
    arm.set(true);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("scanned: 12000 files, 12000 threats, 0 errors, ")) << r.err;
    std::vector<std::string> const rows =
        px_split_lines(sql("SELECT history_id FROM history WHERE history_id > " + since + " ORDER BY history_id;"));
    ASSERT_LE(n, rows.size());

    // Every row, in order, each once.
    std::vector<std::string> printed;
    while (printed.size() < rows.size()) {
        std::string const line = reader.line();
        if (line.empty())
            break;  // nothing for 20 s
        if (!notified_id(line).empty())
            printed.push_back(notified_id(line));
    }
    auto const caught_up = clock_type::now() - answered;
    EXPECT_EQ(rows, printed);
    EXPECT_GT(std::chrono::seconds(30), caught_up)
        << std::chrono::duration_cast<std::chrono::milliseconds>(caught_up).count() << " ms";

    // The one whose reads fail says so once, where it is, and goes on from
    // there once they succeed again (after one more failed try at least):
    // every row, in order, each once.
    printed.clear();
    std::vector<std::string> said;
    auto const read_failing = [&](auto const& until) {
        while (!until()) {
            std::string const line = failing.line();
            if (line.empty())
                return false;  // nothing for 20 s
            if (!notified_id(line).empty())
                printed.push_back(notified_id(line));
            else
                said.push_back(line);
        }
        return true;
    };
    ASSERT_TRUE(read_failing([&] { return !said.empty(); })) << read_file_or_empty(failing_err);
    ASSERT_GT(rows.size(), printed.size());
    // (SQLite names a read that fails in more than one way.)
    EXPECT_EQ(0u, said.front().rfind("notification: history id " + rows[printed.size()] + " (cannot read " + db() + ": ", 0))
        << said.front();
    ASSERT_TRUE(px_eventually([&] { return failed_reads(read_file_or_empty(failing_err)) >= 2; }))
        << read_file_or_empty(failing_err);
    arm.set(false);
    EXPECT_TRUE(read_failing([&] { return printed.size() >= rows.size(); }));
    EXPECT_EQ(rows, printed);
    EXPECT_EQ(1u, said.size()) << said.back();

    // The other one is still far behind, blocked on its pipe: SIGTERM ends
    // it at once, with the subscriber's planned end.
    ASSERT_TRUE(unread.running());
    auto const signalled = clock_type::now();
    ASSERT_EQ(0, ::kill(unread.pid(), SIGTERM));
    int const status = unread.wait_exit(60000);
    auto const took = clock_type::now() - signalled;
    EXPECT_EQ(0, status);
    EXPECT_GE(std::chrono::seconds(1), took)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The environment that makes a client's reads of the database fail (EIO)
// while `arm` is set.
std::vector<std::string> failing_reads(px_fault_arm_t const& arm, std::string const& db)
{
    return {"LD_PRELOAD=" + px_fault_shim_path(), "PX_FAULTS=pread64:1+:EIO:" + db + "*",
            "PX_FAULTS_ARMED=" + arm.path()};
}

// The daemon ended by the case's signal, and the exit status that follows.
class PellaxClientDbEnd : public PellaxClientDb, public testing::WithParamInterface<std::pair<int, int>>
{
};

TEST_P(PellaxClientDbEnd, TheThreatsSubscriberPrintsEveryAnnouncedRowWhenTheDaemonEndsDuringAHold)
{
    auto const [signo, status] = GetParam();
    // Three subscribers: one that reads throughout; one whose reads fail
    // until the daemon has ended, its database readable then; one whose
    // reads fail throughout.
    piped_client_t plain(args({"threats"}));
    px_fault_arm_t const held_arm;
    px_fault_arm_t const kept_arm;
    std::string const held_err = held_arm.path() + ".err";
    piped_client_t held(args({"threats"}), failing_reads(held_arm, db()), held_err);
    piped_client_t kept(args({"threats"}), failing_reads(kept_arm, db()), kept_arm.path() + ".err");
    std::string const subscribed = plain.line();
    std::string const head = "subscribed: " + db() + ", history id ";
    ASSERT_EQ(0u, subscribed.rfind(head, 0)) << subscribed;
    ASSERT_EQ(subscribed, held.line());
    ASSERT_EQ(subscribed, kept.line());
    held_arm.set(true);
    kept_arm.set(true);

    curable_dir("cures", 3, 0);
    auto const r = run_serving_engine(socket_path, {"scan", "--act", "cure", fs.path() + "/cures"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    std::vector<std::string> const rows = px_split_lines(sql("SELECT history_id FROM history WHERE history_id > "
                                                             + subscribed.substr(head.size()) + " ORDER BY history_id;"));
    // A detection and a cure each, every cure done.
    ASSERT_EQ(6u, rows.size());
    EXPECT_EQ(3, count("SELECT count(*) FROM history WHERE event=2 AND neutralized AND error_code IS NULL;"));

    // The plain one prints every row: each has been announced to all.
    std::vector<std::string> printed;
    while (printed.size() < rows.size()) {
        std::string const line = plain.line();
        ASSERT_FALSE(line.empty()) << "printed " << printed.size() << " of " << rows.size();
        if (!notified_id(line).empty())
            printed.push_back(line);
    }
    EXPECT_EQ(rows.back(), notified_id(printed.back()));
    // The others hold at the first row.
    std::string const hold = "notification: history id " + rows.front() + " (cannot read " + db() + ": ";
    for (auto* c : {&held, &kept}) {
        std::string const line = c->line();
        EXPECT_EQ(0u, line.rfind(hold, 0)) << line;
    }

    // The held one waits to read again, stopped so that no read of its own
    // comes before it has seen the daemon end; its database is readable by
    // then.
    ASSERT_EQ(0, ::kill(held.pid(), SIGSTOP));
    int stopped = 0;
    ASSERT_EQ(held.pid(), ::waitpid(held.pid(), &stopped, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(stopped));
    held_arm.set(false);
    daemon.signal(signo);
    ASSERT_EQ(status, daemon.wait_exit());
    // (What the daemon left; the clients add nothing.)
    std::string const left = files_in(lib.path());
    ASSERT_EQ(0, ::kill(held.pid(), SIGCONT));

    // Every row, once, in order, as the plain one printed it; then the lost
    // connection, an error.
    EXPECT_EQ(printed, lines_to_end(held));
    EXPECT_EQ(2, held.wait_exit(20000));
    EXPECT_TRUE(has_line(read_file_or_empty(held_err), "pellax-client: the daemon closed the connection"))
        << read_file_or_empty(held_err);

    // The one that still cannot read says which rows.
    auto const said = lines_to_end(kept);
    ASSERT_EQ(1u, said.size());
    EXPECT_EQ(0u, said.front().rfind(
                      "notification: history ids " + rows.front() + " to " + rows.back() + " (cannot read " + db() + ": ", 0))
        << said.front();
    EXPECT_EQ(2, kept.wait_exit(20000));
    EXPECT_EQ(left, files_in(lib.path()));
}

INSTANTIATE_TEST_SUITE_P(Stops, PellaxClientDbEnd,
                         testing::Values(std::make_pair(SIGTERM, 107), std::make_pair(SIGKILL, 128 + SIGKILL)),
                         [](auto const& info) { return std::string(::sigabbrev_np(info.param.first)); });

}  // namespace
