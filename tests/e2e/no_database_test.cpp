// A daemon whose configuration names no var_lib_dir, or one it cannot use
// (missing, another user's, writable by others, another user's link), keeps
// no database: every request that would record or neutralise is answered
// "Not ready" at once with the reason and changes nothing on disk, and
// subscriptions get their alarm at once; a flow's cure or delete is carried
// out unrecorded, its quarantine is not. Once a later configuration names a
// usable directory, the same daemon records. The threat files lie on a tmpfs
// of the test's own, where a quarantine would make its directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/private_mounts.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "core/px_config.h"
#include "kelpra/kelpra_cure.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// The daemon serving without a usable database, the threat files on a tmpfs.
class without_database_t : public threats_fixture_t
{
protected:
    static void SetUpTestSuite() { px_private_mounts(); }

    // Serves with `config`, then waits for `line`.
    void serve(qm::PellaxConfig const& config, std::string const& line)
    {
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
        ASSERT_TRUE(daemon.wait_line(line)) << daemon.stderr_text();
        ::chmod(fs.path().c_str(), 0755);
        ASSERT_EQ(0, ::mkdir((fs.path() + "/sub").c_str(), 0755));
        engine = std::make_unique<kelpra_process_t>();
    }

    // Configures the daemon again, with the database in `lib`, and waits
    // for the threats database to open.
    void configure_again()
    {
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        daemon.signal(SIGHUP);
        ASSERT_TRUE(daemon.configure(config, 2)) << daemon.stderr_text();
        ASSERT_TRUE(daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"",
                                     15000))
            << daemon.stderr_text();
    }

    // A client link with a flow open whose option sets 1, 2, ... act on a
    // known virus as `actions` say, in that order.
    std::unique_ptr<client_peer_t> open_flow(std::vector<qm::FileAction> const& actions)
    {
        auto client = std::make_unique<client_peer_t>(socket_path);
        M open = px_client_message(M::OPEN_FLOW);
        open.set_origin(qm::APP_PELLAX);
        open.set_pid(77);
        client->send(open);
        EXPECT_TRUE(answer_kp(engine->socket_path()));
        EXPECT_EQ(S::FLOW_READY, expect(*client, S::FLOW_READY).tag());
        M options = px_client_message(M::FLOW_OPTIONS_NOTIFICATION);
        for (std::size_t i = 0; i < actions.size(); ++i) {
            px::FlowOptions* o = options.add_flow_options();
            o->set_option_set(static_cast<std::uint32_t>(i + 1));
            o->mutable_actions()->set_on_known_virus(actions[i]);
            o->mutable_actions()->set_on_incurable(actions[i]);
        }
        client->send(options);
        return client;
    }

    // A file of uid 1000 below the tmpfs holding `content` (the test string
    // when empty).
    std::string threat_file(std::string const& name, std::string const& content = "") const
    {
        std::string const path = fs.path() + "/sub/" + name;
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs((content.empty() ? kelpra_process_t::test_string() : content).c_str(), f);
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

class NoDatabase : public without_database_t
{
protected:
    void SetUp() override
    {
        serve(client_config(), "Info: var_lib_dir is unset or not absolute: the threats and quarantine "
                               "databases are not opened until a configuration names one");
    }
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
        EXPECT_EQ("no database: var_lib_dir is not set", answer.error().what());
        EXPECT_FALSE(answer.has_op()) << answer.ShortDebugString();
    }

    for (auto const& path : {reported, quarantined, deleted, synced})
        EXPECT_TRUE(boost::filesystem::exists(path)) << path;
    EXPECT_EQ(before, inode_of(quarantined)) << "not moved";
    // A cure may make the mount point's quarantine directory for its private
    // link; nothing is quarantined in it, and nothing is left in it.
    std::string const qdir = fs.path() + "/" + px_qdir_name;
    EXPECT_TRUE(!boost::filesystem::exists(qdir) || boost::filesystem::is_empty(qdir)) << "nothing quarantined";
    EXPECT_TRUE(boost::filesystem::is_empty(lib.path()));

    // The same daemon records once a configuration names the directory; the
    // refused threats are still there to be asked for.
    ASSERT_NO_FATAL_FAILURE(configure_again());
    S const subscribed = ask(client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED);
    EXPECT_EQ(db(), subscribed.dbpath());
    EXPECT_EQ("op=6", op_outcome(client, 5, ids[reported], qm::THREAT_OP_REPORT));
    expect(client, S::THREATS_NOTIFICATION);
    // Answered once its batch is committed.
    EXPECT_EQ(reported + "|1\n", sql("SELECT CAST(path AS TEXT), event FROM threat JOIN history USING (threat_id);"));
}

