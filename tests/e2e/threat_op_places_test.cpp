// The bounds of a user's threat operations follow each operation, not its
// link or serial; and the healer's lanes and turns follow the file and the
// wait limit: reconnecting, reusing a serial, hanging the engine for a few
// uids or having root cure a user's file gets no user past them and holds
// up no one else.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/read_file.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"
#include "core/px_op_places.h"
#include "kelpra/kelpra_cure.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

unsigned const places_wait_limit_ms = 6000;

class ThreatOpPlaces : public threats_fixture_t
{
protected:
    ThreatOpPlaces() : threats_fixture_t(options()) {}
    static pellax_options_t options()
    {
        pellax_options_t o;
        o.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(places_wait_limit_ms);
        return o;
    }

    // The engine answers a cure of a file named "<hold>*" `ms` later, and
    // every other one at once.
    void start_engine(std::string const& hold, unsigned ms)
    {
        kelpra_options_t o;
        o.rules = "delay */.pellax-cure.*/" + hold + "* " + std::to_string(ms) + "\n";
        engine = std::make_unique<kelpra_process_t>(o);
    }

    // A directory of `uid` under the tree, with curable files of `uid`
    // named `names`; the directory's path.
    std::string user_dir(std::string const& name, std::uint32_t uid, std::vector<std::string> const& names)
    {
        std::string const dir = tree.path() + "/" + name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), uid, uid));
        for (auto const& n : names) {
            std::string const path = dir + "/" + n;
            std::ofstream(path) << "kelpra: cure\n";
            EXPECT_EQ(0, ::chown(path.c_str(), uid, uid));
        }
        return dir;
    }

    // The cure requests the engine got for files other than those named
    // `except`.
    std::vector<std::string> cures_asked(std::string const& except = std::string()) const
    {
        std::vector<std::string> out;
        for (auto const& path : engine->cure_paths())
            if (except.empty() || path.find("/" + except) == std::string::npos)
                out.push_back(path);
        return out;
    }

    // Asks a sync of threat 0, refused at once, and waits for its answer:
    // every operation asked before has been admitted or refused by then. The
    // refusals (EC_LIMIT_REACHED) that came before it.
    unsigned barrier(client_peer_t& client)
    {
        client.send(px_threat_sync_message(++serial_, 0));
        unsigned limited = 0;
        S answer;
        while (client.receive(answer, 10000)) {
            if (answer.tag() == S::THREATS_OP_RESPONSE && answer.error().code() == qm::EC_LIMIT_REACHED)
                ++limited;
            if (answer.tag() == S::THREAT_SYNC_RESPONSE) {
                EXPECT_EQ(qm::EC_INVALID_ARGUMENT, answer.error().code());
                return limited;
            }
        }
        ADD_FAILURE() << "no THREAT_SYNC_RESPONSE\n" << daemon.stderr_text();
        return limited;
    }

    // Root, on a link of its own, scans `roots` and cures the threat found
    // there ("fresh.com"): answered done well within the wait limit.
    void expect_roots_own_cure_served(std::string const& roots)
    {
        client_peer_t other(socket_path);
        scan_inbox_t box;
        auto const own = scan(other, box, roots);
        ASSERT_EQ(1u, own.size()) << daemon.stderr_text();
        auto const asked = std::chrono::steady_clock::now();
        other.send(px_threat_op_message(++serial_, own.begin()->second, qm::THREAT_OP_CURE));
        ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
        S const answer = expect(other, S::THREATS_OP_RESPONSE, 20000);
        EXPECT_EQ("op=1", px_op_outcome(answer)) << daemon.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(places_wait_limit_ms));
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(roots + "/fresh.com"));
    }
};

} // namespace

