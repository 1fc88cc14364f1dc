// Cures end to end: a scan registers threats, THREAT_OP_REQUEST CURE runs
// through the threats engine to the healer, the process eliminator, the
// attribute manager, and either the stand-in engine (whose files say how
// their cure goes) or a client registered as cure handler.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/cure_request.h"
#include "common/ext4_mount.h"
#include "common/inode_flags.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "kelpra/kelpra_cure.h"
#include "quarantine/quarantine_samples.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

class Cure : public threats_fixture_t
{
protected:
    Cure() : threats_fixture_t(options()) {}
    static pellax_options_t options()
    {
        pellax_options_t o;
        o.env["PELLAX_WAIT_LIMIT_MS"] = "1500";
        return o;
    }

    // Asks for the cure of `id`, answers `lookups` engine lookups and
    // returns the operation's answer.
    S cure(client_peer_t& client, std::int64_t id, unsigned lookups = 1)
    {
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        for (unsigned i = 0; i < lookups; ++i)
            EXPECT_TRUE(answer_kp(engine->socket_path())) << "lookup " << i + 1;
        return expect(client, S::THREATS_OP_RESPONSE, 20000);
    }

    // "<event>|<neutralized>|<report stored>" of the latest history row once
    // `rows` rows are stored.
    std::string last_row(int rows)
    {
        EXPECT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == rows; }))
            << sql("SELECT * FROM history;");
        return sql("SELECT event, IFNULL(neutralized, 0), length(scanreport) > 0 FROM history "
                   "ORDER BY history_id DESC LIMIT 1;");
    }

    // The cure requests the engine got, by the path of the file (the
    // journal names the file of a descriptor it was handed).
    std::vector<std::string> cures_seen() const
    {
        return px_cured_files(engine->cure_paths());
    }

    // Writes each file below the tree with its content, scans the tree on
    // `client` and returns the files' paths and threat ids, in order.
    std::vector<std::pair<std::string, std::int64_t>> registered(
        client_peer_t& client, std::vector<std::pair<std::string, std::string>> const& files)
    {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (auto const& f : files)
            out.emplace_back(tree.write(f.first, f.second), 0);
        scan_inbox_t box;
        auto ids = scan(client, box, tree.path());
        EXPECT_EQ(files.size(), ids.size()) << daemon.stderr_text();
        for (auto& o : out)
            o.second = ids[o.first];
        return out;
    }
};

// Registers a root client as cure handler for `prefix`.
void register_cure_handler(client_peer_t& handler, std::string const& prefix)
{
    M reg = px_client_message(M::REGISTER_HANDLERS_REQUEST);
    reg.mutable_handlers()->set_cure(true);
    reg.add_hpath(prefix);
    handler.send(reg);
    S answer;
    ASSERT_TRUE(handler.receive(answer));
    ASSERT_EQ(S::REGISTER_HANDLERS_RESPONSE, answer.tag());
    ASSERT_FALSE(answer.has_error()) << answer.ShortDebugString();
}

} // namespace

