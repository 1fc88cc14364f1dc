// Cures that a user's renames cannot redirect: the file is checked to be
// the recorded one through a directory the daemon holds open, right before
// the request, and the engine is handed a private link of the checked file
// through a binding of its stage, or the checked file itself bound, in the
// daemon's handed places, so that no name takes part after the check.
// A name swapped for a link while the daemon is stopped by the fault
// injector (common/fault_shim.h) makes the cure fail with
// EC_FILE_WAS_CHANGED before any request; one swapped by the engine as it
// receives the request (--swap-on-cure) leaves the link's target untouched
// and fails the cure after the answer.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/cure_request.h"
#include "common/fault_shim.h"
#include "common/read_file.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"
#include "kelpra/kelpra_cure.h"
#include "quarantine/quarantine_samples.h"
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

// The entry `entry_id` of "<area>/a.com", a file of uid 1000 marked to be
// cured, in a qdir made in `area`; the data file's stat.
struct stat plant_entry(std::string const& area)
{
    std::string const q = area + "/" + px_qdir_name;
    EXPECT_EQ(0, ::mkdir(q.c_str(), 0700));
    std::string const data = q + "/" + entry_id + ".d2";
    std::string const bytes = "kelpra: cure\n";
    std::ofstream(data) << bytes;
    EXPECT_EQ(0, ::chown(data.c_str(), user, user));
    EXPECT_EQ(0, ::chmod(data.c_str(), 0644));
    struct stat data_st {};
    EXPECT_EQ(0, ::lstat(data.c_str(), &data_st));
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
    EXPECT_EQ(0, ::chmod((q + "/" + entry_id + ".i2").c_str(), 0600));
    return data_st;
}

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
    explicit HeldCure(char const* faults = rules) : threats_fixture_t(options(faults)) {}

    // Whatever fails, the daemon is not left stopped.
    void TearDown() override { ::kill(daemon.pid(), SIGCONT); }

    void arm(bool on) const { set(on); }
    bool stopped_at(std::string const& rule) const { return px_fault_acted(daemon, rule); }

    // The paths of the cure requests the engine got.
    std::vector<std::string> cures_seen() const
    {
        return px_cured_files(engine->cure_paths());
    }

    // The paths the engine says it was handed for a cure.
    std::vector<std::string> cures_handed() const
    {
        std::vector<std::string> paths;
        std::string const log = engine->log();
        std::regex const line("cure of (\\S+)\n");
        for (auto i = std::sregex_iterator(log.begin(), log.end(), line); i != std::sregex_iterator(); ++i)
            paths.push_back((*i)[1].str());
        return paths;
    }

    // "/proc/<daemon pid>/fd/<digits>"

    void wait_stopped(std::string const& rule)
    {
        ASSERT_TRUE(px_eventually([&] { return stopped_at(rule); })) << daemon.stderr_text();
        ASSERT_TRUE(daemon.wait_stopped()) << daemon.stderr_text();
    }
};

} // namespace

// A uid-1000 stored threat whose name becomes a link to a running root-only
// program between the request and the cure: refused with 32, nothing
// reaches the engine, the program and the link stay as they were; the next
// cure goes to the engine as the daemon's descriptor of the file.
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
    EXPECT_EQ(std::vector<std::string>{"g.com"}, cures_seen());
    auto const handed = cures_handed();
    ASSERT_EQ(1u, handed.size()) << engine->log();
    EXPECT_TRUE(std::regex_match(handed[0], px_handed_stage_path(lib.path() + "/.pellax-handed", "g.com"))) << handed[0];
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
    std::string const data_name = entry_id + ".d2";
    std::string const bytes = "kelpra: cure\n";
    struct stat const data_st = plant_entry(area);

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

    // The cure is recorded once the healer has answered, in the qdir found
    // at its path then: gone from there, it is answered with that failure.
    S const answer = expect(client, S::QUARANTINE_OP_RESPONSE, 20000);
    EXPECT_EQ(S::QUARANTINE_OP_RESPONSE, answer.tag()) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(moved + "/" + data_name)) << "the data file was cured";
    struct stat after {};
    ASSERT_EQ(0, ::lstat((moved + "/" + data_name).c_str(), &after));
    EXPECT_EQ(data_st.st_ino, after.st_ino);
    EXPECT_EQ(bytes, read_file_or_empty(decoy + "/" + data_name)) << "the decoy was not touched";
    EXPECT_EQ(decoy_stat, stat_text(decoy + "/" + data_name));
    char target[4096] = {};
    ASSERT_LT(0, ::readlink(q.c_str(), target, sizeof target - 1));
    EXPECT_EQ(std::string("decoy"), target);
    // The engine got the data file, wherever its directory went.
    EXPECT_EQ(std::vector<std::string>{data_name}, cures_seen());
    auto const handed = cures_handed();
    ASSERT_EQ(1u, handed.size()) << engine->log();
    EXPECT_TRUE(std::regex_match(handed[0], px_handed_stage_path(lib.path() + "/.pellax-handed", data_name))) << handed[0];
}

