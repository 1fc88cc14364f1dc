// Cures that a user's renames cannot redirect: the engine is handed the file
// by its name inside a directory the daemon holds open
// ("/proc/<daemon pid>/fd/<directory>/<name>"), the file is checked to be
// the recorded one right before the request, and a name swapped for a link
// while the daemon is stopped by the fault injector (common/fault_shim.h)
// makes the cure fail with EC_FILE_WAS_CHANGED, the link's target untouched.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/fault_shim.h"
#include "common/read_file.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"
#include "kelpra/kelpra_cure.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;
std::string const entry_id = "0123abcd-0000-4000-8000-0000000000c1";

// Stops the daemon as the healer walks to the user's directory, or right
// before it opens the data file in the qdir it holds.
char const* const rules = "openat:1:stop:*/held-user;openat:1:stop:*/held-q/*.d2";

std::string stat_text(std::string const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
}

class HeldCure : private px_fault_arm_t, public threats_fixture_t
{
protected:
    HeldCure() : threats_fixture_t(options(rules)) {}

    // Whatever fails, the daemon is not left stopped.
    void TearDown() override { ::kill(daemon.pid(), SIGCONT); }

    void arm(bool on) const { set(on); }
    bool stopped_at(std::string const& rule) const { return px_fault_acted(daemon, rule); }

    // The paths of the cure requests the engine got.
    std::vector<std::string> cures_seen() const
    {
        std::vector<std::string> paths;
        for (auto const& e : engine->journal())
            if (e.request.has_scan_file_request() && e.request.scan_file_request().cure())
                paths.push_back(e.request.scan_file_request().path());
        return paths;
    }

    // "/proc/<daemon pid>/fd/<digits>/<name>"
    std::regex held_name(std::string const& name) const
    {
        return std::regex("/proc/" + std::to_string(daemon.pid()) + "/fd/[0-9]+/" + name);
    }

    void wait_stopped(std::string const& rule)
    {
        ASSERT_TRUE(px_eventually([&] { return stopped_at(rule); })) << daemon.stderr_text();
        ASSERT_TRUE(px_eventually([&] {
            std::string const status = read_file_or_empty("/proc/" + std::to_string(daemon.pid()) + "/stat");
            std::size_t const end = status.rfind(')');
            return end != std::string::npos && status.compare(end + 2, 1, "T") == 0;
        }));
    }
};

} // namespace

// A uid-1000 stored threat whose name becomes a link to a running root-only
// program between the request and the cure: refused with 32, nothing
// reaches the engine, the program and the link stay as they were; the next
// cure goes to the engine as a name in the held directory.
TEST_F(HeldCure, ALinkSwappedInBeforeTheCureIsRefusedAndOnlyTheThreatsOwnFileReachesTheEngine)
{
    std::string const root_only = tree.path() + "/root-only";
    ASSERT_EQ(0, ::mkdir(root_only.c_str(), 0700));
    std::string const victim = root_only + "/sleep";
    ASSERT_EQ(0, run_program("/bin/cp", {"cp", "/bin/sleep", victim}, {}).status);
    std::string const victim_bytes = read_file_or_empty(victim);
    std::string const victim_stat = stat_text(victim);
    program_run_t running(victim, {"sleep", "600"}, {});

    std::string const dir = tree.path() + "/held-user";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::chown(dir.c_str(), user, user));
    std::string const file = dir + "/f.com";
    std::string const next = dir + "/g.com";
    for (auto const& path : {file, next}) {
        std::ofstream(path) << "kelpra: cure\n";
        ASSERT_EQ(0, ::chown(path.c_str(), user, user));
    }
    client_peer_t client(client_socket(user));
    scan_inbox_t box;
    auto ids = scan(client, box, dir);
    ASSERT_EQ(2u, ids.size()) << daemon.stderr_text();
    EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids[file], qm::THREAT_OP_REPORT));
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat;") == 1; }));
    std::int64_t const stored = count("SELECT threat_id FROM threat WHERE CAST(path AS TEXT) LIKE '%/f.com';");
    ASSERT_GT(stored, 0);

    arm(true);
    client.send(px_threat_op_message(++serial_, stored, qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    std::string const rule = "openat:1:stop:*/held-user";
    ASSERT_NO_FATAL_FAILURE(wait_stopped(rule));
    arm(false);
    ASSERT_EQ(0, ::unlink(file.c_str()));
    ASSERT_EQ(0, ::symlink(victim.c_str(), file.c_str()));
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));

    S const refused = expect(client, S::THREATS_OP_RESPONSE, 20000);
    EXPECT_EQ("op=1 error=" + std::to_string(qm::EC_FILE_WAS_CHANGED), px_op_outcome(refused))
        << refused.ShortDebugString() << daemon.stderr_text();
    EXPECT_TRUE(cures_seen().empty()) << "nothing reached the engine";
    EXPECT_EQ(victim_bytes, read_file_or_empty(victim));
    EXPECT_EQ(victim_stat, stat_text(victim));
    EXPECT_EQ(0, ::kill(running.pid(), 0)) << "the program runs on";
    char target[4096] = {};
    ASSERT_LT(0, ::readlink(file.c_str(), target, sizeof target - 1));
    EXPECT_EQ(victim, target);

    // The daemon answers the next request: the user's other file is cured
    // through the directory it holds, and only that file reached the engine.
    client.send(px_threat_op_message(++serial_, ids[next], qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    S const cured = expect(client, S::THREATS_OP_RESPONSE, 20000);
    EXPECT_EQ("op=1", px_op_outcome(cured)) << cured.ShortDebugString() << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(next));
    auto const seen = cures_seen();
    ASSERT_EQ(1u, seen.size()) << testing::PrintToString(seen);
    EXPECT_TRUE(std::regex_match(seen[0], held_name("g\\.com"))) << seen[0];
    EXPECT_TRUE(daemon.has_line("Notice: Cured: \"" + next + "\"")) << daemon.stderr_text();
    EXPECT_EQ(victim_bytes, read_file_or_empty(victim));
    EXPECT_EQ(0, ::kill(running.pid(), 0));
}

