// A local user who can read var_lib_dir holds shared locks on every byte
// the database engine locks, of every file there it can open (the paths
// handed to clients included), taken while the daemon runs, while it was
// stopped, or before a daemon was killed: records are still written and answered done, and quarantine
// entries indexed and announced, well within the wait limit; the user reads
// every record at the path the daemon handed out.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/dir_names.h"
#include "common/infected_file.h"
#include "common/reader_locks.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

namespace {

using M = px::ClientMessage;
using S = px::ServerMessage;
using locks_clock = std::chrono::steady_clock;

// The daemon's wait limit in these tests, and the time within which every
// answer must come: a lock that held the daemon until the limit would
// show.
constexpr int locks_wait_limit_ms = 20000;
constexpr auto locks_well_within = std::chrono::milliseconds(locks_wait_limit_ms / 2);
constexpr uid_t reader_uid = 65534;

struct locks_when_t
{
    char const* name;
    // The locks are taken before the daemon starts: while no daemon runs,
    // or (with `killed`) while an earlier one ran, which was then killed,
    // leaving its -wal and -shm with the user's locks on them.
    bool before_start;
    bool killed;
};

void PrintTo(locks_when_t const& w, std::ostream* out) { *out << w.name; }

pellax_options_t locks_limited()
{
    pellax_options_t options;
    options.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(locks_wait_limit_ms);
    return options;
}

class ReaderLocks : public threats_fixture_t, public testing::WithParamInterface<locks_when_t>
{
protected:
    ReaderLocks() : threats_fixture_t(locks_limited()) {}

    void SetUp() override
    {
        if (!area.valid())
            GTEST_SKIP() << area.reason();
        // Readable by every user, as the README has it.
        ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        if (GetParam().before_start) {
            // A first run makes both databases; the user locks them while
            // no daemon runs, or before the first is killed.
            pellax_process_t first;
            qm::PellaxConfig config = client_config();
            config.set_var_lib_dir(lib.path());
            ASSERT_TRUE(first.configure(config));
            ASSERT_TRUE(first.wait_line(opened("Quarantine database: ", qdb()), 15000)) << first.stderr_text();
            ASSERT_TRUE(first.wait_line(opened("Threats database: ", db()), 15000)) << first.stderr_text();
            if (GetParam().killed) {
                reader = std::make_unique<reader_locks_t>(lib.path(), reader_uid);
                ASSERT_NO_FATAL_FAILURE(expect_all_held());
                first.signal(SIGKILL);
                ASSERT_EQ(128 + SIGKILL, first.wait_exit());
            } else {
                first.signal(SIGTERM);
                ASSERT_EQ(107, first.wait_exit());
                reader = std::make_unique<reader_locks_t>(lib.path(), reader_uid);
                ASSERT_TRUE(reader->holds(base(db()))) << "the user's locks";
                ASSERT_TRUE(reader->holds(base(qdb())));
            }
        }
        threats_fixture_t::SetUp();
        ASSERT_TRUE(daemon.wait_line(opened("Quarantine database: ", qdb()), 15000)) << daemon.stderr_text();
        if (!reader)
            reader = std::make_unique<reader_locks_t>(lib.path(), reader_uid);
        // Every file of both databases, those made at the start included.
        ASSERT_NO_FATAL_FAILURE(expect_all_held());

        ::chmod(area.path().c_str(), 0755);
        // The quarantine directory below the mount point: daemons of other
        // tests look for quarantines at mount points.
        dir = area.path() + "/d";
        q = dir + "/" + px_qdir_name;
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    }

    void expect_all_held()
    {
        for (auto const& file : {db(), qdb()})
            for (char const* suffix : {"", "-wal", "-shm"})
                ASSERT_TRUE(reader->holds(base(file) + suffix)) << "the user's locks on " << file << suffix;
    }

    static std::string opened(std::string const& what, std::string const& file)
    {
        return "Debug: " + what + "Database opened successfully: \"" + file + "\"";
    }
    static std::string base(std::string const& path) { return boost::filesystem::path(path).filename().string(); }
    std::string qdb() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }

    std::string infected(std::string const& name) const { return write_infected_file(dir + "/" + name); }

    static std::string since(locks_clock::time_point start)
    {
        auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(locks_clock::now() - start).count();
        return std::to_string(ms) + " ms";
    }

    static std::string lines(std::set<std::string> const& items)
    {
        std::string text;
        for (auto const& item : items)
            text += item + "\n";
        return text;
    }

    tmpfs_mount_t area{"size=4m"};
    std::string dir, q;
    std::unique_ptr<reader_locks_t> reader;
};