// After every check of the daemon, as the engine receives the cure request,
// the user's threat file and the user's link to root's file in a root-only
// directory exchange names (the engine does it, --swap-on-cure, so that the
// race is lost every time). Whoever asks, and whatever the engine's report
// asks for, the engine changes only the file the daemon checked, the daemon
// removes nothing at the swapped name, root's file stays as it was, and the
// cure is answered as failed: its name no longer holds the cured file.
class SwappedCure : public threats_fixture_t
{
};

TEST_F(SwappedCure, OnlyTheCheckedFileIsCuredAndTheCureFails)
{
    std::string const root_only = tree.path() + "/root-only";
    ASSERT_EQ(0, ::mkdir(root_only.c_str(), 0700));
    // A file that an engine following the link would cure.
    std::string const secret = root_only + "/secret";
    std::string const secret_bytes = "kelpra: cure\n";
    std::ofstream(secret) << secret_bytes;
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    std::string const secret_stat = stat_text(secret);

    struct case_t
    {
        char const* name;
        std::uint32_t asker;
        char const* mark;
        // What the checked file holds after, at the link's former name.
        std::string checked;
    } const cases[] = {
        {"the user's own cure", user, "kelpra: cure\n", kelpra_cured_text},
        {"root's cure of the user's threat", 0, "kelpra: cure\n", kelpra_cured_text},
        {"the user's own cure by deletion", user, "kelpra: cure deletes\n", "kelpra: cure deletes\n"},
        {"root's cure by deletion of the user's threat", 0, "kelpra: cure deletes\n", "kelpra: cure deletes\n"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string const dir = tree.path() + "/swap" + std::to_string(i);
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::chown(dir.c_str(), user, user));
        std::string const file = dir + "/x.txt";
        std::string const link = dir + "/link";
        std::ofstream(file) << c.mark;
        ASSERT_EQ(0, ::chown(file.c_str(), user, user));
        kelpra_options_t options;
        options.swap_on_cure = {file, link};
        engine = std::make_unique<kelpra_process_t>(options);

        client_peer_t client(c.asker == 0 ? socket_path : client_socket(c.asker));
        scan_inbox_t box;
        auto ids = scan(client, box, dir);
        ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();
        ASSERT_EQ(0, ::symlink(secret.c_str(), link.c_str()));
        ASSERT_EQ(0, ::lchown(link.c_str(), user, user));

        client.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
        ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
        S const answer = expect(client, S::THREATS_OP_RESPONSE, 20000);
        EXPECT_EQ("op=1 error=" + std::to_string(qm::EC_FILE_WAS_CHANGED), px_op_outcome(answer))
            << answer.ShortDebugString() << daemon.stderr_text();
        EXPECT_NE(std::string::npos, engine->log().find("swapped " + file + " and " + link)) << engine->log();
        EXPECT_EQ(secret_bytes, read_file_or_empty(secret)) << "root's file is untouched";
        EXPECT_EQ(secret_stat, stat_text(secret));
        EXPECT_EQ(c.checked, read_file_or_empty(link)) << "the checked file, at the link's name";
        char target[4096] = {};
        ASSERT_LT(0, ::readlink(file.c_str(), target, sizeof target - 1)) << "the link is still there";
        EXPECT_EQ(secret, target);
    }
}

// An engine's new file goes to the file's name by an exchange, which is
// undone when another object was put at the name right before it. The
// daemon is stopped at the exchange and at its undo, and the name is
// swapped each time: for a directory, then for a plain file of someone
// else's. That file, which the undo brings into the stage in place of the
// engine's, goes back beside the directory under a free name; the cure fails
// with 32 and nothing but the engine's own files is removed.
class SwappedExchange : public HeldCure
{
protected:
    SwappedExchange() : HeldCure(exchange_rules) {}

    static constexpr char const* exchange_rules =
        "renameat2:1:stop:*/swap-exchange/x;renameat2:2:stop:*/swap-exchange/x";
};

