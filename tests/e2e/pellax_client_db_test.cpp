// The stand-in client (tools/pellax-client) against the real daemon with its
// threats and quarantine databases: what the subscriptions print from the
// databases they are handed, the quarantine commands that end by
// themselves, and an error alarm that ends a subscription.
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/lorvik_process.h"
#include "common/monitor_peer.h"
#include "common/scratch_dir.h"
#include "e2e/pellax_client_db_fixture.h"
#include "kelpra/kelpra_cure.h"

using namespace pellax_client_db_test;

namespace {

// A subscriber to threats prints each event with the path, the threat name
// and what happened, as the database it was handed holds them.
TEST_F(PellaxClientDb, ThreatsPrintsPathNameAndActionOfEachEvent)
{
    program_run_t watcher(client, args({"threats"}), {});
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- SUBSCRIBE_TO_THREATS")) << daemon.stderr_text();
    auto const reported = scan({"scan", "--act", "report", fs.path()});
    EXPECT_EQ(1, reported.status) << reported.out << reported.err;
    EXPECT_TRUE(has_line(reported.out, bad + ": Report done")) << reported.out;
    auto const deleted = scan({"scan", "--act", "delete", fs.path()});
    EXPECT_EQ(1, deleted.status) << deleted.out << deleted.err;
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history WHERE event=4;") == 1; }));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0, ::kill(watcher.pid(), SIGINT));
    auto const watched = watcher.wait();
    EXPECT_EQ(0, watched.status) << watched.out << watched.err;
    std::string const detected = std::to_string(count("SELECT MIN(history_id) FROM history WHERE event=1;"));
    std::string const gone = std::to_string(count("SELECT history_id FROM history WHERE event=4;"));
    EXPECT_TRUE(has_line(watched.out, "notification: history id " + detected + ": " + bad
                                          + ": EICAR-Test-File: detected"))
        << watched.out;
    EXPECT_TRUE(has_line(watched.out, "notification: history id " + gone + ": " + bad + ": EICAR-Test-File: deleted"))
        << watched.out;
}

// Each line reaches a pipe as it is printed, not when the client ends: a
// subscriber's first line is read while it still runs.
TEST_F(PellaxClientDb, OutputReachesAPipeLineByLine)
{
    piped_client_t subscriber(args({"threats"}));
    std::string const first = subscriber.line();
    EXPECT_TRUE(subscriber.running());
    EXPECT_EQ(0u, first.rfind("subscribed: " + db() + ", history id ", 0)) << first;
}

// A subscriber to the quarantine prints each changed entry with the path
// and the threat name its database holds, and when it is gone.
TEST_F(PellaxClientDb, QuarantinePrintsThePathAndNameOfEachChangedEntry)
{
    piped_client_t subscriber(args({"quarantine"}));
    std::string const first = subscriber.line();
    ASSERT_EQ(0u, first.rfind("subscribed: ", 0)) << first;
    auto const quarantined = scan({"scan", "--act", "quarantine", fs.path()});
    EXPECT_TRUE(has_line(quarantined.out, bad + ": Quarantine done")) << quarantined.out;
    std::string const in = subscriber.line();
    ASSERT_EQ(0u, in.rfind("changed: ", 0)) << in;
    std::string const tail = ": " + bad + ": EICAR-Test-File: in quarantine";
    ASSERT_LT(tail.size(), in.size());
    EXPECT_EQ(tail, in.substr(in.size() - tail.size())) << in;

    std::string const file_id = in.substr(9, in.find(' ', 9) - 9);
    auto const restored = run_program(client, args({"--timeout", "60", "quarantine", "restore", file_id}), {});
    EXPECT_EQ(0, restored.status) << restored.out << restored.err;
    std::string const gone = subscriber.line();
    EXPECT_EQ(0u, gone.rfind("changed: " + file_id + " ", 0)) << gone;
    std::string const gone_tail = ": gone from the quarantine";
    ASSERT_LT(gone_tail.size(), gone.size());
    EXPECT_EQ(gone_tail, gone.substr(gone.size() - gone_tail.size())) << gone;
}

// The test string cannot be cured: the engine says so, the file stays, and
// the failed cure is an error of the run (the threat still sets the status).
TEST_F(PellaxClientDb, TheTestStringIsNotCured)
{
    auto const r = scan({"scan", "--act", "cure", fs.path()}, 1);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    std::string const line = line_starting(r.out, bad + ": Cure ");
    EXPECT_EQ(0u, line.rfind(bad + ": Cure failed: ", 0)) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("scanned: 1 file, 1 threat, 1 error, ")) << r.err;
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(bad));
}

