// The stand-in client (tools/pellax-client) against the real daemon with its
// threats and quarantine databases: what the subscriptions print from the
// databases they are handed, the quarantine commands that end by
// themselves, and an error alarm that ends a subscription.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/lorvik_process.h"
#include "common/monitor_peer.h"
#include "common/private_mounts.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_op_places.h"
#include "kelpra/kelpra_cure.h"
#include "morvad_pellax_ipc.pb.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

namespace {

std::string const client = PX_BINARY_DIR "/tools/pellax-client";

bool has_line(std::string const& text, std::string const& line)
{
    auto const lines = px_split_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The line of `text` that starts with `start`, or "".
std::string line_starting(std::string const& text, std::string const& start)
{
    for (auto const& line : px_split_lines(text))
        if (line.rfind(start, 0) == 0)
            return line;
    return {};
}

// The client run with its standard output a pipe, read line by line while
// it runs; ended with SIGINT when the object goes.
class piped_client_t
{
public:
    explicit piped_client_t(std::vector<std::string> const& argv)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        // Made before the fork: the child allocates nothing.
        std::vector<char*> raw;
        for (auto const& a : argv)
            raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execv(client.c_str(), raw.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~piped_client_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // The next line, or "" when none came within 20 s.
    std::string line()
    {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            char chunk[512];
            ssize_t const n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t const end = buffer_.find('\n');
        if (end == std::string::npos)
            return {};
        std::string const first = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return first;
    }
    bool running()
    {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0)
            pid_ = -1;
        return pid_ > 0;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Quarantines go to the quarantine directory at the mount point of a tmpfs
// of the test's own, in a mount namespace of its own.
class PellaxClientDb : public threats_fixture_t
{
protected:
    static void SetUpTestSuite() { px_private_mounts(); }

    void SetUp() override
    {
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        if (!fs.valid())
            GTEST_SKIP() << fs.reason();
        threats_fixture_t::SetUp();
        ::chmod(fs.path().c_str(), 0755);
        bad = fs.path() + "/sample.com";
        write_bad();
    }

    void write_bad() const
    {
        std::FILE* f = std::fopen(bad.c_str(), "w");
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
    }

    std::vector<std::string> args(std::vector<std::string> const& command) const
    {
        std::vector<std::string> all = {"pellax-client", "--socket", socket_path};
        all.insert(all.end(), command.begin(), command.end());
        return all;
    }

    // Runs a scan to its end, answering its engine lookups: the task's and
    // those of `cures`.
    child_result_t scan(std::vector<std::string> const& command, int cures = 0)
    {
        child_result_t result;
        std::thread tool([&] { result = run_program(client, args(command), {}); });
        for (int i = 0; i <= cures; ++i)
            EXPECT_TRUE(answer_kp(engine->socket_path()));
        tool.join();
        return result;
    }

    // Runs the client to its end on `socket`, answering every engine lookup
    // meanwhile, however many the task and the cures make.
    child_result_t run_serving_engine(std::string const& socket, std::vector<std::string> const& command)
    {
        std::vector<std::string> argv = {"pellax-client", "--socket", socket};
        argv.insert(argv.end(), command.begin(), command.end());
        std::atomic<bool> done{false};
        child_result_t result;
        std::thread tool([&] {
            result = run_program(client, argv, {});
            done = true;
        });
        while (!done) {
            Out message;
            if (!daemon.monitor().receive(message, 100) || message.tag() != Out::GET_KP_REQUEST)
                continue;
            In answer = px_morvad_message(In::GET_KP_RESPONSE);
            answer.set_socket_path(engine->socket_path());
            daemon.monitor().send(answer);
        }
        tool.join();
        return result;
    }

    // A directory of `uid`'s below the mount with `n` curable files of its
    // own ("c1.com"...), and their paths.
    std::vector<std::string> curable_dir(std::string const& name, unsigned n, std::uint32_t uid) const
    {
        std::string const dir = fs.path() + "/" + name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), uid, uid));
        std::vector<std::string> files;
        for (unsigned i = 1; i <= n; ++i) {
            files.push_back(dir + "/c" + std::to_string(i) + ".com");
            std::FILE* f = std::fopen(files.back().c_str(), "w");
            std::fputs("kelpra: cure\n", f);
            std::fclose(f);
            EXPECT_EQ(0, ::chown(files.back().c_str(), uid, uid));
        }
        return files;
    }

    tmpfs_mount_t fs;
    std::string bad;
};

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

// quarantine --list prints the list once and ends; a restore says where the
// file went.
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

    auto const restored = run_program(client, args({"--timeout", "60", "quarantine", "restore", file_id}), {});
    EXPECT_EQ(0, restored.status) << restored.out << restored.err;
    EXPECT_EQ("entry " + file_id + ": restored to " + bad + "\n", restored.out);
    EXPECT_EQ(kelpra_process_t::test_string(), read_file_or_empty(bad));

    auto const again = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, again.status) << again.out << again.err;
    EXPECT_EQ("", line_starting(again.out, "entry ")) << again.out;

    // discover takes relative roots, from the current directory.
    auto const found = run_program(client, args({"discover", "."}), {}, fs.path());
    EXPECT_EQ(0, found.status) << found.out << found.err;
    EXPECT_EQ("quarantine directory: " + fs.path() + "/.pellax-quarantine\n", found.out);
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

// Entry operations print what they did, or the error; an empty quarantine
// is said as such.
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
    for (auto const& line : px_split_lines(listed.out)) {
        if (line.rfind("entry ", 0) != 0)
            continue;
        std::string const id = line.substr(6, line.find(':') - 6);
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
         "Error: Quarantine: the cure of file id " + bad_id + " failed: Object cannot be cured"},
        {"delete", bad_id, 0, 0, "entry " + bad_id + ": deleted\n", "Notice: Quarantine: deleted: "},
        {"cure", curable_id, 1, 0, "entry " + curable_id + ": cured\n", "Notice: Quarantine: cured: "},
        {"cure", deleted_id, 1, 0, "entry " + deleted_id + ": cured by deletion (the entry is gone)\n",
         "Notice: Quarantine: cured by deletion: "},
        {"delete", deleted_id, 0, 2, "entry " + deleted_id + ": Record not found\n", ""},
        {"delete", bad_id, 0, 2, "entry " + bad_id + ": Record not found\n", ""},
        {"delete", curable_id, 0, 0, "entry " + curable_id + ": deleted\n", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.id);
        auto const r = entry(c.op, c.id, c.lookups);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_EQ(c.out, r.out) << r.err << daemon.stderr_text();
        if (!c.log.empty()) {
            EXPECT_TRUE(daemon.has_line_starting(c.log)) << daemon.stderr_text();
        }
    }

    auto const empty = run_program(client, args({"--timeout", "60", "quarantine", "--list"}), {});
    EXPECT_EQ(0, empty.status) << empty.out << empty.err;
    auto const lines = px_split_lines(empty.out);
    ASSERT_EQ(2u, lines.size()) << empty.out;
    EXPECT_EQ(0u, lines[0].rfind("subscribed: ", 0)) << empty.out;
    EXPECT_EQ("no entries in the quarantine", lines[1]);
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