// A user needs no more than search on the directories above its own file,
// as the kernel would ask of it: below a root directory of mode 0711 the
// file is cured as below one of 0755.
TEST_F(HeldCure, AUsersOwnFileBelowASearchOnlyDirectoryIsCured)
{
    for (mode_t const mode : {0755, 0711}) {
        SCOPED_TRACE(mode);
        std::string const top = tree.path() + "/top-" + std::to_string(mode);
        ASSERT_EQ(0, ::mkdir(top.c_str(), 0755));
        std::string const dir = top + "/mine";
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::chown(dir.c_str(), user, user));
        std::string const file = dir + "/f.com";
        std::ofstream(file) << "kelpra: cure\n";
        ASSERT_EQ(0, ::chown(file.c_str(), user, user));
        client_peer_t client(client_socket(user));
        scan_inbox_t box;
        auto ids = scan(client, box, dir);
        ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();
        ASSERT_EQ(0, ::chmod(top.c_str(), mode));
        client.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
        ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
        S const cured = expect(client, S::THREATS_OP_RESPONSE, 20000);
        EXPECT_EQ("op=1", px_op_outcome(cured)) << cured.ShortDebugString() << daemon.stderr_text();
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file));
    }
}

// An entry cure in a qdir whose parent is the user's: the user renames the
// qdir away and puts a link to a directory of its own in its place while
// the daemon is stopped before the request. The engine still cures the
// entry's data file, and nothing outside the qdir changes.
TEST_F(HeldCure, AnEntryCureReachesTheDataFileThoughTheQdirsNameIsSwappedForALink)
{
    std::string const area = tree.path() + "/held-q";
    ASSERT_EQ(0, ::mkdir(area.c_str(), 0755));
    ASSERT_EQ(0, ::chown(area.c_str(), user, user));
    std::string const q = area + "/" + px_qdir_name;
    ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    std::string const data_name = entry_id + ".d2";
    std::string const bytes = "kelpra: cure\n";
    std::ofstream(q + "/" + data_name) << bytes;
    ASSERT_EQ(0, ::chown((q + "/" + data_name).c_str(), user, user));
    ASSERT_EQ(0, ::chmod((q + "/" + data_name).c_str(), 0644));
    struct stat data_st {};
    ASSERT_EQ(0, ::lstat((q + "/" + data_name).c_str(), &data_st));
    qm::QEntry e;
    e.set_entry_id(entry_id);
    e.set_restore_path("../a.com");
    e.set_creation_time(1);
    e.mutable_report()->set_object(area + "/a.com");
    e.mutable_stat()->set_dev(data_st.st_dev);
    e.mutable_stat()->set_ino(data_st.st_ino);
    e.mutable_stat()->set_uid(user);
    e.mutable_stat()->set_gid(user);
    e.mutable_stat()->set_mode(S_IFREG | 0644);
    e.mutable_stat()->set_size(bytes.size());
    std::ofstream(q + "/" + entry_id + ".i2", std::ios::binary) << e.SerializeAsString();
    ASSERT_EQ(0, ::chmod((q + "/" + entry_id + ".i2").c_str(), 0600));

    client_peer_t client(socket_path);
    M m = px_client_message(M::SUBSCRIBE_TO_QUARANTINE);
    ASSERT_EQ(S::QUARANTINE_SUBSCRIBED, ask(client, m, S::QUARANTINE_SUBSCRIBED).tag());
    m = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
    m.add_qpath(area);
    ASSERT_EQ(S::DISCOVERY_QUARANTINE_RESPONSE, ask(client, m, S::DISCOVERY_QUARANTINE_RESPONSE).tag());
    std::string const db = lib.path() + "/" + px_config_t::quarantine_db_name + ".db";
    std::string const id = px_sqlite_shell(
        db, "SELECT file_id FROM file WHERE CAST(original_path AS TEXT)='" + area + "/a.com';");
    ASSERT_FALSE(id.empty()) << daemon.stderr_text();

    // The user's own directory, with a file of the entry's name.
    std::string const decoy = area + "/decoy";
    ASSERT_EQ(0, ::mkdir(decoy.c_str(), 0755));
    ASSERT_EQ(0, ::chown(decoy.c_str(), user, user));
    std::ofstream(decoy + "/" + data_name) << bytes;
    std::string const decoy_stat = stat_text(decoy + "/" + data_name);

    arm(true);
    M cure = px_client_message(M::QUARANTINE_OP_REQUEST);
    cure.set_serial(++serial_);
    cure.set_q_op(qm::QENTRY_ACTION_CURE);
    cure.set_file_id(std::stoll(id));
    client.send(cure);
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    std::string const rule = "openat:1:stop:*/held-q/*.d2";
    ASSERT_NO_FATAL_FAILURE(wait_stopped(rule));
    arm(false);
    std::string const moved = area + "/moved";
    ASSERT_EQ(0, ::rename(q.c_str(), moved.c_str()));
    ASSERT_EQ(0, ::symlink("decoy", q.c_str()));
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));

    S const answer = expect(client, S::QUARANTINE_OP_RESPONSE, 20000);
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString() << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(moved + "/" + data_name)) << "the data file was cured";
    struct stat after {};
    ASSERT_EQ(0, ::lstat((moved + "/" + data_name).c_str(), &after));
    EXPECT_EQ(data_st.st_ino, after.st_ino);
    EXPECT_EQ(bytes, read_file_or_empty(decoy + "/" + data_name)) << "the decoy was not touched";
    EXPECT_EQ(decoy_stat, stat_text(decoy + "/" + data_name));
    char target[4096] = {};
    ASSERT_LT(0, ::readlink(q.c_str(), target, sizeof target - 1));
    EXPECT_EQ(std::string("decoy"), target);
    auto const seen = cures_seen();
    ASSERT_EQ(1u, seen.size()) << testing::PrintToString(seen);
    EXPECT_TRUE(std::regex_match(seen[0], held_name(entry_id + "\\.d2"))) << seen[0];
}