// A cure's lines say what became of the file, the same in the answer's
// line, the subscriber's and the daemon's: cured, cured by deletion, cured
// and moved, or not cured and moved, which is a failure of the run.
TEST_F(PellaxClientDb, ACuresLinesSayWhatBecameOfTheFile)
{
    struct case_t
    {
        char const* mark;
        // What follows "<file>: " in the answer's line and "<file>:
        // Kelpra-Cure-Test: " in the subscriber's ("@" stands for the file).
        std::string said;
        // The daemon's line.
        std::string log;
        bool error;
    } const cases[] = {
        {"kelpra: cure\n", "cured", "Notice: Cured: \"@\"", false},
        {"kelpra: cure deletes\n", "cured by deletion", "Notice: Cured by deletion: \"@\"", false},
        {"kelpra: cure renames\n", "cured and moved to @.vir", "Notice: Cured and moved to \"@.vir\": \"@\"", false},
        {"kelpra: cure fails, renames\n", "not cured, moved to @.vir",
         "Error: Cure failed: Object cannot be cured, moved to \"@.vir\": \"@\"", true},
    };
    piped_client_t subscriber(args({"threats"}));
    ASSERT_EQ(0u, subscriber.line().rfind("subscribed: ", 0));
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mark);
        std::string const file = fs.path() + "/moved" + std::to_string(++n);
        auto const here = [&](std::string text) {
            for (std::size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, file);
            return text;
        };
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs(c.mark, f);
        std::fclose(f);
        auto const r = scan({"scan", "--act", "cure", file}, 1);
        EXPECT_TRUE(has_line(r.out, file + ": " + here(c.said))) << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.error ? " 1 error, " : " 0 errors, ")) << r.err;
        EXPECT_TRUE(daemon.wait_line(here(c.log))) << daemon.stderr_text();
        // The subscriber's lines come in history order: the detection, then
        // the cure.
        std::string const wanted = ": " + file + ": Kelpra-Cure-Test: " + here(c.said);
        std::string line;
        for (int i = 0; i < 4 && line.find(wanted) == std::string::npos; ++i)
            line = subscriber.line();
        EXPECT_NE(std::string::npos, line.find(wanted)) << line;
    }
}

// quarantine --list prints the list once and ends; a restore says where the
// file went, and the daemon's log names the entry as it names every entry.
TEST_F(PellaxClientDb, ListEndsByItselfAndARestoreSaysWhereTheFileWent)
{
    auto const quarantined = scan({"scan", "--act", "quarantine", fs.path()});
    EXPECT_EQ(1, quarantined.status) << quarantined.out << quarantined.err;
    EXPECT_TRUE(has_line(quarantined.out, bad + ": Quarantine done")) << quarantined.out;
    ASSERT_NE(0, ::access(bad.c_str(), F_OK));

    auto const listed = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, listed.status) << listed.out << listed.err;
    std::string const entry = line_starting(listed.out, "entry ");
    ASSERT_NE("", entry) << listed.out;
    EXPECT_NE(std::string::npos, entry.find(" " + bad + " in " + fs.path() + "/.pellax-quarantine")) << entry;
    std::string const file_id = entry.substr(6, entry.find(':') - 6);
    std::size_t const uuid = entry.find(": ") + 2;
    std::string const entry_id = entry.substr(uuid, entry.find(' ', uuid) - uuid);

    auto const restored = run_program(client, args({"--timeout", "60", "quarantine", "restore", file_id}), {});
    EXPECT_EQ(0, restored.status) << restored.out << restored.err;
    EXPECT_EQ("entry " + file_id + ": restored to " + bad + "\n", restored.out);
    EXPECT_TRUE(daemon.has_line("Notice: Quarantine: restored to \"" + bad + "\": entry " + entry_id + " (\"" + bad
                                + "\")"))
        << daemon.stderr_text();
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(bad));

    auto const again = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, again.status) << again.out << again.err;
    EXPECT_EQ("", line_starting(again.out, "entry ")) << again.out;

    // discover takes relative roots, from the current directory.
    auto const found = run_program(client, args({"discover", "."}), {}, fs.path());
    EXPECT_EQ(0, found.status) << found.out << found.err;
    EXPECT_EQ("quarantine directory: " + fs.path() + "/.pellax-quarantine\n", found.out);
}