TEST_F(SwappedExchange, WhatTheUndoBringsBackIntoTheStageGoesBackWhole)
{
    std::string const dir = tree.path() + "/swap-exchange";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    std::string const file = dir + "/x";
    std::ofstream(file) << "kelpra: cure replaces\n";
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, dir);
    ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();

    // Moves the object at the name to `aside`.
    auto const move_aside = [&](std::string const& aside) {
        ASSERT_EQ(0, ::rename(file.c_str(), (dir + "/" + aside).c_str()));
    };
    arm(true);
    client.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    ASSERT_NO_FATAL_FAILURE(wait_stopped("renameat2:1:stop:*/swap-exchange/x"));
    move_aside("checked");
    ASSERT_EQ(0, ::mkdir(file.c_str(), 0755));
    std::ofstream(file + "/first") << "first\n";
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));
    ASSERT_NO_FATAL_FAILURE(wait_stopped("renameat2:2:stop:*/swap-exchange/x"));
    arm(false);
    // The engine's file is at the name now: it goes aside, and a file takes
    // the name before the undo.
    move_aside("engines");
    std::ofstream(file) << "second\n";
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));

    S const answer = expect(client, S::THREATS_OP_RESPONSE, 20000);
    EXPECT_EQ("op=1 error=" + std::to_string(qm::EC_FILE_WAS_CHANGED), px_op_outcome(answer))
        << answer.ShortDebugString() << daemon.stderr_text();
    EXPECT_EQ((std::set<std::string>{"checked", "engines", "x", "x.1"}), px_names_in(dir));
    EXPECT_EQ("kelpra: cure replaces\n", read_file_or_empty(dir + "/checked"));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(dir + "/engines"));
    EXPECT_EQ("first\n", read_file_or_empty(dir + "/x/first"));
    EXPECT_EQ("second\n", read_file_or_empty(dir + "/x.1"));
    EXPECT_TRUE(px_eventually([&] {
        for (auto const& line : daemon.stderr_lines())
            if (line.find("Warning: Cure: a file found in the cure's private directory, ") == 0
                && line.find(", moved back to \"" + dir + "/x.1\"") != std::string::npos)
                return true;
        return false;
    })) << daemon.stderr_text();
}

// The cure of an entry is recorded in the qdir the quarantine holds open:
// the qdir's name swapped for a link to a directory without the entry while
// the info file is rewritten (the daemon stopped there, its engine request
// held back past the wait limit) leaves the entry recorded, its row kept
// in the quarantine database.
class HeldCureRecord : private px_fault_arm_t, public threats_fixture_t
{
protected:
    HeldCureRecord() : threats_fixture_t(options(rules, limited())) {}

    void TearDown() override { ::kill(daemon.pid(), SIGCONT); }

    static pellax_options_t limited()
    {
        pellax_options_t o;
        o.env["PELLAX_WAIT_LIMIT_MS"] = "1000";
        return o;
    }

    void arm(bool on) const { set(on); }

    static constexpr char const* rules = "openat:1:delay=3000:*/held-r/*.d2;renameat:1:stop:*/held-r/*.i2";
};

TEST_F(HeldCureRecord, TheEntryStaysRecordedThoughTheQdirsNameIsSwappedWhileItsInfoIsRewritten)
{
    std::string const area = tree.path() + "/held-r";
    ASSERT_EQ(0, ::mkdir(area.c_str(), 0755));
    std::string const q = area + "/" + px_qdir_name;
    plant_entry(area);
    std::string const decoy = area + "/decoy";
    ASSERT_EQ(0, ::mkdir(decoy.c_str(), 0700));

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
    std::int64_t const file_id = std::stoll(id);

    arm(true);
    M cure = px_client_message(M::QUARANTINE_OP_REQUEST);
    cure.set_serial(++serial_);
    cure.set_q_op(qm::QENTRY_ACTION_CURE);
    cure.set_file_id(file_id);
    client.send(cure);
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    std::string const rule = "renameat:1:stop:*/held-r/*.i2";
    ASSERT_TRUE(px_eventually([&] { return px_fault_acted(daemon, rule); })) << daemon.stderr_text();
    ASSERT_TRUE(daemon.wait_stopped()) << daemon.stderr_text();
    arm(false);
    std::string const moved = area + "/moved";
    ASSERT_EQ(0, ::rename(q.c_str(), moved.c_str()));
    ASSERT_EQ(0, ::symlink("decoy", q.c_str()));
    ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));

    // The record's batch is committed when its change is announced.
    bool announced = false;
    for (S got; !announced && client.receive(got, 20000);)
        for (auto const& changed : got.qentry_ids())
            announced = announced || (got.tag() == S::QUARANTINE_NOTIFICATION && changed.file_id() == file_id);
    ASSERT_TRUE(announced) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(moved + "/" + entry_id + ".d2"));
    qm::QEntry recorded;
    ASSERT_TRUE(recorded.ParseFromString(read_file_or_empty(moved + "/" + entry_id + ".i2")));
    ASSERT_EQ(1, recorded.history_size());
    EXPECT_EQ(qm::QENTRY_ACTION_CURE, recorded.history(0).action());
    EXPECT_EQ("1\n", px_sqlite_shell(db, "SELECT COUNT(*) FROM file WHERE file_id=" + id + ";"))
        << "the entry's row was kept";
    EXPECT_TRUE(boost::filesystem::is_empty(decoy)) << "nothing went through the link";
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