// The healer's walk to the user's directory hangs (a hung network mount):
// SIGTERM still ends the daemon, within the bound it gives such workers,
// with its normal exit status.
class HungCure : private px_fault_arm_t, public threats_fixture_t
{
protected:
    HungCure() : threats_fixture_t(options(rule)) {}

    void arm(bool on) const { set(on); }

    static constexpr char const* rule = "openat:1:hang:*/held-user";
};

TEST_F(HungCure, SigtermEndsTheDaemonWithItsNormalStatus)
{
    std::string const dir = tree.path() + "/held-user";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::chown(dir.c_str(), user, user));
    std::string const file = dir + "/f.com";
    std::ofstream(file) << "kelpra: cure\n";
    ASSERT_EQ(0, ::chown(file.c_str(), user, user));
    client_peer_t client(client_socket(user));
    scan_inbox_t box;
    auto ids = scan(client, box, dir);
    ASSERT_EQ(1u, ids.size()) << daemon.stderr_text();
    EXPECT_EQ("op=6", op_outcome(client, ++serial_, ids[file], qm::THREAT_OP_REPORT));
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat;") == 1; }));
    std::int64_t const stored = count("SELECT threat_id FROM threat;");

    arm(true);
    client.send(px_threat_op_message(++serial_, stored, qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    ASSERT_TRUE(px_eventually([&] { return px_fault_acted(daemon, rule); })) << daemon.stderr_text();
    daemon.signal(SIGTERM);
    EXPECT_EQ(qm::EC_APP_TERMINATED, daemon.wait_exit(30000)) << daemon.end_text() << "\n" << daemon.stderr_text();
}