// An engine that cures on the path it is handed, as it may, for root's file
// and for a user's in the user's own directory: the directory ends as the
// report says, the owner and mode kept, and no copy or link of the file is
// left anywhere.
TEST_F(Cure, AnEngineCuringThePathItIsHandedLeavesTheDirectoryAsItsReportSays)
{
    std::uint32_t const user = 1000;
    struct case_t
    {
        char const* mark;
        // The names in the file's directory afterwards ("" for none).
        std::string after;
        bool same_inode;
    };
    case_t const cases[] = {
        {"kelpra: cure\n", "x", true},
        {"kelpra: cure nofollow\n", "x", true},
        {"kelpra: cure renames\n", "x.vir", true},
        {"kelpra: cure replaces\n", "x", false},
        {"kelpra: cure deletes\n", "", false},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        files.emplace_back("root" + std::to_string(i) + "/x", cases[i].mark);
        files.emplace_back("user" + std::to_string(i) + "/x", cases[i].mark);
    }
    for (auto const& f : files) {
        std::string const dir = tree.path() + "/" + f.first.substr(0, f.first.find('/'));
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        if (f.first.compare(0, 4, "user") == 0) {
            ASSERT_EQ(0, ::chown(dir.c_str(), user, user));
        }
    }
    client_peer_t client(socket_path);
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (auto const& f : files) {
        std::string const path = tree.write(f.first, f.second);
        if (f.first.compare(0, 4, "user") == 0) {
            ASSERT_EQ(0, ::chown(path.c_str(), user, user));
            ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
        }
        out.emplace_back(path, 0);
    }
    scan_inbox_t box;
    auto ids = scan(client, box, tree.path());
    ASSERT_EQ(files.size(), ids.size()) << daemon.stderr_text();
    // The tree is on the test's own /tmp, where the stages are made.
    std::string const top = "/tmp";
    for (std::size_t i = 0; i < out.size(); ++i) {
        case_t const& c = cases[i / 2];
        std::string const& path = out[i].first;
        std::string const dir = path.substr(0, path.rfind('/'));
        SCOPED_TRACE(path + ": " + c.mark);
        struct stat before {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &before));
        EXPECT_EQ("op=1", px_op_outcome(cure(client, ids[path]))) << daemon.stderr_text();
        EXPECT_EQ(c.after.empty() ? std::set<std::string>{} : std::set<std::string>{c.after}, px_names_in(dir));
        if (!c.after.empty()) {
            std::string const left = dir + "/" + c.after;
            EXPECT_EQ(kelpra_cured_text, read_file_or_empty(left));
            struct stat now {};
            ASSERT_EQ(0, ::lstat(left.c_str(), &now));
            EXPECT_EQ(c.same_inode, now.st_ino == before.st_ino);
            EXPECT_EQ(1u, now.st_nlink) << "no other link of it";
            EXPECT_EQ(before.st_uid, now.st_uid);
            EXPECT_EQ(before.st_gid, now.st_gid);
            EXPECT_EQ(before.st_mode, now.st_mode);
        }
        EXPECT_TRUE(px_stages_in(top).empty()) << testing::PrintToString(px_stages_in(top));
    }
}

TEST_F(Cure, TheEnginesAnswerDecidesAndALostEngineIsTriedAgainAFewTimes)
{
    struct case_t
    {
        char const* name;
        char const* mark;
        unsigned lookups;
        std::string outcome;
        // The answer's error text ("" without an error).
        std::string what;
        bool cured;
        std::string line;
    } const cases[] = {
        {"cured", "kelpra: cure\n", 1, "op=1", "", true, "Notice: Cured: "},
        {"cannot be cured", "kelpra: cure fails\n", 1, "op=1 error=43", "Object cannot be cured", false,
         "Error: Cure failed: "},
        {"dropped once, cured after the resend", "kelpra: cure drops once\n", 2, "op=1", "", true,
         "Debug: Cure: Kelpra disconnected: "},
        {"dropped every time", "kelpra: cure drops always\n", 3, "op=1 error=6",
         "the scanning engine closed the link on every attempt", false,
         "Warning: Cure: given up after 3 attempts: "},
        {"the next cure is served", "kelpra: cure\n", 1, "op=1", "", true, "Notice: Cured: "},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        files.emplace_back("f" + std::to_string(i), cases[i].mark);
    client_peer_t client(socket_path);
    auto const threats = registered(client, files);
    ASSERT_FALSE(HasFailure());

    int rows = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        S const answer = cure(client, threats[i].second, c.lookups);
        EXPECT_EQ(c.outcome, px_op_outcome(answer)) << answer.ShortDebugString();
        EXPECT_EQ(c.what, answer.error().what()) << answer.ShortDebugString();
        EXPECT_EQ(c.cured ? kelpra_cured_text : c.mark, read_file_or_empty(threats[i].first));
        EXPECT_TRUE(daemon.has_line_starting(c.line)) << daemon.stderr_text();
        rows += 2;
        EXPECT_EQ(std::string("2|") + (c.cured ? "1" : "0") + "|1\n", last_row(rows));
    }
    EXPECT_TRUE(daemon.has_line("Debug: Cure: Kelpra disconnected: Link disconnected")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Error: Cure failed: the scanning engine closed the link on every attempt: \""
                                + threats[3].first + "\""))
        << daemon.stderr_text();

    // Every request asks for the cure with the healer's options; each
    // cure found the engine link closed and asked for the socket again.
    unsigned requests = 0;
    for (auto const& e : engine->journal()) {
        if (e.request.has_scan_file_request() && e.request.scan_file_request().cure()) {
            ++requests;
            px_expect_cure_request(e.request);
        }
    }
    EXPECT_EQ(1u + 1 + 2 + 3 + 1, requests);
}

