// The stand-in client's operations on what a scan finds, against the real
// daemon with its threats database: a user's cures paced to the bound the
// daemon sets for the user, a cure refused for a bound that lasts given up
// after the wait limit, and the subscriber's line for every history row
// that a run of operations leaves.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/px_op_places.h"
#include "e2e/pellax_client_db_fixture.h"
#include "framework/nb_error.h"
#include "framework/nb_log_quote.h"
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

// The user keeps every descriptor number it may for cures whose engine link
// was lost (on a mount whose top the user owns, the engine is handed the
// daemon's descriptor), and the engine that may still use them runs on:
// every further cure of the user's by descriptor is refused with 36 and the
// daemon's reason, for minutes. The client asks again after pauses that
// grow, not every 200 ms, and gives the cure up once it has been refused for
// the wait limit, with that reason on its line, as an error of the run. When
// the bound passes meanwhile (that engine ends), the cure asked for again is
// done.
TEST_F(PellaxClientDb, ACureRefusedForALastingBoundIsAskedForAgainUntilTheWaitLimit)
{
    std::uint32_t const user = 1000;
    std::string const user_socket = client_socket(user);
    ASSERT_FALSE(user_socket.empty());
    tmpfs_mount_t mount("size=8m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(mount.valid()) << mount.reason();
    auto const plant = [&](std::string const& name, char const* mark) {
        std::string const dir = mount.path() + "/" + name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), user, user));
        std::string const file = dir + "/x.com";
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs(mark, f);
        std::fclose(f);
        EXPECT_EQ(0, ::chown(file.c_str(), user, user));
        return file;
    };
    std::vector<std::string> dropping;
    for (int i = 0; i < 4; ++i)
        dropping.push_back(plant("drops" + std::to_string(i), "kelpra: cure drops always\n"));
    std::string const later = plant("later", "kelpra: cure\n");
    auto const answer_lookup = [&] {
        Out lookup;
        if (daemon.monitor().receive(lookup, 10) && lookup.tag() == Out::GET_KP_REQUEST) {
            In answer = px_morvad_message(In::GET_KP_RESPONSE);
            answer.set_socket_path(engine->socket_path());
            daemon.monitor().send(answer);
        }
    };
    // The daemon's lines of refused cures of `later`.
    auto const refusals = [&] {
        unsigned n = 0;
        std::string const tail = ": " + nb_log_quoted(later);
        for (auto const& line : daemon.stderr_lines())
            n += line.rfind("Error: Cure failed: ", 0) == 0 && line.size() > tail.size()
                 && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
        return n;
    };

    // Cures of files on which the engine drops every link, until one is
    // refused for the numbers kept.
    client_peer_t link(user_socket);
    scan_inbox_t box;
    auto ids = threats_fixture_t::scan(link, box, mount.path());
    ASSERT_EQ(dropping.size() + 1, ids.size()) << daemon.stderr_text();
    px::ServerMessage refused;
    for (auto const& file : dropping) {
        link.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
        px::ServerMessage m;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(link.receive(m, 10) && m.tag() == px::ServerMessage::THREATS_OP_RESPONSE)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << file << "\n" << daemon.stderr_text();
            answer_lookup();
        }
        if (m.error().code() == qm::EC_LIMIT_REACHED) {
            refused = m;
            break;
        }
    }
    ASSERT_EQ(qm::EC_LIMIT_REACHED, refused.error().code()) << daemon.stderr_text();
    std::string const reason = refused.error().what();
    ASSERT_NE(nb_enum_text<qm::ErrorCode>(qm::EC_LIMIT_REACHED), reason) << "a reason of its own";

    auto const started = std::chrono::steady_clock::now();
    auto const r = run_serving_engine(user_socket, {"--timeout", "30", "scan", "--act", "cure", later},
                                      {"PELLAX_WAIT_LIMIT_MS=3000"});
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, later + ": Cure failed: " + reason + " (refused for 3 s, given up)")) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("scanned: 1 file, 1 threat, 1 error, ")) << r.err;
    EXPECT_LE(std::chrono::milliseconds(3000), took);
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(later));
    // Asked for at 0, 0.25, 0.75, 1.75 and 3 s (later on a busy machine,
    // never more often).
    EXPECT_TRUE(px_eventually([&] { return refusals() >= 3; })) << daemon.stderr_text();
    unsigned const given_up = refusals();
    EXPECT_GE(5u, given_up) << daemon.stderr_text();

    // Again, with the wait limit of a minute: once refused, the engine that
    // may use the kept numbers ends, another takes its place, and the cure
    // asked for again is done.
    std::atomic<bool> done{false};
    child_result_t again;
    std::thread tool([&] {
        again = run_program(client, {"pellax-client", "--socket", user_socket, "--timeout", "60", "scan", "--act",
                                     "cure", later},
                            {"PELLAX_WAIT_LIMIT_MS=60000"});
        done = true;
    });
    bool replaced = false;
    while (!done) {
        answer_lookup();
        if (!replaced && refusals() > given_up) {
            engine.reset();
            engine = std::make_unique<kelpra_process_t>();
            replaced = true;
        }
    }
    tool.join();
    EXPECT_TRUE(replaced) << daemon.stderr_text();
    EXPECT_EQ(1, again.status) << again.out << again.err;
    EXPECT_TRUE(has_line(again.out, later + ": cured")) << again.out << again.err;
    EXPECT_NE(std::string::npos, again.err.find("scanned: 1 file, 1 threat, 0 errors, ")) << again.err;
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(later));
}