// A restore that cannot be done names where the file was to go and what to
// do, on the client's line and in the daemon's log, and leaves the entry for
// a restore that can.
TEST_F(PellaxClientDb, AFailedRestoreSaysWhereAndWhatToDo)
{
    auto const quarantined = scan({"scan", "--act", "quarantine", fs.path()});
    EXPECT_EQ(1, quarantined.status) << quarantined.out << quarantined.err;
    auto const listed = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    std::string const entry = line_starting(listed.out, "entry ");
    ASSERT_NE("", entry) << listed.out;
    std::string const file_id = entry.substr(6, entry.find(':') - 6);
    std::string const entry_id = entry.substr(entry.find(": ") + 2, entry.find(' ', entry.find(": ") + 2) - entry.find(": ") - 2);

    std::string const elsewhere = daemon.dir() + "/restored.com";
    struct case_t
    {
        char const* name;
        std::vector<std::string> command;
        std::string target;
        std::string why;
        std::string what_to_do;
        // The reason in the daemon's line: the system's word for it.
        std::string logged;
    } const cases[] = {
        {"a file at its place", {"quarantine", "restore", file_id}, bad, "File already exists",
         "; a restore replaces nothing: move that file away, or restore to another path with --to PATH",
         "File already exists"},
        {"a relative name on another file system", {"quarantine", "restore", file_id, "--to", "restored.com"},
         elsewhere, "Mounting points are different",
         "; a restore moves the file within the file system of its quarantine directory: restore it to a path "
         "on that file system (--to PATH) and move it from there",
         "Invalid cross-device link"},
    };
    std::FILE* f = std::fopen(bad.c_str(), "w");
    std::fputs("a new file\n", f);
    std::fclose(f);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = {"--timeout", "60"};
        command.insert(command.end(), c.command.begin(), c.command.end());
        auto const r = run_program(client, args(command), {}, daemon.dir());
        EXPECT_EQ(2, r.status) << r.out << r.err;
        std::string const line = "entry " + file_id + ": not restored to " + c.target + ": " + c.why;
        EXPECT_EQ(0u, r.out.rfind(line, 0)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.what_to_do + "\n")) << r.out;
        EXPECT_TRUE(daemon.has_line("Error: Quarantine: entry " + entry_id + " (\"" + bad + "\") not restored to \""
                                    + c.target + "\": " + c.logged))
            << daemon.stderr_text();
    }
    EXPECT_EQ("a new file\n", read_file_or_empty(bad));
    ASSERT_EQ(0, ::unlink(bad.c_str()));
    auto const restored = run_program(client, args({"--timeout", "60", "quarantine", "restore", file_id}), {});
    EXPECT_EQ(0, restored.status) << restored.out << restored.err;
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(bad));
}