// The answer says what is on disk, and so does the stand-in client's line
// for it: a cure in place, by deletion or to a new name; a new name that is
// taken (or too long) leaves the cured file under its own; a file the
// engine could not cure but moved has that name, the cure a failure and the
// threat not neutralised, and cure-or-delete then deletes it there; a report of
// deletion that left the file is a failed cure, which says so when the
// engine changed the file, the record not neutralised, and cure-or-delete
// then deletes the file, its answer saying why the cure failed first and its
// log calling that failure, which the operation expects, a Warning; a new
// path outside the file's directory fails the cure, and both lines say why.
TEST_F(Cure, TheAnswerAndTheClientsLineSayWhatIsOnDisk)
{
    std::string const client = PX_BINARY_DIR "/tools/pellax-client";
    struct case_t
    {
        char const* mark;
        char const* act;
        // A file of someone else's at "x.vir" first.
        bool vir_taken;
        // The client's line for the answer, after "<file>: " ("@" stands for
        // the file's directory); one ending in ": " begins the line.
        std::string line;
        // "<event>|<neutralized>" of each event after the detection.
        std::string events;
        // The names in the directory afterwards.
        std::set<std::string> after;
        // A line of the daemon's log, "@" for the directory.
        std::string log;
    };
    // A new name too long to be taken: the file is cured under its own.
    std::string const too_long_line = "Warning: Cure: the new name \"@/x." + std::string(255, 'v')
                                      + "\" cannot be taken (File name too long): the cured file keeps its name "
                                        "\"@/x\"";
    case_t const cases[] = {
        {"kelpra: cure\n", "cure", false, "cured", "2|1\n", {"x"}, "Notice: Cured: \"@/x\""},
        {"kelpra: cure deletes\n", "cure", false, "cured by deletion", "2|1\n", {}, "Notice: Cured by deletion: \"@/x\""},
        {"kelpra: cure renames\n", "cure", false, "cured and moved to @/x.vir", "2|1\n", {"x.vir"},
         "Notice: Cured and moved to \"@/x.vir\": \"@/x\""},
        {"kelpra: cure renames\n", "cure", true, "cured", "2|1\n", {"x", "x.vir"},
         "Warning: Cure: the new name \"@/x.vir\" is taken: the cured file keeps its name \"@/x\""},
        {"kelpra: cure, new name too long\n", "cure", false, "cured", "2|1\n", {"x"}, too_long_line},
        {"kelpra: cure, new name too long\n", "cure-or-delete", false, "cured", "2|1\n", {"x"}, too_long_line},
        {"kelpra: cure fails, renames\n", "cure", false, "not cured, moved to @/x.vir", "2|0\n", {"x.vir"},
         "Error: Cure failed: Object cannot be cured, moved to \"@/x.vir\": \"@/x\""},
        {"kelpra: cure fails, renames\n", "cure-or-delete", false,
         "not cured: Object cannot be cured, moved to @/x.vir; deleted", "2|0\n4|1\n", {},
         "Notice: Deleted: \"@/x.vir\""},
        {"kelpra: cure deletes, file kept\n", "cure", false, "Cure failed: ", "2|0\n", {"x"},
         "Error: Cure failed: the engine reported a deletion, but the file is still there: \"@/x\""},
        {"kelpra: cure deletes, new path\n", "cure", false,
         "Cure failed: the engine reported a deletion, but the file is still there, and has been changed", "2|0\n",
         {"x"},
         "Warning: Cure: the engine reported a deletion, but the file is still there, and has been changed: \"@/x\""},
        {"kelpra: cure deletes, file kept\n", "cure-or-delete", false,
         "not cured: the engine reported a deletion, but the file is still there; deleted", "2|0\n4|1\n", {},
         "Warning: Cure failed: the engine reported a deletion, but the file is still there: \"@/x\""},
        {"kelpra: cure deletes, new path outside\n", "cure", false,
         "Cure failed: the engine's new path is outside the file's directory", "2|0\n", {"x"},
         "Error: Cure failed: the engine's new path is outside the file's directory: \"@/x\""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(std::string(c.mark) + c.act + (c.vir_taken ? ", x.vir taken" : ""));
        std::string const dir = tree.path() + "/answer" + std::to_string(i);
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        std::string const file = tree.write("answer" + std::to_string(i) + "/x", c.mark);
        if (c.vir_taken)
            tree.write("answer" + std::to_string(i) + "/x.vir", "mine\n");
        auto const here = [&](std::string text) {
            for (std::size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, dir);
            return text;
        };
        child_result_t run;
        std::thread tool([&] {
            run = run_program(client, {"pellax-client", "--socket", socket_path, "scan", "--act", c.act, dir}, {});
        });
        // The task's engine, then the healer's.
        for (int lookup = 0; lookup < 2; ++lookup)
            EXPECT_TRUE(answer_kp(engine->socket_path())) << "lookup " << lookup + 1;
        tool.join();
        std::istringstream lines(run.out);
        std::vector<std::string> printed;
        for (std::string l; std::getline(lines, l);)
            printed.push_back(l);
        std::string const wanted = file + ": " + here(c.line);
        bool const head = wanted.compare(wanted.size() - 2, 2, ": ") == 0;
        EXPECT_NE(printed.end(), std::find_if(printed.begin(), printed.end(), [&](std::string const& l) {
                      return head ? l.compare(0, wanted.size(), wanted) == 0 : l == wanted;
                  })) << run.out << run.err;
        EXPECT_EQ(c.after, px_names_in(dir));
        if (c.line == "cured") {
            EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file));
        }
        if (c.vir_taken) {
            EXPECT_EQ("mine\n", read_file_or_empty(dir + "/x.vir")) << "the taken name is not touched";
        }
        EXPECT_TRUE(daemon.wait_line(here(c.log), 5000)) << daemon.stderr_text();
        // The threat of the file, at whichever name it has now.
        std::string const events = "SELECT h.event || '|' || IFNULL(h.neutralized, 0) FROM history h JOIN threat t "
                                   "ON t.threat_id = h.threat_id WHERE CAST(t.path AS TEXT) LIKE '" + dir
                                   + "/%' AND h.event > 1 ORDER BY h.history_id;";
        EXPECT_TRUE(px_eventually([&] { return sql(events) == c.events; })) << sql(events);
    }
}