// A flow's automatic delete needs no database: it is carried out as the
// option set says and only its record is skipped, with an Error line. A
// quarantine needs the index, and a cure the private places in var_lib_dir
// where the engine is handed the file: the file stays as it is, as a report
// leaves it, and the cure reaches no engine.
TEST_F(NoDatabase, AFlowsCureOrDeleteIsCarriedOutUnrecordedAndItsQuarantineRefused)
{
    struct case_t
    {
        char const* name;
        qm::FileAction action;
        char const* line;  // after "Error: Threats: no database: var_lib_dir is not set: "
    };
    case_t const cases[] = {
        {"delete.com", qm::FILE_ACTION_DELETE, "Delete of \"PATH\" carried out (neutralised), not recorded"},
        {"cure.com", qm::FILE_ACTION_CURE, "Cure of \"PATH\" carried out (not neutralised), not recorded"},
        {"quarantine.com", qm::FILE_ACTION_QUARANTINE, "the threat is not quarantined: \"PATH\""},
        {"report.com", qm::FILE_ACTION_REPORT, "the threat is not recorded: \"PATH\""},
    };
    std::vector<qm::FileAction> actions;
    for (auto const& c : cases)
        actions.push_back(c.action);
    auto client = open_flow(actions);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        case_t const& c = cases[i];
        SCOPED_TRACE(c.name);
        // The test string cannot be cured: this mark would have the engine
        // cure it, were it handed the file.
        bool const curing = c.action == qm::FILE_ACTION_CURE;
        std::string const content = curing ? "kelpra: cure\n" : kelpra_process_t::test_string();
        std::string const path = threat_file(c.name, content);
        ino_t const before = inode_of(path);
        M event = px_client_message(M::FLOW_DATA_NOTIFICATION);
        px::FlowPath* p = event.add_flow_path();
        p->set_path(path);
        p->set_option_set(static_cast<std::uint32_t>(i + 1));
        p->set_ask_id(static_cast<std::uint32_t>(i + 1));
        client->send(event);
        if (curing) {
            ASSERT_TRUE(answer_kp(engine->socket_path())) << "the engine is looked up for the cure";
        }
        S const answer = expect(*client, S::FLOW_ANSWER);
        ASSERT_EQ(1, answer.deny_size()) << answer.ShortDebugString();
        EXPECT_EQ(i + 1, answer.deny(0));

        std::string line = c.line;
        line.replace(line.find("PATH"), 4, path);
        EXPECT_TRUE(daemon.wait_line("Error: Threats: no database: var_lib_dir is not set: " + line))
            << daemon.stderr_text();
        switch (c.action) {
        case qm::FILE_ACTION_DELETE:
            EXPECT_NE(0, ::access(path.c_str(), F_OK)) << "deleted";
            break;
        case qm::FILE_ACTION_CURE:
            EXPECT_TRUE(daemon.wait_line("Error: Cure failed: no private place to hand the file to the scanning "
                                         "engine: var_lib_dir holds no place to bind it in: \""
                                         + path + "\""))
                << daemon.stderr_text();
            [[fallthrough]];
        default:
            EXPECT_EQ(before, inode_of(path)) << "not moved";
            EXPECT_EQ(content, read_file_or_empty(path));
        }
    }
    // A cure may make the mount point's quarantine directory for its private
    // link; nothing is quarantined in it, and nothing is left in it.
    std::string const qdir = fs.path() + "/" + px_qdir_name;
    EXPECT_TRUE(!boost::filesystem::exists(qdir) || boost::filesystem::is_empty(qdir)) << "nothing quarantined";
    EXPECT_TRUE(boost::filesystem::is_empty(lib.path()));
    EXPECT_TRUE(daemon.running());
}

// A configured var_lib_dir the daemon cannot use, and the line it is named by.
struct bad_dir_t
{
    char const* name;
    // What is wrong, as the answers and the Error line say.
    char const* problem;
};

std::ostream& operator<<(std::ostream& out, bad_dir_t const& c) { return out << c.name; }

class BadDatabaseDir : public without_database_t, public testing::WithParamInterface<bad_dir_t>
{
protected:
    void SetUp() override
    {
        std::string const dir = lib.path();
        std::string const name = GetParam().name;
        ::chown(user_dir.path().c_str(), 1000, 1000);
        if (name == "missing") {
            ASSERT_EQ(0, ::rmdir(dir.c_str()));
        } else if (name == "owned by a user") {
            ASSERT_EQ(0, ::chown(dir.c_str(), 1000, 1000));
            watched = dir;
        } else if (name == "mode 0777") {
            ASSERT_EQ(0, ::chmod(dir.c_str(), 0777));
            watched = dir;
        } else {
            ASSERT_EQ(0, ::rmdir(dir.c_str()));
            ASSERT_EQ(0, ::symlink(user_dir.path().c_str(), dir.c_str()));
            ASSERT_EQ(0, ::lchown(dir.c_str(), 1000, 1000));
            watched = user_dir.path();
        }
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(dir);
        serve(config, error_line());
    }