// A restore moves the file within the subvolume and the mount of its
// quarantine directory: a target elsewhere on the same btrfs is told which
// of the two it crosses, a target on another file system that it is one,
// and a target in the subvolume through its mount is restored.
TEST_F(PellaxClientDb, ARestoreThatCrossesASubvolumeOrAMountSaysWhich)
{
    btrfs_mount_t btrfs;
    if (!btrfs.valid())
        GTEST_SKIP() << btrfs.reason();
    std::string const a = btrfs.make_subvolume("a");
    std::string const b = btrfs.make_subvolume("b");
    ASSERT_FALSE(a.empty() || b.empty()) << btrfs.reason();
    // The subvolume a again, through a mount of its own.
    scratch_dir_t const again_dir("px-again");
    std::string const again = again_dir.path();
    ASSERT_EQ(0, ::mount(a.c_str(), again.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
    struct unmount_t
    {
        std::string point;
        ~unmount_t() { ::umount2(point.c_str(), MNT_DETACH); }
    } const unmount{again};

    std::string const file = a + "/sample.com";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(kelpra_process_t::test_string().c_str(), f);
    std::fclose(f);
    auto const quarantined = scan({"scan", "--act", "quarantine", file});
    EXPECT_EQ(1, quarantined.status) << quarantined.out << quarantined.err;
    auto const listed = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    std::string const entry = line_starting(listed.out, "entry ");
    ASSERT_NE(std::string::npos, entry.find(" " + file + " in " + a + "/.pellax-quarantine")) << listed.out;
    std::string const file_id = entry.substr(6, entry.find(':') - 6);

    std::string const subvolume =
        "; a restore moves the file within one subvolume, and the target is in another subvolume of that file "
        "system: restore it to a path in the subvolume of its quarantine directory (--to PATH) and move it from there";
    std::string const mount =
        "; a restore moves the file within one mount, and the target is reached through another mount of that "
        "file system: restore it to a path under the mount of its quarantine directory (--to PATH) and move it "
        "from there";
    std::string const file_system =
        "; a restore moves the file within the file system of its quarantine directory: restore it to a path on "
        "that file system (--to PATH) and move it from there";
    struct case_t
    {
        char const* name;
        std::string target;
        std::string what_to_do;
    } const cases[] = {
        {"another subvolume", b + "/back.com", subvolume},
        {"the top volume of the same mount", btrfs.path() + "/back.com", subvolume},
        {"the same subvolume through another mount", again + "/back.com", mount},
        {"another file system", fs.path() + "/back.com", file_system},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const r =
            run_program(client, args({"--timeout", "60", "quarantine", "restore", file_id, "--to", c.target}), {});
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_EQ("entry " + file_id + ": not restored to " + c.target + ": Mounting points are different (Invalid cross-device link)"
                      + c.what_to_do + "\n",
                  r.out)
            << r.err;
        EXPECT_NE(0, ::access(c.target.c_str(), F_OK));
    }
    std::string const back = a + "/back.com";
    auto const restored = run_program(client, args({"--timeout", "60", "quarantine", "restore", file_id, "--to", back}), {});
    EXPECT_EQ(0, restored.status) << restored.out << restored.err;
    EXPECT_EQ("entry " + file_id + ": restored to " + back + "\n", restored.out);
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(back));
}

// Ordinary runs of the client, a scan and a listing of the quarantine, end
// their links with no Warning in the daemon's log, whatever they left
// unread when they exited.
TEST_F(PellaxClientDb, OrdinaryClientRunsLeaveNoWarning)
{
    auto const scanned = scan({"scan", "--act", "quarantine", fs.path()});
    EXPECT_EQ(1, scanned.status) << scanned.out << scanned.err;
    auto const listed = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, listed.status) << listed.out << listed.err;
    std::size_t links = 0;
    for (auto const& line : daemon.stderr_lines()) {
        std::string const created = " Created";
        if (line.rfind("Debug: Client 0x", 0) == 0 && line.size() > created.size()
            && line.compare(line.size() - created.size(), created.size(), created) == 0) {
            ++links;
            EXPECT_TRUE(daemon.wait_line(line.substr(0, line.size() - created.size()) + " Destroyed"))
                << daemon.stderr_text();
        }
    }
    EXPECT_GE(links, 2u) << daemon.stderr_text();
    for (auto const& line : daemon.stderr_lines())
        EXPECT_NE(0u, line.rfind("Warning: Client", 0)) << line;
}