TEST_P(ReaderLocks, RecordsAndEntriesAreWrittenAndAnnouncedWellWithinTheWaitLimit)
{
    std::set<std::string> const reported = {infected("a.com"), infected("b.com"), infected("c.com")};
    std::string const quarantined = infected("q.exe");

    // The paths handed to clients are files the user holds locks on.
    // Subscriptions index and read: answered within the bound too.
    auto const subscribing = locks_clock::now();
    client_peer_t client(socket_path);
    client.send(px_client_message(M::SUBSCRIBE_TO_THREATS));
    std::string const dbpath = expect(client, S::THREATS_SUBSCRIBED, locks_wait_limit_ms + 5000).dbpath();
    ASSERT_EQ(db(), dbpath);
    client_peer_t watcher(socket_path);
    watcher.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
    std::string const qdbpath = expect(watcher, S::QUARANTINE_SUBSCRIBED, locks_wait_limit_ms + 5000).dbpath();
    ASSERT_EQ(qdb(), qdbpath);
    EXPECT_LT(locks_clock::now() - subscribing, locks_well_within) << "subscribed after " << since(subscribing);

    scan_inbox_t box;
    auto const ids = scan(client, box, area.path());
    ASSERT_EQ(reported.size() + 1, ids.size()) << daemon.stderr_text();

    // Three REPORTs back to back; an answer that came only at the wait
    // limit (an error) is received and shown.
    auto const asked = locks_clock::now();
    std::map<std::uint32_t, std::string> by_serial;
    for (auto const& path : reported) {
        by_serial[++serial_] = path;
        client.send(px_threat_op_message(serial_, ids.at(path), qm::THREAT_OP_REPORT));
    }
    std::set<std::string> done;
    for (std::size_t i = 0; i < reported.size(); ++i) {
        S const answer = expect(client, S::THREATS_OP_RESPONSE, locks_wait_limit_ms + 5000);
        ASSERT_EQ(S::THREATS_OP_RESPONSE, answer.tag());
        EXPECT_EQ("op=6", px_op_outcome(answer)) << answer.ShortDebugString();
        if (!answer.has_error())
            done.insert(by_serial[answer.serial()]);
    }
    EXPECT_LT(locks_clock::now() - asked, locks_well_within) << "answered after " << since(asked);
    EXPECT_EQ(reported, done);
    std::string const stored = "SELECT CAST(path AS TEXT) FROM threat ORDER BY 1;";
    EXPECT_EQ(lines(reported), sql(stored));
    EXPECT_EQ(lines(reported), px_sqlite_shell_as(reader_uid, dbpath, stored)) << "read by the user";

    // A QUARANTINE: answered, its entry indexed and announced to the
    // subscriber within the same bound.
    auto const moved = locks_clock::now();
    client.send(px_threat_op_message(++serial_, ids.at(quarantined), qm::THREAT_OP_QUARANTINE));
    S const answer = expect(client, S::THREATS_OP_RESPONSE, locks_wait_limit_ms + 5000);
    EXPECT_EQ("op=2", px_op_outcome(answer)) << answer.ShortDebugString();
    S const changed = expect(watcher, S::QUARANTINE_NOTIFICATION, locks_wait_limit_ms + 5000);
    EXPECT_LT(locks_clock::now() - moved, locks_well_within) << "announced after " << since(moved);
    ASSERT_EQ(1, changed.qentry_ids_size()) << changed.ShortDebugString();
    std::string const id = changed.qentry_ids(0).entry_id();
    EXPECT_EQ((std::set<std::string>{id + ".d2", id + ".i2"}), px_names_in(q));
    std::string const entry = "SELECT CAST(uuid AS TEXT), CAST(original_path AS TEXT) FROM file;";
    EXPECT_EQ(id + "|" + quarantined + "\n", px_sqlite_shell(qdb(), entry));
    EXPECT_EQ(id + "|" + quarantined + "\n", px_sqlite_shell_as(reader_uid, qdbpath, entry)) << "read by the user";

    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    EXPECT_EQ("ok\n", px_sqlite_shell(qdb(), "PRAGMA integrity_check;"));
    EXPECT_TRUE(daemon.running()) << daemon.end_text();
    EXPECT_EQ(0, ::kill(reader->pid(), 0)) << "the user held the locks throughout";
}

INSTANTIATE_TEST_SUITE_P(Locks, ReaderLocks,
                         testing::Values(locks_when_t{"TakenWhileTheDaemonRuns", false, false},
                                         locks_when_t{"TakenWhileTheDaemonWasStopped", true, false},
                                         locks_when_t{"TakenBeforeTheDaemonWasKilled", true, true}),
                         [](testing::TestParamInfo<locks_when_t> const& info) { return std::string(info.param.name); });

}  // namespace