// The engine's report is taken by one rule whether it was handed a private
// link of the file or, on a mount whose top a user owns, the file itself: a
// file it could not cure but gave a new name takes that name, the threat
// recorded there, not neutralised, and kept after a restart; one it cured
// keeps its own when the new name cannot be taken; one it changed and then
// reported a failure for is answered as changed. Handed the file itself,
// an engine cannot rename it, remove it or put a new file in its place
// (the path is a mount of the file): such a cure is answered with that
// reason, in the answer and the log alike, whether or not the engine wrote
// to the file first.
TEST_F(Cure, TheReportIsTakenTheSameWayWhateverTheEngineWasHanded)
{
    tmpfs_mount_t users("size=4m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(users.valid()) << users.reason();
    struct place_t
    {
        char const* name;
        std::string dir;
        bool descriptor;
    };
    std::vector<place_t> places = {
        {"a private link", tree.path(), false},
        {"the descriptor", users.path(), true},
    };
    // The file itself on a file system with a disk behind it too, where the
    // machine gives one.
    ext4_mount_t ext4;
    if (ext4.valid() && ::chown(ext4.path().c_str(), 1000, 1000) == 0 && ::chmod(ext4.path().c_str(), 0755) == 0)
        places.push_back({"the descriptor on ext4", ext4.path(), true});
    std::string const changed = "the engine reported a failure, but the file has been changed";
    std::string const deletion_changed = "the engine reported a deletion, but the file is still there, and has been "
                                         "changed";
    std::string const itself = "the engine was handed the file itself, which cannot be renamed or removed through "
                               "that path";
    std::string const itself_changed = itself + "; the engine has changed the file";
    struct road_t
    {
        std::string outcome;
        // The answer's error text, if any.
        std::string what;
        // The names in the file's directory afterwards; the first holds the
        // file.
        std::set<std::string> after;
        // "<event>|<neutralized>" of the cure.
        std::string event;
        // What the file holds afterwards.
        std::string left;
    };
    struct case_t
    {
        char const* mark;
        // By a private link, by the descriptor.
        road_t roads[2];
    } const cases[] = {
        {"kelpra: cure fails, renames\n",
         {{"op=1 error=43", "Object cannot be cured", {"x.vir"}, "2|0\n", "kelpra: cure fails, renames\n"},
          {"op=1 error=43", "Object cannot be cured", {"x.vir"}, "2|0\n", "kelpra: cure fails, renames\n"}}},
        {"kelpra: cure, new name too long\n",
         {{"op=1", "", {"x"}, "2|1\n", kelpra_cured_text}, {"op=1", "", {"x"}, "2|1\n", kelpra_cured_text}}},
        // Handed the file itself, the engine rewrites it and cannot give it
        // the new name: it says it failed.
        {"kelpra: cure renames\n",
         {{"op=1", "", {"x.vir"}, "2|1\n", kelpra_cured_text},
          {"op=1 error=43", itself_changed, {"x"}, "2|0\n", kelpra_cured_text}}},
        {"kelpra: cure deletes\n",
         {{"op=1", "", {}, "2|1\n", ""}, {"op=1 error=43", itself, {"x"}, "2|0\n", "kelpra: cure deletes\n"}}},
        {"kelpra: cure replaces\n",
         {{"op=1", "", {"x"}, "2|1\n", kelpra_cured_text},
          {"op=1 error=43", itself, {"x"}, "2|0\n", "kelpra: cure replaces\n"}}},
        {"kelpra: cure deletes, new path\n",
         {{"op=1 error=43", deletion_changed, {"x"}, "2|0\n", kelpra_cured_text},
          {"op=1 error=43", itself_changed, {"x"}, "2|0\n", kelpra_cured_text}}},
    };
    // Where the files not neutralised are now.
    std::vector<std::string> kept;
    for (auto const& place : places) {
        SCOPED_TRACE(place.name);
        client_peer_t client(socket_path);
        std::vector<std::string> files;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            std::string const dir = place.dir + "/same" + std::to_string(i);
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
            files.push_back(dir + "/x");
            std::ofstream(files.back()) << cases[i].mark;
        }
        scan_inbox_t box;
        auto ids = scan(client, box, place.dir);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            auto const& c = cases[i];
            road_t const& road = c.roads[place.descriptor];
            SCOPED_TRACE(c.mark);
            std::string const dir = files[i].substr(0, files[i].rfind('/'));
            ASSERT_EQ(1u, ids.count(files[i])) << daemon.stderr_text();
            S const answer = cure(client, ids[files[i]]);
            EXPECT_EQ(road.outcome, px_op_outcome(answer)) << answer.ShortDebugString();
            EXPECT_EQ(road.what, answer.error().what());
            auto const handed = engine->cure_paths();
            ASSERT_FALSE(handed.empty());
            // The journal names the file itself for a descriptor.
            EXPECT_EQ(place.descriptor, handed.back() == files[i]) << handed.back();
            EXPECT_EQ(road.after, px_names_in(dir));
            // Where the file is now: removed by its cure, the record keeps
            // its name.
            std::string const now = road.after.empty() ? files[i] : dir + "/" + *road.after.begin();
            EXPECT_EQ(road.left, read_file_or_empty(now));
            if (road.what == changed || road.what == itself_changed) {
                EXPECT_TRUE(daemon.wait_line("Warning: Cure: " + road.what + ": \"" + files[i] + "\""))
                    << daemon.stderr_text();
            }
            // The client's words are the answer's; the log says the same.
            if (road.what == itself || road.what == itself_changed) {
                EXPECT_TRUE(daemon.wait_line("Error: Cure failed: " + road.what + ": \"" + files[i] + "\""))
                    << daemon.stderr_text();
            }
            // The record is found at the name the file has now.
            std::string const events = "SELECT h.event || '|' || IFNULL(h.neutralized, 0) FROM history h JOIN threat t "
                                       "ON t.threat_id = h.threat_id WHERE CAST(t.path AS TEXT) = '" + now
                                       + "' AND h.event > 1 ORDER BY h.history_id;";
            EXPECT_TRUE(px_eventually([&] { return sql(events) == road.event; })) << sql(events);
            if (road.event == "2|0\n")
                kept.push_back(now);
        }
    }

    // A restart keeps every threat that was not neutralised, at the name the
    // file has now: a delete there removes it.
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    pellax_process_t again(options());
    ASSERT_TRUE(again.configure(config));
    ASSERT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000));
    std::string const again_socket = px_client_socket(again, 0);
    ASSERT_FALSE(again_socket.empty());
    EXPECT_EQ(std::to_string(kept.size()) + "\n", sql("SELECT COUNT(*) FROM threat;"))
        << "the neutralised ones are purged, no other";
    client_peer_t root(again_socket);
    std::uint32_t serial = 0;
    for (auto const& now : kept) {
        SCOPED_TRACE(now);
        std::string const id = sql("SELECT threat_id FROM threat WHERE CAST(path AS TEXT) = '" + now + "';");
        ASSERT_FALSE(id.empty()) << "kept";
        root.send(px_threat_op_message(++serial, std::stoll(id), qm::THREAT_OP_DELETE));
        S const answer = expect(root, S::THREATS_OP_RESPONSE);
        EXPECT_EQ("op=5", px_op_outcome(answer)) << answer.ShortDebugString() << again.stderr_text();
        EXPECT_NE(0, ::access(now.c_str(), F_OK)) << now;
    }
}