// The client names itself in its requests as a generic application with its
// own pid, never as another component of the suite: the daemon's lines, the
// history it records and a watcher's lines all say so.
TEST_F(PellaxClientDb, TheClientNamesItselfAsWhatItIs)
{
    program_run_t watcher(client, args({"watch"}), {});
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- SUBSCRIBE_TO_SCAN_INFO")) << daemon.stderr_text();
    program_run_t scanning(client, args({"scan", "--act", "report", bad}), {});
    std::string const pid = std::to_string(scanning.pid());
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    auto const scanned = scanning.wait();
    EXPECT_EQ(1, scanned.status) << scanned.out << scanned.err;

    EXPECT_TRUE(daemon.has_line("Info: Scan #1: Scan started by APP_GENERIC:" + pid + ", uid=0"))
        << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line_starting("Notice: Threats: APP_GENERIC-" + pid + ": ")) << daemon.stderr_text();
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == 1; }));
    EXPECT_EQ("99|" + pid + "\n", sql("SELECT DISTINCT origin, origin_pid FROM history;"));
    EXPECT_EQ(std::string::npos, daemon.stderr_text().find("Morvad")) << daemon.stderr_text();

    ASSERT_EQ(0, ::kill(watcher.pid(), SIGINT));
    auto const watched = watcher.wait();
    EXPECT_TRUE(has_line(watched.out, "task 1: PENDING, started by APP_GENERIC:" + pid + " for uid 0")) << watched.out;
}

// A cure the engine never answers (it closes the link on every attempt) is
// answered with its cause, which the client prints; the subscriber's line
// of the failed cure still names the threat.
TEST_F(PellaxClientDb, ACureTheEngineNeverAnswersSaysWhyAndKeepsTheThreatsName)
{
    std::string const file = fs.path() + "/f12.txt";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("kelpra: cure drops always\n", f);
    std::fclose(f);
    program_run_t watcher(client, args({"threats"}), {});
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- SUBSCRIBE_TO_THREATS")) << daemon.stderr_text();

    auto const r = scan({"scan", "--act", "cure", file}, 3);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    std::string const cause = "the scanning engine closed the link on every attempt";
    EXPECT_TRUE(has_line(r.out, file + ": Cure failed: " + cause)) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("scanned: 1 file, 1 threat, 1 error, ")) << r.err;
    EXPECT_TRUE(daemon.has_line("Warning: Cure: given up after 3 attempts: \"" + file + "\"")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Error: Cure failed: " + cause + ": \"" + file + "\"")) << daemon.stderr_text();

    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history WHERE event=2;") == 1; }));
    std::string const cured = std::to_string(count("SELECT history_id FROM history WHERE event=2;"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0, ::kill(watcher.pid(), SIGINT));
    auto const watched = watcher.wait();
    EXPECT_TRUE(has_line(watched.out, "notification: history id " + cured + ": " + file
                                          + ": Kelpra-Cure-Test: cure failed: " + cause))
        << watched.out;
}

