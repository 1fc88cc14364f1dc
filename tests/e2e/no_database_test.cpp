// A daemon whose configuration names no var_lib_dir keeps no database: every
// request that would record or neutralise is answered "Not ready" at once
// and changes nothing on disk, and subscriptions get their alarm at once.
// Once a later configuration names the directory, the same daemon records.
// The threat files lie on a tmpfs of the test's own, where a quarantine
// would make its directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/private_mounts.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

class NoDatabase : public threats_fixture_t
{
protected:
    static void SetUpTestSuite() { px_private_mounts(); }

    void SetUp() override
    {
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        ASSERT_NO_FATAL_FAILURE(start_serving(client_config()));
        ASSERT_TRUE(daemon.wait_line("Info: var_lib_dir is unset or not absolute: the threats and quarantine "
                                     "databases are not opened until a configuration names one"))
            << daemon.stderr_text();
        ::chmod(fs.path().c_str(), 0755);
        ASSERT_EQ(0, ::mkdir((fs.path() + "/sub").c_str(), 0755));
        engine = std::make_unique<kelpra_process_t>();
    }

    // A file of uid 1000 below the tmpfs holding the test string.
    std::string threat_file(std::string const& name) const
    {
        std::string const path = fs.path() + "/sub/" + name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
        ::chown(path.c_str(), 1000, 1000);
        ::chmod(path.c_str(), 0644);
        return path;
    }

    static ino_t inode_of(std::string const& path)
    {
        struct stat st{};
        EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        return st.st_ino;
    }

    tmpfs_mount_t fs;
};

} // namespace

TEST_F(NoDatabase, RequestsAreRefusedAndChangeNothingUntilAConfigurationNamesTheDirectory)
{
    std::string const reported = threat_file("report.exe");
    std::string const quarantined = threat_file("quarantine.exe");
    std::string const deleted = threat_file("delete.exe");
    std::string const synced = threat_file("sync.exe");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, fs.path());
    ASSERT_EQ(4u, ids.size()) << daemon.stderr_text();
    ino_t const before = inode_of(quarantined);

    M quarantine_op = px_client_message(M::QUARANTINE_OP_REQUEST);
    quarantine_op.set_serial(90);
    quarantine_op.set_q_op(qm::QENTRY_ACTION_DELETE);
    quarantine_op.set_file_id(1);
    M lock = px_client_message(M::QUARANTINE_LOCK_REQUEST);
    lock.set_serial(91);
    lock.set_file_id(1);
    M discovery = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
    discovery.add_qpath(fs.path());
    struct case_t
    {
        char const* name;
        M request;
        S::ServerMessageTag answer;
    };
    case_t const cases[] = {
        {"report", px_threat_op_message(1, ids[reported], qm::THREAT_OP_REPORT), S::THREATS_OP_RESPONSE},
        {"quarantine", px_threat_op_message(2, ids[quarantined], qm::THREAT_OP_QUARANTINE), S::THREATS_OP_RESPONSE},
        {"delete", px_threat_op_message(3, ids[deleted], qm::THREAT_OP_DELETE), S::THREATS_OP_RESPONSE},
        {"sync", px_threat_sync_message(4, ids[synced]), S::THREAT_SYNC_RESPONSE},
        {"threats subscription", px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_ALARM},
        {"quarantine subscription", px_client_message(M::SUBSCRIBE_TO_QUARANTINE), S::QUARANTINE_ALARM},
        {"quarantine operation", quarantine_op, S::QUARANTINE_OP_RESPONSE},
        {"quarantine lock", lock, S::QUARANTINE_LOCK_RESPONSE},
        {"discovery", discovery, S::DISCOVERY_QUARANTINE_RESPONSE},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        S const answer = ask(client, c.request, c.answer);
        EXPECT_EQ(qm::EC_NOT_READY, answer.error().code()) << answer.ShortDebugString();
        EXPECT_FALSE(answer.has_op()) << answer.ShortDebugString();
    }

    for (auto const& path : {reported, quarantined, deleted, synced})
        EXPECT_TRUE(boost::filesystem::exists(path)) << path;
    EXPECT_EQ(before, inode_of(quarantined)) << "not moved";
    EXPECT_FALSE(boost::filesystem::exists(fs.path() + "/" + px_qdir_name)) << "no quarantine directory made";
    EXPECT_TRUE(boost::filesystem::is_empty(lib.path()));

    // The same daemon records once a configuration names the directory; the
    // refused threats are still there to be asked for.
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.configure(config, 2)) << daemon.stderr_text();
    ASSERT_TRUE(daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000))
        << daemon.stderr_text();
    S const subscribed = ask(client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED);
    EXPECT_EQ(db(), subscribed.dbpath());
    EXPECT_EQ("op=6", op_outcome(client, 5, ids[reported], qm::THREAT_OP_REPORT));
    expect(client, S::THREATS_NOTIFICATION);
    EXPECT_EQ(reported + "|1\n", sql("SELECT CAST(path AS TEXT), event FROM threat JOIN history USING (threat_id);"));
}