TEST_F(Cure, WithoutAnEngineTheFileIsLeftAsItIs)
{
    std::string const file = tree.write("f", "kelpra: cure\n");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, tree.path());
    client.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp("", qm::EC_NO_KELPRA));
    S const answer = expect(client, S::THREATS_OP_RESPONSE);
    EXPECT_EQ("op=1 error=125", px_op_outcome(answer)) << answer.ShortDebugString();
    EXPECT_TRUE(daemon.has_line_starting("Warning: Cure: Cannot get Kelpra: ")) << daemon.stderr_text();
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(file));
    EXPECT_TRUE(cures_seen().empty());
    EXPECT_EQ("2|0|1\n", last_row(2));
}

TEST_F(Cure, ProcessesRunningOrMappingTheFileAreKilledBeforeTheEngineCuresIt)
{
    kelpra_options_t options;
    options.rules = "virus */run.exe KP_KNOWN_VIRUS Test.Run\n";
    engine = std::make_unique<kelpra_process_t>(options);
    std::string const file = tree.path() + "/run.exe";
    ASSERT_EQ(0, run_program("/bin/cp", {"cp", "/bin/sleep", file}, {}).status);
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, tree.path());
    ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();

    program_run_t running(file, {"run.exe", "600"}, {});
    pid_t const mapping = ::fork();
    ASSERT_LE(0, mapping);
    if (mapping == 0) {
        int const fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
            ::_exit(1);
        ::close(fd);
        for (;;)
            ::pause();
    }
    std::vector<pid_t> pids{running.pid(), mapping};
    std::sort(pids.begin(), pids.end());
    // Both have the file in place before the cure is asked for.
    ASSERT_TRUE(px_eventually([&] {
        for (pid_t pid : pids) {
            std::string const maps = read_file_or_empty("/proc/" + std::to_string(pid) + "/maps");
            if (maps.find(file) == std::string::npos)
                return false;
        }
        return true;
    }));

    client.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
    // The engine is looked up only once the processes are gone.
    ASSERT_TRUE(daemon.monitor().expect(qm::Pellax2MorvadMessage::GET_KP_REQUEST)) << daemon.stderr_text();
    std::vector<std::string> kills;
    for (auto const& line : daemon.stderr_lines())
        if (line.find("Malicious process ") != std::string::npos)
            kills.push_back(line);
    std::vector<std::string> expected;
    for (pid_t pid : pids)
        expected.push_back("Info: Malicious process " + std::to_string(pid) + " is forced to be terminated");
    EXPECT_EQ(expected, kills);
    int status = 0;
    ASSERT_EQ(mapping, ::waitpid(mapping, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(128 + SIGKILL, running.wait().status);
    EXPECT_TRUE(cures_seen().empty()) << "not at the engine yet";

    qm::Morvad2PellaxMessage socket = px_morvad_message(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
    socket.set_socket_path(engine->socket_path());
    daemon.monitor().send(socket);
    EXPECT_EQ("op=1", px_op_outcome(expect(client, S::THREATS_OP_RESPONSE)));
    EXPECT_EQ(std::vector<std::string>{"run.exe"}, cures_seen());
}

TEST_F(Cure, AnImmutableFileInAnAppendOnlyDirectoryIsCuredAndKeepsItsFlags)
{
    std::string const dir = tree.path() + "/locked";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    std::string const file = tree.write("locked/f", "kelpra: cure\n");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, tree.path());
    ASSERT_EQ(1u, ids.count(file));
    int const file_flags = px_flags_of(file);
    if (file_flags < 0 || !px_set_flags_of(file, file_flags | FS_IMMUTABLE_FL))
        GTEST_SKIP() << "the file system of " << tree.path() << " keeps no settable inode flags";
    int const dir_flags = px_flags_of(dir);
    ASSERT_TRUE(px_set_flags_of(dir, dir_flags | FS_APPEND_FL));

    S const answer = cure(client, ids[file]);
    int const both = FS_IMMUTABLE_FL | FS_APPEND_FL;
    // The flags come back on the healer's worker once the answer is out.
    bool const back = px_eventually([&] {
        return (px_flags_of(file) & both) == FS_IMMUTABLE_FL && (px_flags_of(dir) & both) == FS_APPEND_FL;
    });
    int const file_after = px_flags_of(file);
    int const dir_after = px_flags_of(dir);
    px_set_flags_of(file, file_flags);
    px_set_flags_of(dir, dir_flags);
    EXPECT_EQ("op=1", px_op_outcome(answer)) << answer.ShortDebugString();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file));
    EXPECT_TRUE(back) << "file flags " << file_after << ", directory flags " << dir_after;
}