// Entry operations print what they did, or the error; an id of no entry
// (one deleted, restored or never given) is said to be unknown; an empty
// quarantine is said as such.
TEST_F(PellaxClientDb, EntryOperationsPrintTheirResult)
{
    std::string const curable = fs.path() + "/curable.com";
    std::string const deleted = fs.path() + "/deleted.com";
    for (auto const& [path, mark] : {std::pair{curable, "kelpra: cure\n"}, std::pair{deleted, "kelpra: cure deletes\n"}}) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(mark, f);
        std::fclose(f);
    }
    auto const quarantined = scan({"scan", "--act", "quarantine", fs.path()});
    EXPECT_EQ(1, quarantined.status) << quarantined.out << quarantined.err;
    auto const listed = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, listed.status) << listed.out << listed.err;
    std::string bad_id;
    std::string curable_id;
    std::string deleted_id;
    // How the daemon's log names each entry: its UUID and where it was.
    std::map<std::string, std::string> named;
    for (auto const& line : px_split_lines(listed.out)) {
        if (line.rfind("entry ", 0) != 0)
            continue;
        std::string const id = line.substr(6, line.find(':') - 6);
        std::size_t const uuid = line.find(": ") + 2;
        std::size_t const path = line.find(' ', uuid) + 1;
        named[id] = "entry " + line.substr(uuid, path - 1 - uuid) + " (\"" + line.substr(path, line.rfind(" in ") - path)
                    + "\")";
        if (line.find(" " + bad + " in ") != std::string::npos)
            bad_id = id;
        if (line.find(" " + curable + " in ") != std::string::npos)
            curable_id = id;
        if (line.find(" " + deleted + " in ") != std::string::npos)
            deleted_id = id;
    }
    ASSERT_FALSE(bad_id.empty()) << listed.out;
    ASSERT_FALSE(deleted_id.empty()) << listed.out;
    ASSERT_FALSE(curable_id.empty()) << listed.out;

    auto entry = [&](std::string const& op, std::string const& id, int lookups = 0) {
        child_result_t result;
        std::thread tool([&] { result = run_program(client, args({"--timeout", "60", "quarantine", op, id}), {}); });
        for (int i = 0; i < lookups; ++i)
            EXPECT_TRUE(answer_kp(engine->socket_path()));
        tool.join();
        return result;
    };
    std::string const gone = "no such entry: the file id is unknown (deleted, restored, or from an earlier run of "
                             "the daemon; pellax-client quarantine --list shows those there are)\n";
    std::string const never = "987654321";
    struct case_t
    {
        char const* op;
        std::string id;
        int lookups;
        int status;
        std::string out;
        // A line of the daemon's log.
        std::string log;
    } const cases[] = {
        {"cure", bad_id, 1, 2, "entry " + bad_id + ": Object cannot be cured\n",
         "Error: Quarantine: " + named[bad_id] + " not cured: Object cannot be cured"},
        {"delete", bad_id, 0, 0, "entry " + bad_id + ": deleted\n", "Notice: Quarantine: deleted: " + named[bad_id]},
        {"cure", curable_id, 1, 0, "entry " + curable_id + ": cured\n",
         "Notice: Quarantine: cured: " + named[curable_id]},
        {"cure", deleted_id, 1, 0, "entry " + deleted_id + ": cured by deletion (the entry is gone)\n",
         "Notice: Quarantine: cured by deletion: " + named[deleted_id]},
        {"delete", deleted_id, 0, 2, "entry " + deleted_id + ": " + gone, ""},
        {"delete", bad_id, 0, 2, "entry " + bad_id + ": " + gone, ""},
        {"delete", curable_id, 0, 0, "entry " + curable_id + ": deleted\n", ""},
        {"restore", curable_id, 0, 2, "entry " + curable_id + ": " + gone, ""},
        {"restore", never, 0, 2, "entry " + never + ": " + gone, ""},
        {"cure", never, 0, 2, "entry " + never + ": " + gone, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.id);
        auto const r = entry(c.op, c.id, c.lookups);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_EQ(c.out, r.out) << r.err << daemon.stderr_text();
        if (!c.log.empty()) {
            EXPECT_TRUE(daemon.has_line(c.log)) << daemon.stderr_text();
        }
    }

    auto const empty = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, empty.status) << empty.out << empty.err;
    auto const lines = px_split_lines(empty.out);
    ASSERT_EQ(2u, lines.size()) << empty.out;
    EXPECT_EQ(0u, lines[0].rfind("subscribed: ", 0)) << empty.out;
    EXPECT_EQ("no entries in the quarantine", lines[1]);
}

