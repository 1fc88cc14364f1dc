// The stand-in client's operations on what a scan finds, against the real
// daemon with its threats database: a user's cures paced to the bound the
// daemon sets for the user, and the subscriber's line for every history row
// that a run of operations leaves.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/px_op_places.h"
#include "e2e/pellax_client_db_fixture.h"
#include "framework/nb_error.h"
#include "kelpra/kelpra_cure.h"

using namespace pellax_client_db_test;

namespace {

// Operations that end close together may be announced by their last
// history id alone: the subscriber prints every row from the last it
// printed up to the one announced, in order, failed cures included.
TEST_F(PellaxClientDb, ThreatsPrintsEveryHistoryRowOfARunOfOperations)
{
    std::string const dir = fs.path() + "/run";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    unsigned const n = 8;
    for (unsigned i = 0; i < n; ++i) {
        std::FILE* f = std::fopen((dir + "/f" + std::to_string(i)).c_str(), "w");
        std::fputs(i % 2 ? "kelpra: cure fails\n" : "kelpra: cure\n", f);
        std::fclose(f);
    }
    program_run_t watcher(client, args({"threats"}), {});
    ASSERT_TRUE(daemon.wait_line("Debug: Client 0x1 <-- SUBSCRIBE_TO_THREATS")) << daemon.stderr_text();
    auto const r = run_serving_engine(socket_path, {"scan", "--act", "cure", dir});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    // A detection and a cure each.
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history;") == int(2 * n); }))
        << sql("SELECT * FROM history;");
    std::vector<std::string> rows = px_split_lines(sql("SELECT history_id FROM history ORDER BY history_id;"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(0, ::kill(watcher.pid(), SIGINT));
    auto const watched = watcher.wait();
    EXPECT_EQ(0, watched.status) << watched.out << watched.err;
    std::vector<std::string> printed;
    unsigned failed = 0;
    std::string const head = "notification: history id ";
    for (auto const& line : px_split_lines(watched.out)) {
        if (line.rfind(head, 0) != 0)
            continue;
        printed.push_back(line.substr(head.size(), line.find(':', head.size()) - head.size()));
        failed += line.find(": Kelpra-Cure-Test: cure failed: ") != std::string::npos;
    }
    EXPECT_EQ(rows, printed) << watched.out;
    EXPECT_EQ(n / 2, failed) << watched.out;
}

// An ignore of what a scan found leaves the threat alone and records
// nothing, whoever asks and whoever may write the file: root and a user,
// each on a file of the user's and on root's 0644 file in a sticky
// directory, get "left alone, not recorded" for both; the files stay as
// they are, the database holds no row of them and a subscriber is told of
// none (its first line is the report asked for afterwards).
TEST_F(PellaxClientDb, AnIgnoreOfAScansThreatLeavesItAloneAndRecordsNothing)
{
    std::uint32_t const user = 1000;
    std::string const user_socket = client_socket(user);
    ASSERT_FALSE(user_socket.empty());
    std::string const dir = fs.path() + "/shared";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(dir.c_str(), 01777));
    std::string const roots = dir + "/roots.com";
    std::string const users = dir + "/users.com";
    for (auto const& path : {roots, users}) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("kelpra: cure\n", f);
        std::fclose(f);
        ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    }
    ASSERT_EQ(0, ::chown(users.c_str(), user, user));
    piped_client_t subscriber(args({"threats"}));
    ASSERT_EQ(0u, subscriber.line().rfind("subscribed: ", 0));

    for (auto const& socket : {socket_path, user_socket}) {
        SCOPED_TRACE(socket);
        auto const r = run_serving_engine(socket, {"scan", "--act", "ignore", dir});
        EXPECT_EQ(1, r.status) << r.out << r.err;
        for (auto const& path : {roots, users})
            EXPECT_TRUE(has_line(r.out, path + ": left alone, not recorded")) << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("Ignore done")) << r.out;
        EXPECT_EQ("kelpra: cure\n", read_file_or_empty(roots));
        EXPECT_EQ("kelpra: cure\n", read_file_or_empty(users));
    }
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM history;")) << sql("SELECT * FROM history;");
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM threat;"));

    auto const reported = run_serving_engine(socket_path, {"scan", "--act", "report", bad});
    EXPECT_TRUE(has_line(reported.out, bad + ": Report done")) << reported.out << reported.err;
    std::string const first = subscriber.line();
    EXPECT_EQ(0u, first.rfind("notification: history id ", 0)) << first;
    EXPECT_NE(std::string::npos, first.find(": " + bad + ": ")) << first;
}