TEST_F(Cure, ACureHandlersAnswerDecidesForThePathsBelowItsPrefix)
{
    ASSERT_EQ(0, ::mkdir((tree.path() + "/h").c_str(), 0755));
    client_peer_t handler(socket_path);
    ASSERT_NO_FATAL_FAILURE(register_cure_handler(handler, tree.path() + "/h"));

    qm::ScanReport cured;
    cured.set_cured(true);
    qm::ScanReport not_cured;
    not_cured.set_cured(false);
    not_cured.set_error(qm::KP_CAN_NOT_BE_CURED);
    qm::ScanReport refused;
    refused.set_cured(false);
    refused.set_error(qm::KP_NO_ACCESS);
    struct case_t
    {
        char const* name;
        qm::ScanReport report;
        std::string outcome;
        int neutralized;
    } const cases[] = {
        {"cured by the handler", cured, "op=1", 1},
        {"the handler cannot cure", not_cured, "op=1 error=43", 0},
        {"the handler has no access", refused, "op=1 error=24", 0},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        files.emplace_back("h/f" + std::to_string(i), "kelpra: cure\n");
    client_peer_t client(socket_path);
    auto const threats = registered(client, files);
    ASSERT_FALSE(HasFailure());

    int rows = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string const& path = threats[i].first;
        client.send(px_threat_op_message(++serial_, threats[i].second, qm::THREAT_OP_CURE));
        S request;
        ASSERT_TRUE(handler.receive(request, 20000)) << daemon.stderr_text();
        EXPECT_EQ(S::HANDLE_CURE_REQUEST, request.tag()) << request.ShortDebugString();
        EXPECT_EQ(path, request.path());
        M response = px_client_message(M::HANDLE_CURE_RESPONSE);
        response.set_serial(request.serial());
        *response.mutable_scan_report() = c.report;
        response.mutable_scan_report()->set_object(path);
        handler.send(response);
        S const answer = expect(client, S::THREATS_OP_RESPONSE);
        EXPECT_EQ(c.outcome, px_op_outcome(answer)) << answer.ShortDebugString();
        rows += 2;
        EXPECT_EQ("2|" + std::to_string(c.neutralized) + "|1\n", last_row(rows));
    }
    EXPECT_TRUE(cures_seen().empty()) << "the engine never saw them";
    for (auto const& t : threats)
        EXPECT_EQ("kelpra: cure\n", read_file_or_empty(t.first));
}