// An entry cured where it lies stays in the quarantine and says so: the
// subscriber's line for its change and its line in the list end with
// "cured"; an entry not cured says nothing of the kind.
TEST_F(PellaxClientDb, ACuredEntryIsShownCured)
{
    std::string const curable = fs.path() + "/curable.com";
    std::FILE* f = std::fopen(curable.c_str(), "w");
    std::fputs("kelpra: cure\n", f);
    std::fclose(f);
    auto const quarantined = scan({"scan", "--act", "quarantine", fs.path()});
    EXPECT_EQ(1, quarantined.status) << quarantined.out << quarantined.err;
    auto const entry_of = [](std::string const& listed, std::string const& path) {
        for (auto const& line : px_split_lines(listed))
            if (line.rfind("entry ", 0) == 0 && line.find(" " + path + " in ") != std::string::npos)
                return line;
        return std::string();
    };
    auto const before = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    std::string const line = entry_of(before.out, curable);
    ASSERT_FALSE(line.empty()) << before.out;
    std::string const id = line.substr(6, line.find(':') - 6);
    EXPECT_EQ(std::string::npos, line.find("cured")) << line;

    piped_client_t subscriber(args({"quarantine"}));
    ASSERT_EQ(0u, subscriber.line().rfind("subscribed: ", 0));
    child_result_t cured;
    std::thread tool([&] { cured = run_program(client, args({"--timeout", "60", "quarantine", "cure", id}), {}); });
    EXPECT_TRUE(answer_kp(engine->socket_path()));
    tool.join();
    EXPECT_EQ("entry " + id + ": cured\n", cured.out) << cured.err;
    std::string const changed = subscriber.line();
    EXPECT_EQ(0u, changed.rfind("changed: " + id + " ", 0)) << changed;
    EXPECT_NE(std::string::npos, changed.find(": " + curable + ": Kelpra-Cure-Test: in quarantine, cured")) << changed;

    auto const after = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(line + " (cured)", entry_of(after.out, curable)) << after.out;
    std::string const uncured = entry_of(after.out, bad);
    ASSERT_FALSE(uncured.empty()) << after.out;
    EXPECT_EQ(std::string::npos, uncured.find("cured")) << uncured;
}

// The storage monitor never confirms the quarantine database: the
// subscription's error alarm ends the command with its line and status 2.
class PellaxClientAlarm : public threats_fixture_t
{
protected:
    PellaxClientAlarm() : threats_fixture_t(wait_limit()) {}

    static pellax_options_t wait_limit()
    {
        pellax_options_t options;
        options.env["PELLAX_WAIT_LIMIT_MS"] = "1500";
        return options;
    }
};

TEST_F(PellaxClientAlarm, AnErrorAlarmEndsTheSubscription)
{
    daemon.monitor().send(px_morvad_message(In::CREATE_LORVIK_SOCKET_REQUEST));
    Out answer;
    ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_LORVIK_SOCKET_RESPONSE, &answer)) << daemon.stderr_text();
    lorvik_process_t monitor(answer.client_socket(), {"--sync", "silent"});
    ASSERT_FALSE(monitor.wait_line("lorvik: <-- SYNC_THREAT_DB").empty()) << monitor.output();

    for (auto const& command : {std::vector<std::string>{"quarantine"}, std::vector<std::string>{"quarantine", "--list"}}) {
        std::vector<std::string> argv = {"pellax-client", "--socket", socket_path, "--timeout", "60"};
        argv.insert(argv.end(), command.begin(), command.end());
        auto const r = run_program(client, argv, {});
        EXPECT_EQ(2, r.status) << r.out << r.err;
        // The line of the alarm, and nothing after it.
        EXPECT_EQ(0u, r.out.rfind("alarm: ", 0)) << r.out << r.err;
        EXPECT_EQ(1u, px_split_lines(r.out).size()) << r.out;
    }
}

}  // namespace