// 30 links of a user each ask four cures of stored threats and close, while
// the engine holds the first cure: the dropped cures reach no engine, and a
// later link's cure is served as soon as the first one has ended.
TEST_F(ThreatOpPlaces, CuresOfLinksThatCloseAreDroppedAndGiveTheirPlacesBack)
{
    std::uint32_t const user = 1000;
    unsigned const links = 30;
    std::vector<std::string> names = {"first.com", "last.com"};
    for (unsigned i = 0; i < 4 * links; ++i)
        names.push_back("f" + std::to_string(i) + ".com");
    start_engine("first", 15000);
    std::string const dir = user_dir("many", user, names);

    // Root records the user's threats; the user cures them.
    client_peer_t root(socket_path);
    scan_inbox_t box;
    auto const temporary = scan(root, box, dir);
    ASSERT_EQ(names.size(), temporary.size()) << daemon.stderr_text();
    for (auto const& t : temporary)
        root.send(px_threat_op_message(++serial_, t.second, qm::THREAT_OP_REPORT));
    for (std::size_t i = 0; i < temporary.size(); ++i)
        ASSERT_EQ("op=6", px_op_outcome(expect(root, S::THREATS_OP_RESPONSE)));
    // Answered once written.
    ASSERT_EQ(static_cast<int>(names.size()), count("SELECT COUNT(*) FROM threat;"));
    std::map<std::string, std::int64_t> stored;
    std::istringstream rows(sql("SELECT threat_id, CAST(path AS TEXT) FROM threat;"));
    for (std::string row; std::getline(rows, row);) {
        auto const bar = row.find('|');
        if (bar != std::string::npos)
            stored[row.substr(bar + 1)] = std::stoll(row.substr(0, bar));
    }
    ASSERT_EQ(names.size(), stored.size()) << sql("SELECT threat_id, CAST(path AS TEXT) FROM threat;");

    std::string const user_socket = client_socket(user);
    unsigned refused = 0;
    for (unsigned l = 0; l < links; ++l) {
        client_peer_t link(user_socket);
        std::vector<std::string> four;
        for (unsigned i = 0; i < 4; ++i)
            four.push_back(l == 0 && i == 0 ? "first.com" : "f" + std::to_string(4 * l + i) + ".com");
        for (auto const& n : four)
            link.send(px_threat_op_message(++serial_, stored.at(dir + "/" + n), qm::THREAT_OP_CURE));
        refused += barrier(link);
        if (l == 0) {
            // The first cure is at the engine, the other three wait in the
            // user's lane before the link closes: each has passed its last
            // step before the lane (an operation at work in a step goes on
            // to its end, and keeps its place till then).
            ASSERT_EQ(0u, refused);
            ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
            ASSERT_TRUE(px_eventually([&] { return cures_asked().size() == 1; })) << engine->log();
            for (auto const& n : four)
                ASSERT_TRUE(daemon.wait_line("Debug: Elimination: Success: \"" + dir + "/" + n + "\"", 30000))
                    << daemon.stderr_text();
        }
    }
    // Each later link found at least the first cure's place taken.
    EXPECT_GE(refused, links - 1);
    EXPECT_LT(refused, 4 * (links - 1)) << "the places of the links that closed came back";

    // The first cure ends on the engine's answer; the other cures never got
    // there, and left nothing in the lane: a new link's cure is served next.
    ASSERT_TRUE(daemon.wait_line("Notice: Cured: \"" + dir + "/first.com\"", 30000)) << daemon.stderr_text();
    client_peer_t last(user_socket);
    last.send(px_threat_op_message(++serial_, stored.at(dir + "/last.com"), qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    S const cured = expect(last, S::THREATS_OP_RESPONSE, 20000);
    EXPECT_EQ("op=1", px_op_outcome(cured)) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(dir + "/last.com"));
    // The first and the last; a link slow enough to see the first end could
    // have had one more at the engine before it closed.
    auto const asked = cures_asked();
    EXPECT_GE(asked.size(), 2u) << engine->log();
    EXPECT_LE(asked.size(), 4u) << engine->log();
    unsigned untouched = 0;
    for (unsigned i = 0; i < 4 * links; ++i)
        if (read_file_or_empty(dir + "/f" + std::to_string(i) + ".com") == "kelpra: cure\n")
            ++untouched;
    EXPECT_EQ(4 * links - (asked.size() - 2), untouched);
}

// With four cures of a user in flight, a REPORT that reuses the serial of
// one of them is answered and frees no cure's place: a fifth cure is still
// refused.
TEST_F(ThreatOpPlaces, AReusedSerialFreesNoCuresPlace)
{
    std::uint32_t const user = 1000;
    start_engine("hold", 600000);
    std::string const dir = user_dir("reuse", user, {"hold.com", "c1.com", "c2.com", "c3.com", "c4.com", "r.com"});
    client_peer_t link(client_socket(user));
    scan_inbox_t box;
    auto const ids = scan(link, box, dir);
    ASSERT_EQ(6u, ids.size()) << daemon.stderr_text();

    std::uint32_t const first = serial_ + 1;
    for (char const* n : {"hold.com", "c1.com", "c2.com", "c3.com"})
        link.send(px_threat_op_message(++serial_, ids.at(dir + "/" + n), qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    ASSERT_TRUE(px_eventually([&] { return cures_asked().size() == 1; })) << engine->log();

    // The answer to the REPORT carries the serial of the second cure.
    S const reported = ask(link, px_threat_op_message(first + 1, ids.at(dir + "/r.com"), qm::THREAT_OP_REPORT),
                           S::THREATS_OP_RESPONSE);
    EXPECT_EQ(first + 1, reported.serial());
    EXPECT_EQ("op=6", px_op_outcome(reported)) << daemon.stderr_text();
    S const fifth = ask(link, px_threat_op_message(++serial_, ids.at(dir + "/c4.com"), qm::THREAT_OP_CURE),
                        S::THREATS_OP_RESPONSE);
    EXPECT_EQ(serial_, fifth.serial());
    EXPECT_EQ("error=" + std::to_string(qm::EC_LIMIT_REACHED), px_op_outcome(fifth));
    EXPECT_EQ(1u, cures_asked().size()) << engine->log();
}

// Three users' cures that the engine never answers hold the user turns of
// the healer; a fourth user's cure that cannot have a turn meanwhile is
// answered within the wait limit that the engine is busy, its file as it
// was. Past the wait limit the three hold the turns no longer, and the
// fourth user's cure, asked again on the record the refusal names, is
// served.
TEST_F(ThreatOpPlaces, HungCuresOfThreeUidsHoldAFourthUidsCureNoLongerThanTheWaitLimit)
{
    start_engine("hang", 600000);
    std::vector<std::unique_ptr<client_peer_t>> hung;
    std::vector<scan_inbox_t> boxes(3);
    for (std::uint32_t i = 0; i < 3; ++i) {
        std::uint32_t const uid = 1001 + i;
        std::string const dir = user_dir("hung" + std::to_string(uid), uid, {"hang.com"});
        hung.push_back(std::make_unique<client_peer_t>(client_socket(uid)));
        auto const ids = scan(*hung.back(), boxes[i], dir);
        ASSERT_EQ(1u, ids.size()) << daemon.stderr_text();
        hung.back()->send(px_threat_op_message(++serial_, ids.begin()->second, qm::THREAT_OP_CURE));
        ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
        ASSERT_TRUE(px_eventually([&] { return cures_asked().size() == i + 1; })) << engine->log();
    }

    std::uint32_t const fourth = 1004;
    std::string const dir = user_dir("fourth", fourth, {"ok.com"});
    client_peer_t link(client_socket(fourth));
    scan_inbox_t box;
    auto const ids = scan(link, box, dir);
    ASSERT_EQ(1u, ids.size()) << daemon.stderr_text();
    auto const turns_freed = [&] {
        std::size_t n = 0;
        for (auto const& line : daemon.stderr_lines())
            n += line.rfind("Debug: Cure: the job of uid 100", 0) == 0;
        return n;
    };
    S answer;
    auto const cure = [&](std::int64_t id) {
        link.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        return serve_lookups_until([&] { return link.receive(answer, 10) && answer.tag() == S::THREATS_OP_RESPONSE; });
    };
    auto const asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(cure(ids.begin()->second)) << daemon.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(places_wait_limit_ms));
    if (px_op_outcome(answer) == "op=1 error=" + std::to_string(qm::EC_LIMIT_REACHED)) {
        // Busy: nothing was tried; asked again once the turns are free.
        EXPECT_NE(std::string::npos, answer.error().what().find("busy")) << answer.error().what();
        EXPECT_EQ("kelpra: cure\n", read_file_or_empty(dir + "/ok.com")) << "the file as it was";
        EXPECT_EQ(cures_asked().size(), cures_asked("ok.com").size()) << "not at the engine";
        // The refusal names its record: the stored threat, or its event.
        std::int64_t stored = answer.threat_id();
        if (stored <= 0 && answer.history_id() > 0)
            stored = count("SELECT threat_id FROM history WHERE history_id=" + std::to_string(answer.history_id())
                           + ";");
        ASSERT_GT(stored, 0) << "the refusal names the stored threat";
        ASSERT_TRUE(px_eventually([&] { return turns_freed() >= 3; })) << daemon.stderr_text();
        ASSERT_TRUE(cure(stored)) << daemon.stderr_text();
    }
    EXPECT_EQ("op=1", px_op_outcome(answer)) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(dir + "/ok.com"));
    EXPECT_GE(turns_freed(), 1u) << daemon.stderr_text();
    EXPECT_EQ(3u, cures_asked("ok.com").size()) << "each hung cure was asked once";
}

// Root's cure of a user's stored threat whose file hangs the engine runs in
// the lane of root's cures of that user's files: root's cure of its own file
// goes through at once.
TEST_F(ThreatOpPlaces, RootsCureOfAUsersHangingFileHoldsNoneOfRootsOwnCures)
{
    std::uint32_t const user = 1000;
    start_engine("hang", 600000);
    std::string const users = user_dir("users", user, {"hang.com"});
    std::string const roots = user_dir("roots", 0, {"fresh.com"});

    client_peer_t root(socket_path);
    scan_inbox_t box;
    auto const ids = scan(root, box, users);
    ASSERT_EQ(1u, ids.size()) << daemon.stderr_text();
    EXPECT_EQ("op=6", op_outcome(root, ++serial_, ids.begin()->second, qm::THREAT_OP_REPORT));
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM threat;") == 1; }));
    std::int64_t const stored = count("SELECT threat_id FROM threat;");
    root.send(px_threat_op_message(++serial_, stored, qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    ASSERT_TRUE(px_eventually([&] { return cures_asked().size() == 1; })) << engine->log();

    ASSERT_NO_FATAL_FAILURE(expect_roots_own_cure_served(roots));

    // Root's cure holds none of the user's four: four cures of the user's
    // own, which wait in the user's own lane, are all let in.
    std::string const own = user_dir("users-own", user, {"hang1.com", "hang2.com", "hang3.com", "hang4.com"});
    client_peer_t user_link(client_socket(user));
    scan_inbox_t user_box;
    auto const own_ids = scan(user_link, user_box, own);
    ASSERT_EQ(4u, own_ids.size()) << daemon.stderr_text();
    for (auto const& id : own_ids)
        user_link.send(px_threat_op_message(++serial_, id.second, qm::THREAT_OP_CURE));
    EXPECT_EQ(0u, barrier(user_link)) << daemon.stderr_text();
}

// Root's cure of a user's quarantine entry that hangs the engine waits in
// the lane of root's cures of that user's files too: root's cure of its own
// file goes through at once.
TEST_F(ThreatOpPlaces, RootsCureOfAUsersHangingEntryHoldsNoneOfRootsOwnCures)
{
    std::uint32_t const user = 1000;
    start_engine("*.d2", 600000);
    std::string const roots = user_dir("roots", 0, {"fresh.com"});
    // An entry of the user's file "<tree>/gone" in the tree's qdir.
    std::string const q = tree.path() + "/" + px_qdir_name;
    ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    std::string const id = "0123abcd-0000-4000-8000-0000000000b1";
    ASSERT_NO_FATAL_FAILURE(plant_user_entry(q, id, "gone", user));

    client_peer_t root(socket_path);
    root.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
    M discover = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
    discover.add_qpath(tree.path());
    root.send(discover);
    expect(root, S::DISCOVERY_QUARANTINE_RESPONSE, 20000);
    std::string const row = px_sqlite_shell(lib.path() + "/" + px_config_t::quarantine_db_name + ".db",
                                            "SELECT file_id FROM file WHERE CAST(uuid AS TEXT) = '" + id + "';");
    ASSERT_FALSE(row.empty()) << daemon.stderr_text();
    root.send(px_quarantine_op_message(++serial_, qm::QENTRY_ACTION_CURE, std::stoll(row)));
    ASSERT_TRUE(answer_kp(engine->socket_path())) << daemon.stderr_text();
    ASSERT_TRUE(px_eventually([&] { return cures_asked().size() == 1; })) << engine->log();

    ASSERT_NO_FATAL_FAILURE(expect_roots_own_cure_served(roots));
}