    // The directory as a root of the system would put it.
    void put_right()
    {
        std::string const dir = lib.path();
        std::string const name = GetParam().name;
        if (name == "owned by a user") {
            ASSERT_EQ(0, ::chown(dir.c_str(), 0, 0));
        } else if (name == "mode 0777") {
            ASSERT_EQ(0, ::chmod(dir.c_str(), 0700));
        } else {
            if (name != "missing") {
                ASSERT_EQ(0, ::unlink(dir.c_str()));
            }
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        }
    }

    std::string refusal() const { return "no database: " + lib.path() + ": " + GetParam().problem; }

    std::string error_line() const
    {
        return "Error: No database: var_lib_dir \"" + lib.path() + "\": " + GetParam().problem
               + "; no database is opened or made there, and without one open threat and quarantine requests are "
                 "answered Not ready";
    }

    scratch_dir_t user_dir{"user-lib"};
    // The user's directory the daemon would have made its databases in.
    std::string watched;
};

TEST_P(BadDatabaseDir, RequestsAreRefusedWithTheReasonAndChangeNothingUntilTheDirectoryIsPutRight)
{
    std::string const reported = threat_file("report.exe");
    std::string const quarantined = threat_file("quarantine.exe");
    std::string const deleted = threat_file("delete.exe");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, fs.path());
    ASSERT_EQ(3u, ids.size()) << daemon.stderr_text();
    ino_t const before = inode_of(quarantined);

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
        {"threats subscription", px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_ALARM},
        {"quarantine subscription", px_client_message(M::SUBSCRIBE_TO_QUARANTINE), S::QUARANTINE_ALARM},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        S const answer = ask(client, c.request, c.answer);
        EXPECT_EQ(qm::EC_NOT_READY, answer.error().code()) << answer.ShortDebugString();
        EXPECT_EQ(refusal(), answer.error().what());
        EXPECT_FALSE(answer.has_op()) << answer.ShortDebugString();
    }

    // The stand-in client prints the reason.
    auto const listed = run_program(PX_BINARY_DIR "/tools/pellax-client",
                                    {"pellax-client", "--socket", socket_path, "threats"}, {});
    EXPECT_EQ("alarm: " + refusal() + "\n", listed.out) << listed.err;

    for (auto const& path : {reported, quarantined, deleted})
        EXPECT_TRUE(boost::filesystem::exists(path)) << path;
    EXPECT_EQ(before, inode_of(quarantined)) << "not moved";
    // A cure may make the mount point's quarantine directory for its private
    // link; nothing is quarantined in it, and nothing is left in it.
    std::string const qdir = fs.path() + "/" + px_qdir_name;
    EXPECT_TRUE(!boost::filesystem::exists(qdir) || boost::filesystem::is_empty(qdir)) << "nothing quarantined";
    if (!watched.empty()) {
        EXPECT_TRUE(boost::filesystem::is_empty(watched)) << "nothing of root's made in the user's directory";
    }
    auto const lines = daemon.stderr_lines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), error_line())) << "one Error line for the configuration";
    EXPECT_TRUE(daemon.running());

    ASSERT_NO_FATAL_FAILURE(put_right());
    ASSERT_NO_FATAL_FAILURE(configure_again());
    EXPECT_EQ("op=6", op_outcome(client, 5, ids[reported], qm::THREAT_OP_REPORT));
    // Answered once its batch is committed.
    EXPECT_EQ(reported + "|1\n", sql("SELECT CAST(path AS TEXT), event FROM threat JOIN history USING (threat_id);"));
    if (!watched.empty() && watched != lib.path()) {
        EXPECT_TRUE(boost::filesystem::is_empty(watched));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDatabaseDir,
    testing::Values(bad_dir_t{"missing", "missing"},
                    bad_dir_t{"owned by a user", "var_lib_dir owned by uid 1000, not by the daemon's uid 0"},
                    bad_dir_t{"mode 0777", "var_lib_dir writable by group or others (mode 0777)"},
                    bad_dir_t{"a user's link in its place", "symbolic link on the way to var_lib_dir owned by uid 1000"}),
    [](testing::TestParamInfo<bad_dir_t> const& info) {
        std::string name;
        for (char ch : std::string(info.param.name))
            if (std::isalnum(static_cast<unsigned char>(ch)))
                name += ch;
        return name;
    });