// A user may have only a few cures in progress at a time: the client asks
// for no more than that at once, so a user's cure of a directory with more
// threats cures every one of them. Another link of the user's that asks for
// more at once is refused for those beyond, each with its line in the log.
TEST_F(PellaxClientDb, AUsersCureOfADirectoryCuresEveryThreatInIt)
{
    std::uint32_t const user = 1000;
    std::string const user_socket = client_socket(user);
    ASSERT_FALSE(user_socket.empty());
    unsigned const n = 13;
    static_assert(n > px_op_places_t::max_cures_per_uid, "more threats than cures at a time");
    auto const files = curable_dir("mine", n, user);
    auto const r = run_serving_engine(user_socket, {"scan", "--act", "cure", fs.path() + "/mine"});
    EXPECT_EQ(1, r.status) << r.out << r.err << daemon.stderr_text();
    EXPECT_NE(std::string::npos, r.err.find("scanned: 13 files, 13 threats, 0 errors, ")) << r.err;
    for (auto const& file : files) {
        EXPECT_TRUE(has_line(r.out, file + ": cured")) << file << "\n" << r.out;
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file)) << file;
    }
    EXPECT_FALSE(daemon.has_line_starting("Error: Operation refused: ")) << daemon.stderr_text();

    // Another link asks for one cure more than the bound at once, while the
    // first ones wait for the engine's lookup: the last is refused, and said.
    auto const more = curable_dir("more", px_op_places_t::max_cures_per_uid + 1, user);
    client_peer_t link(user_socket);
    scan_inbox_t box;
    auto ids = threats_fixture_t::scan(link, box, fs.path() + "/more");
    ASSERT_EQ(more.size(), ids.size()) << daemon.stderr_text();
    for (std::size_t i = 0; i < more.size(); ++i)
        link.send(px_threat_op_message(++serial_, ids[more[i]], qm::THREAT_OP_CURE));
    px::ServerMessage const refused = expect(link, px::ServerMessage::THREATS_OP_RESPONSE);
    EXPECT_EQ(serial_, refused.serial()) << refused.ShortDebugString();
    EXPECT_EQ("error=36", px_op_outcome(refused)) << refused.ShortDebugString();
    EXPECT_TRUE(daemon.wait_line("Error: Operation refused: Resource limit reached: Cure of threat "
                                 + std::to_string(ids[more.back()]) + " for uid 1000, who has 4 cures in progress "
                                 "(at most 4)", 5000))
        << daemon.stderr_text();
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (unsigned answered = 0; answered < px_op_places_t::max_cures_per_uid;) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << answered << " answered\n" << daemon.stderr_text();
        px::ServerMessage m;
        Out lookup;
        if (link.receive(m, 100) && m.tag() == px::ServerMessage::THREATS_OP_RESPONSE) {
            EXPECT_EQ("op=1", px_op_outcome(m)) << m.ShortDebugString();
            ++answered;
        } else if (daemon.monitor().receive(lookup, 100) && lookup.tag() == Out::GET_KP_REQUEST) {
            In answer = px_morvad_message(In::GET_KP_RESPONSE);
            answer.set_socket_path(engine->socket_path());
            daemon.monitor().send(answer);
        }
    }
}

// The user's other client holds every cure the user may have in progress
// (a cure handler keeps them waiting): the client's cures are refused with
// 36 and asked for again, and once those places are free they are cured,
// with no error.
TEST_F(PellaxClientDb, CuresRefusedForTheUsersBoundAreAskedForAgain)
{
    std::uint32_t const user = 1000;
    std::string const user_socket = client_socket(user);
    ASSERT_FALSE(user_socket.empty());
    unsigned const bound = px_op_places_t::max_cures_per_uid;
    auto const held = curable_dir("held", bound, user);
    auto const files = curable_dir("mine", 3, user);
    client_peer_t handler(socket_path);
    px::ClientMessage reg;
    reg.set_tag(px::ClientMessage::REGISTER_HANDLERS_REQUEST);
    reg.mutable_handlers()->set_cure(true);
    reg.add_hpath(fs.path() + "/held");
    handler.send(reg);
    px::ServerMessage registered;
    ASSERT_TRUE(handler.receive(registered));
    ASSERT_FALSE(registered.has_error()) << registered.ShortDebugString();

    client_peer_t link(user_socket);
    scan_inbox_t box;
    auto ids = threats_fixture_t::scan(link, box, fs.path() + "/held");
    ASSERT_EQ(held.size(), ids.size()) << daemon.stderr_text();
    for (auto const& file : held)
        link.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
    px::ServerMessage first;
    ASSERT_TRUE(handler.receive(first, 20000)) << daemon.stderr_text();
    ASSERT_EQ(px::ServerMessage::HANDLE_CURE_REQUEST, first.tag()) << first.ShortDebugString();

    // The handler answers, one cure after the other, once the client has
    // been refused.
    std::thread answering([&] {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!daemon.has_line_starting("Error: Operation refused: Resource limit reached: Cure of threat ")) {
            if (std::chrono::steady_clock::now() > until)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        px::ServerMessage request = first;
        for (unsigned answered = 0; answered < bound; ++answered) {
            if (answered > 0 && !handler.receive(request, 20000))
                return;
            px::ClientMessage response;
            response.set_tag(px::ClientMessage::HANDLE_CURE_RESPONSE);
            response.set_serial(request.serial());
            response.mutable_scan_report()->set_object(request.path());
            response.mutable_scan_report()->set_cured(true);
            handler.send(response);
        }
    });
    auto const r = run_serving_engine(user_socket, {"scan", "--act", "cure", fs.path() + "/mine"});
    answering.join();
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("scanned: 3 files, 3 threats, 0 errors, ")) << r.err;
    for (auto const& file : files) {
        EXPECT_TRUE(has_line(r.out, file + ": cured")) << file << "\n" << r.out;
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file)) << file;
    }
}

}  // namespace