// A cure refused for a lasting bound leaves a record, which the refusal
// names: the client asks again on that record, its own, and on no other.
// Here another uid (root) leaves a record of the same path, under the pid of
// the client (a pid is what a client says it is), newer than the client's
// own, while the client waits to ask again; the client never asks on it.
TEST_F(PellaxClientDb, ACureAskedForAgainIsAskedOnItsOwnRecordNotAnotherUidsOfTheSamePathAndPid)
{
    std::uint32_t const user = 1000;
    std::string const user_socket = client_socket(user);
    ASSERT_FALSE(user_socket.empty());
    tmpfs_mount_t mount("size=8m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(mount.valid()) << mount.reason();
    auto const plant = [](std::string const& dir, std::string const& name, char const* mark, std::uint32_t uid) {
        std::string const file = dir + "/" + name;
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs(mark, f);
        std::fclose(f);
        EXPECT_EQ(0, ::chown(file.c_str(), uid, uid));
        return file;
    };
    auto const answer_lookup = [&] {
        Out lookup;
        if (daemon.monitor().receive(lookup, 10) && lookup.tag() == Out::GET_KP_REQUEST) {
            In answer = px_morvad_message(In::GET_KP_RESPONSE);
            answer.set_socket_path(engine->socket_path());
            daemon.monitor().send(answer);
        }
    };
    // The answer to an operation asked for on `link`, the engine lookups
    // answered meanwhile; an empty message after a minute.
    auto const answer_of = [&](client_peer_t& link, px::ClientMessage const& request) {
        link.send(request);
        px::ServerMessage m;
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(link.receive(m, 10) && m.tag() == px::ServerMessage::THREATS_OP_RESPONSE)) {
            if (std::chrono::steady_clock::now() > until)
                return px::ServerMessage();
            answer_lookup();
        }
        return m;
    };
    // Cures of files on which the engine drops every link, on `link`,
    // until one is refused for the numbers kept: the uid's bound is full.
    auto const fill = [&](client_peer_t& link, std::string const& dir) {
        scan_inbox_t box;
        auto ids = threats_fixture_t::scan(link, box, dir);
        for (auto const& found : ids)
            if (answer_of(link, px_threat_op_message(++serial_, found.second, qm::THREAT_OP_CURE)).error().code()
                == qm::EC_LIMIT_REACHED)
                return true;
        return false;
    };
    std::string const drops_dir = mount.path() + "/drops";
    std::string const later_dir = mount.path() + "/later";
    std::string const root_dir = fs.path() + "/root-drops";
    for (auto const& dir : {drops_dir, later_dir})
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::chown(drops_dir.c_str(), user, user));
    ASSERT_EQ(0, ::chmod(later_dir.c_str(), 0777));
    ASSERT_EQ(0, ::mkdir(root_dir.c_str(), 0755));
    for (int i = 0; i < 6; ++i)
        plant(drops_dir, "d" + std::to_string(i) + ".com", "kelpra: cure drops always\n", user);
    for (int i = 0; i < 12; ++i)
        plant(root_dir, "r" + std::to_string(i) + ".com", "kelpra: cure drops always\n", 0);
    std::string const later = plant(later_dir, "x.com", "kelpra: cure\n", user);

    client_peer_t users(user_socket);
    ASSERT_TRUE(fill(users, drops_dir)) << daemon.stderr_text();
    client_peer_t roots(socket_path);
    ASSERT_TRUE(fill(roots, root_dir)) << daemon.stderr_text();

    // The user's client is refused and stopped while it waits to ask again.
    std::string const tail = ": " + nb_log_quoted(later);
    auto const refused = [&] {
        for (auto const& line : daemon.stderr_lines())
            if (line.rfind("Error: Cure failed: ", 0) == 0 && line.size() > tail.size()
                && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        return false;
    };
    program_run_t tool(client, {"pellax-client", "--socket", user_socket, "--timeout", "60", "scan", "--act", "cure",
                                later},
                       {"PELLAX_WAIT_LIMIT_MS=3000"});
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!refused()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << daemon.stderr_text();
        answer_lookup();
    }
    ASSERT_EQ(0, ::kill(tool.pid(), SIGSTOP));
    std::string const pid = std::to_string(tool.pid());
    ASSERT_TRUE(px_eventually([&] { return count("SELECT COUNT(*) FROM history WHERE origin_pid=" + pid + ";") == 2; }))
        << sql("SELECT * FROM history;");

    // Root's record of another file at the same path, under that pid, newer.
    ASSERT_EQ(0, ::unlink(later.c_str()));
    plant(later_dir, "x.com", "kelpra: cure\n", 0);
    client_peer_t claiming(socket_path);
    scan_inbox_t box;
    auto ids = threats_fixture_t::scan(claiming, box, later_dir);
    ASSERT_EQ(1u, ids.count(later)) << daemon.stderr_text();
    px::ClientMessage claimed = px_threat_op_message(++serial_, ids[later], qm::THREAT_OP_CURE);
    claimed.set_pid(static_cast<std::uint32_t>(tool.pid()));
    px::ServerMessage const root_refused = answer_of(claiming, claimed);
    ASSERT_EQ(qm::EC_LIMIT_REACHED, root_refused.error().code()) << root_refused.ShortDebugString();
    std::string const own_threat = std::to_string(count(
        "SELECT threat_id FROM history WHERE origin_pid=" + pid + " AND error_code=36 ORDER BY history_id LIMIT 1;"));
    std::string const roots_threat = std::to_string(count("SELECT threat_id FROM history WHERE origin_pid=" + pid
                                                          + " AND error_code=36 ORDER BY history_id DESC LIMIT 1;"));
    ASSERT_NE(own_threat, roots_threat) << sql("SELECT * FROM history;");
    int const roots_rows = count("SELECT COUNT(*) FROM history WHERE threat_id=" + roots_threat + ";");

    ASSERT_EQ(0, ::kill(tool.pid(), SIGCONT));
    std::atomic<bool> done{false};
    child_result_t r;
    std::thread waiting([&] {
        r = tool.wait();
        done = true;
    });
    while (!done)
        answer_lookup();
    waiting.join();
    EXPECT_EQ(1, r.status) << r.out << r.err;
    // Asked for again on its own record only; root's keeps its two rows.
    std::string const on_roots = "threat_id=" + roots_threat + " op=Cure origin=APP_GENERIC pid=" + pid;
    for (auto const& line : daemon.stderr_lines())
        EXPECT_EQ(std::string::npos, line.find(on_roots)) << line;
    EXPECT_EQ(roots_rows, count("SELECT COUNT(*) FROM history WHERE threat_id=" + roots_threat + ";"))
        << sql("SELECT * FROM history;");
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(later));
}

}  // namespace