TEST_F(Cure, AHandlerThatNeverAnswersOrGoesAwayFailsTheCureAndAPathBesideThePrefixGoesToTheEngine)
{
    ASSERT_EQ(0, ::mkdir((tree.path() + "/h").c_str(), 0755));
    std::string const silent = tree.write("h/silent", "kelpra: cure\n");
    std::string const gone = tree.write("h/gone", "kelpra: cure\n");
    std::string const beside = tree.write("hx", "kelpra: cure\n");
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, tree.path());
    ASSERT_EQ(3u, ids.size()) << daemon.stderr_text();
    client_peer_t handler(socket_path);
    ASSERT_NO_FATAL_FAILURE(register_cure_handler(handler, tree.path() + "/h"));

    EXPECT_EQ("op=1", px_op_outcome(cure(client, ids[beside])));
    EXPECT_EQ(std::vector<std::string>{"hx"}, cures_seen());
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(beside));

    // Unanswered past the wait limit (1.5 s here).
    client.send(px_threat_op_message(++serial_, ids[silent], qm::THREAT_OP_CURE));
    S request;
    ASSERT_TRUE(handler.receive(request, 20000)) << daemon.stderr_text();
    EXPECT_EQ(silent, request.path());
    EXPECT_EQ("op=1 error=125", px_op_outcome(expect(client, S::THREATS_OP_RESPONSE)));

    client.send(px_threat_op_message(++serial_, ids[gone], qm::THREAT_OP_CURE));
    ASSERT_TRUE(handler.receive(request, 20000)) << daemon.stderr_text();
    EXPECT_EQ(gone, request.path());
    handler.close();
    EXPECT_EQ("op=1 error=125", px_op_outcome(expect(client, S::THREATS_OP_RESPONSE)));
    EXPECT_TRUE(daemon.has_line("Warning: Cure: Link disconnected")) << daemon.stderr_text();
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(silent));
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(gone));
}
