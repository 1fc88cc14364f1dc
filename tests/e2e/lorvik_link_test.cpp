// The storage-monitor link end to end: the real daemon with its threats and
// quarantine databases, the stand-in monitor (tools/lorvik) on the "lorvik"
// socket, and clients whose operations on the monitor's threats are
// forwarded to it. The daemon's wait for the monitor is shortened
// (PELLAX_WAIT_LIMIT_MS).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/lorvik_process.h"
#include "common/monitor_peer.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"
#include "scan/px_quarantine_path.h"
#include "framework/nb_error.h"
#include "scan_report.pb.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;
using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

// How long the daemon waits for the monitor here.
int const wait_limit_ms = 1500;

// The limit goes into the environment the daemon is started with, so a fixture has to hand it to
// its base class at construction; a running test cannot change it.
pellax_options_t wait_for(int limit_ms)
{
    pellax_options_t options;
    options.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(limit_ms);
    return options;
}

// Two lowercase digits a byte, high half first: the bytes 0x0a 0xff give "0aff". plant_threat()
// puts the result between X' and ' to write binary data as an SQL blob literal.
std::string hex(std::string const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned: where char is signed, a byte of 0x80 or more would be
    // negative and its shift would index before the table.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class LorvikLink : public threats_fixture_t
{
protected:
    // The limit is a parameter because the base class starts from the finished options;
    // LorvikLinkStop passes a longer one.
    explicit LorvikLink(int limit_ms = wait_limit_ms) : threats_fixture_t(wait_for(limit_ms)) {}

    // The "lorvik" socket, as the configuration daemon asks for it.
    std::string lorvik_socket()
    {
        // The request goes over the daemon's connection to the configuration side, which the test
        // itself plays through daemon.monitor(); the answer carries the socket's path.
        daemon.monitor().send(px_morvad_message(In::CREATE_LORVIK_SOCKET_REQUEST));
        Out answer;
        EXPECT_TRUE(daemon.monitor().expect(Out::CREATE_LORVIK_SOCKET_RESPONSE, &answer)) << daemon.stderr_text();
        return answer.client_socket();
    }

    // A monitor connected and told the threats database.
    std::unique_ptr<lorvik_process_t> connect(std::vector<std::string> const& flags = {})
    {
        // The socket is asked for once a test. A later monitor connects to the same path, which is
        // how a second one comes to replace the first.
        if (socket_.empty())
            socket_ = lorvik_socket();
        auto monitor = std::make_unique<lorvik_process_t>(socket_, flags);
        // Waiting for this line means that the daemon has taken the link before the test goes on.
        // An operation sent earlier could still be refused with EC_NO_LORVIK, as if no monitor
        // were there.
        EXPECT_FALSE(monitor->wait_line("lorvik: <-- SYNC_THREAT_DB").empty()) << monitor->output();
        return monitor;
    }

    // A threat the monitor recorded (director 202) for the file at `path`;
    // its id.
    std::int64_t plant_threat(std::string const& path)
    {
        // The session row takes its device, inode and change time from the file as it is now, so
        // the file has to exist before its threat is planted; for a missing one the row would hold
        // zeros.
        struct stat st{};
        ::stat(path.c_str(), &st);
        // The history row needs a scan report as a blob; one that names just the object is enough
        // here.
        qm::ScanReport report;
        report.set_object(path);
        // The order of the statements matters: last_insert_rowid() in the second means the threat
        // row inserted just before it. The third looks the id up with MAX(threat_id), since by
        // then the last insert is the session row. The path is pasted between single quotes as it
        // is, so it must not contain one.
        std::string const id = sql(
            "INSERT INTO threat (path, moment, director) VALUES (CAST('" + path + "' AS BLOB), 1, 202);"
            "INSERT INTO session (threat_id, dev, ino, ctime) VALUES (last_insert_rowid(), " +
            std::to_string(st.st_dev) + ", " + std::to_string(st.st_ino) + ", " + std::to_string(st.st_ctime) +
            ");"
            "INSERT INTO history (threat_id, moment, origin, origin_pid, event, scanreport) VALUES ("
            "(SELECT MAX(threat_id) FROM threat), 1, 202, 0, 1, X'" + hex(report.SerializeAsString()) + "');"
            "SELECT MAX(threat_id) FROM threat;");
        // The closing SELECT is the script's one output. Were the script to fail and print
        // nothing, std::stoll would throw here rather than hand back a false id.
        return std::stoll(id);
    }

    // A file of root's in `dir` (made with `mode` when missing).
    std::string root_file(std::string const& dir, mode_t mode = 0755)
    {
        ::mkdir(dir.c_str(), mode);
        ::chmod(dir.c_str(), mode);
        std::string const path = dir + "/f";
        // tree.write() takes a path relative to the tree, so the tree's path and the slash after
        // it are cut off: with the tree at "/t/x", "/t/x/a/f" loses 5 characters and becomes
        // "a/f". `dir` therefore has to lie inside the tree.
        tree.write(path.substr(tree.path().size() + 1), "data");
        return path;
    }

    // The daemon's log holds a line containing `text`.
    bool logged(std::string const& text)
    {
        // Polls the whole log from its start, so a line written before the call counts too. A test
        // that needs a new line has to remember the log's size first, as FaultsEndTheLink does.
        return px_eventually([&] { return daemon.stderr_text().find(text) != std::string::npos; });
    }

    // The database's full path, as the daemon writes it in its log and in its messages to the
    // monitor and to clients.
    std::string qdb() const { return lib.path() + "/" + px_config_t::quarantine_db_name + ".db"; }

    // An entry of a quarantine directory the monitor manages (one with a
    // root-owned "LORVIK" in it), as the monitor indexes it: a file row
    // whose director is 202. Its file id.
    std::int64_t plant_entry()
    {
        // The rows below go into the daemon's own tables from a separate SQLite shell, so the
        // daemon has to have its database open first.
        EXPECT_TRUE(daemon.wait_line("Debug: Quarantine database: Database opened successfully: \"" + qdb() + "\"",
                                     15000)) << daemon.stderr_text();
        std::string const q = tree.path() + "/lorvik-q";
        ::mkdir(q.c_str(), 0700);
        tree.write("lorvik-q/LORVIK", "");
        // The file row refers to the quarantine row through last_insert_rowid(), so these two
        // inserts have to stay next to each other. The device, inode and time values are fixed
        // numbers, not those of the directory made above.
        std::string const id = px_sqlite_shell(qdb(),
            "INSERT INTO persistent (path, last_seen) VALUES (CAST('" + q + "' AS BLOB), 1);"
            "INSERT INTO quarantine (path, dev, ino, ctime) VALUES (CAST('" + q + "' AS BLOB), 1, 2, 3);"
            "INSERT INTO file (quarantine_id, uuid, dev, ino, original_path, entry, director) VALUES ("
            "last_insert_rowid(), CAST('0123abcd-0000-4000-8000-00000000000a' AS BLOB), 1, 2, "
            "CAST('/home/a/f' AS BLOB), X'00', 202);"
            "SELECT MAX(file_id) FROM file;");
        return std::stoll(id);
    }

    // SUBSCRIBE_TO_QUARANTINE's answer, or what came instead.
    S subscribe(client_peer_t& client)
    {
        // Takes whatever message comes first, whatever its tag, so a test can tell
        // QUARANTINE_SUBSCRIBED from QUARANTINE_ALARM. The 20 seconds are well above the 1.5 the
        // daemon waits for a silent monitor, so the alarm arrives in time as well.
        client.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
        S answer;
        EXPECT_TRUE(client.receive(answer, 20000)) << daemon.stderr_text();
        return answer;
    }

    // Path of the "lorvik" socket; empty until the first connect() has asked for it.
    std::string socket_;
};

// An empty restore path or token leaves its field unset instead of setting it to an empty string.
// The forwarded request can then be compared as a whole line in which an unset field does not
// appear.
M entry_op(std::uint32_t serial, std::int64_t file_id, qm::QEntryAction action, std::string const& restore_path = "",
           std::string const& token = "")
{
    M m = px_client_message(M::QUARANTINE_OP_REQUEST);
    m.set_serial(serial);
    m.set_q_op(action);
    m.set_file_id(file_id);
    if (!restore_path.empty())
        m.set_restore_path(restore_path);
    if (!token.empty())
        m.set_token(token);
    return m;
}

// Puts the answer into one string, such as "serial=4 q_op=2" or "serial=5 error=26". An answer
// with both an operation and an error would show both, so one comparison also proves that the
// other field is absent.
std::string entry_outcome(S const& answer)
{
    std::string out = "serial=" + std::to_string(answer.serial());
    if (answer.has_q_op())
        out += " q_op=" + std::to_string(answer.q_op());
    if (answer.has_error())
        out += " error=" + std::to_string(answer.error().code());
    return out;
}

// Changes how the monitor answers, once it has taken the change.
void set_mode(lorvik_process_t& monitor, std::string const& mode)
{
    // The same mode line may already stand in the output from an earlier change, so one more than
    // before is waited for. The wait is needed because the command reaches the monitor by its
    // input and operations by the socket: without it, the next operation could still meet the old
    // mode.
    int const before = monitor.count_lines("lorvik: " + mode);
    monitor.command("mode " + mode);
    EXPECT_TRUE(px_eventually([&] { return monitor.count_lines("lorvik: " + mode) > before; })) << monitor.output();
}

// The complete line the monitor prints for a request. Tests compare it for equality, so an extra
// field, such as a token, makes them fail. The serial is the link's own count and not the one the
// client chose.
std::string forwarded_line(std::uint32_t serial, char const* op, std::int64_t threat_id)
{
    return "lorvik: <-- THREAT_OP_REQUEST serial: " + std::to_string(serial) + " op: " + op +
           " threat_id: " + std::to_string(threat_id) + " origin: APP_GENERIC pid: " +
           std::to_string(px_test_origin_pid);
}

} // namespace

TEST_F(LorvikLink, AMonitorIsToldTheThreatsDatabaseFirst)
{
    auto monitor = connect();
    std::string const out = monitor->output();
    // Position of the first message the monitor received, whatever it was.
    auto const first = out.find("lorvik: <-- ");
    ASSERT_NE(std::string::npos, first) << out;
    // The search starts at that first message, so the difference is 0 just when the expected line
    // begins there. Found further on, it gives a positive distance; not found, npos minus `first`,
    // which is not 0 either.
    EXPECT_EQ(0u, out.find("lorvik: <-- SYNC_THREAT_DB dbpath: \"" + db() + "\"\n", first)
                      - first) << out;
    EXPECT_EQ(1, monitor->count_lines("lorvik: <-- ")) << "nothing else without a quarantine subscriber";
}

// The stand-in monitor lists the commands it takes on its input when asked
// there.
TEST_F(LorvikLink, TheStandInMonitorAnswersHelpWithItsCommands)
{
    auto monitor = connect();
    monitor->command("help");
    EXPECT_FALSE(monitor->wait_line("lorvik: commands, one a line:").empty()) << monitor->output();
    EXPECT_FALSE(monitor->wait_line("  threat-notification HISTORY_ID ").empty()) << monitor->output();
    EXPECT_FALSE(monitor->wait_line("  help ").empty()) << monitor->output();
}

TEST_F(LorvikLink, AnOperationOnTheMonitorsThreatIsAnsweredByTheMonitor)
{
    // The threat carries director 202, so the daemon has to pass the operation on instead of
    // carrying it out.
    std::int64_t const id = plant_threat(root_file(tree.path() + "/a"));
    auto monitor = connect();
    client_peer_t client(socket_path);
    // Counted after planting, which adds a history row of its own; from here on the number must
    // stay the same.
    std::int64_t const rows = count("SELECT COUNT(*) FROM history;");

    // The client's serial 7 goes out to the monitor as serial 1, the link's first, and the answer
    // comes back to the client under 7 again.
    S const answer = ask(client, px_threat_op_message(7, id, qm::THREAT_OP_QUARANTINE), S::THREATS_OP_RESPONSE);
    EXPECT_EQ(7u, answer.serial());
    EXPECT_EQ("op=2", px_op_outcome(answer)) << answer.ShortDebugString();
    std::string const request = monitor->wait_line("lorvik: <-- THREAT_OP_REQUEST");
    EXPECT_EQ(forwarded_line(1, "THREAT_OP_QUARANTINE", id), request) << "no token field";
    EXPECT_EQ(rows, count("SELECT COUNT(*) FROM history;")) << "the monitor records, not the daemon";
    EXPECT_EQ(0, ::access((tree.path() + "/a/f").c_str(), F_OK)) << "the daemon leaves the file to the monitor";

    // From here the monitor refuses with an error code picked by the test, so the 43 the client
    // sees can have come from nowhere else in this exchange.
    set_mode(*monitor, "threat-op refuse=43");
    S const refused = ask(client, px_threat_op_message(8, id, qm::THREAT_OP_CURE), S::THREATS_OP_RESPONSE);
    EXPECT_EQ(8u, refused.serial());
    EXPECT_EQ("error=43", px_op_outcome(refused)) << "the monitor's error, passed on";
    // The serial is part of the text looked for, since the line of the first request starts with
    // the same words.
    EXPECT_EQ(forwarded_line(2, "THREAT_OP_CURE", id), monitor->wait_line("lorvik: <-- THREAT_OP_REQUEST serial: 2"));
}

// Forwarded operations are authorized as local ones, before anything goes
// to the monitor; a token is checked by the daemon and never forwarded.
TEST_F(LorvikLink, ForwardedOperationsAreAuthorizedFirst)
{
    // The four cases share one monitor link, so a forwarded case also shows that the refused ones
    // before it used up no serial: the second case goes out as 1 and the third as 2. The first
    // letter of a token, 'g' or otherwise, decides how the test answers the daemon's question
    // about it.
    struct case_t
    {
        char const* name;
        mode_t dir_mode;
        char const* token;
        bool forwarded;
    } const cases[] = {
        {"uid 1000 without a token, root's file in root's 0755 directory", 0755, "", false},
        {"uid 1000 without a token, root's file in a plain 0777 directory", 0777, "", true},
        {"uid 1000 with a valid token", 0755, "good", true},
        {"uid 1000 with a wrong token", 0755, "bad", false},
    };
    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    auto monitor = connect();
    int n = 0;
    // Operations forwarded so far, which is also the serial expected of the latest one, since the
    // link counts from 1.
    std::uint32_t sent = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a directory of its own, d0, d1 and so on, so that its mode and its threat
        // do not mix with another case's.
        std::int64_t const id = plant_threat(root_file(tree.path() + "/d" + std::to_string(n++), c.dir_mode));
        client_peer_t client(user_socket);
        client.send(px_threat_op_message(1, id, qm::THREAT_OP_DELETE, c.token));
        // With a token the daemon asks the configuration side about it, played here by the test,
        // and the client's answer waits for the reply; without one there is no question to answer.
        if (*c.token != '\0') {
            ASSERT_TRUE(*c.token == 'g' ? answer_token(c.token) : refuse_token(c.token));
        }
        S const answer = expect(client, S::THREATS_OP_RESPONSE);
        if (c.forwarded) {
            ++sent;
            EXPECT_EQ("op=5", px_op_outcome(answer));
            EXPECT_EQ(forwarded_line(sent, "THREAT_OP_DELETE", id),
                      monitor->wait_line("lorvik: <-- THREAT_OP_REQUEST serial: " + std::to_string(sent)));
        } else {
            EXPECT_EQ("error=" + std::to_string(qm::EC_PERMISSION_DENIED), px_op_outcome(answer));
        }
        // `n` has already moved on when the path is put together, so this case's directory is n -
        // 1: for the first case n is 1 and the file is in d0.
        if (*c.token == '\0' && !c.forwarded) {
            // The refusal's step is logged as a local one's is.
            EXPECT_TRUE(logged("Error: Delete failed: Permission denied: \"" + tree.path() + "/d"
                               + std::to_string(n - 1) + "/f\""))
                << daemon.stderr_text();
        }
        // Checked after refusals too, where the count must not have grown.
        EXPECT_EQ(static_cast<int>(sent), monitor->count_lines("lorvik: <-- THREAT_OP_REQUEST")) << monitor->output();
    }
    EXPECT_EQ(std::string::npos, monitor->output().find("token")) << monitor->output();
}

// An operation whose requester goes while its token is checked ends there:
// it never reaches the monitor.
TEST_F(LorvikLink, AnOperationWhoseRequesterWentWhileItWasAuthorizedIsNotForwarded)
{
    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    auto monitor = connect();
    // Counts the disconnections in the daemon's log so far. Each search starts one character after
    // the last match, so no match is counted twice.
    auto const disconnections = [&] {
        std::string const text = daemon.stderr_text();
        std::size_t n = 0;
        for (std::size_t at = text.find(" Disconnected\n"); at != std::string::npos;
             at = text.find(" Disconnected\n", at + 1))
            ++n;
        return n;
    };
    // Taken before the client exists, so the wait below needs a disconnection newer than this
    // point.
    std::size_t const before = disconnections();
    std::int64_t const gone = plant_threat(root_file(tree.path() + "/gone"));
    {
        // The client lives in this block alone. The daemon's question about the token is received
        // but left unanswered, so the operation is certainly waiting for its authorization when
        // the client goes.
        client_peer_t client(user_socket);
        client.send(px_threat_op_message(1, gone, qm::THREAT_OP_DELETE, "good"));
        ASSERT_TRUE(daemon.monitor().expect(Out::CHECK_TOKEN_REQUEST)) << daemon.stderr_text();
    }
    // The daemon has to have noticed the disconnection before the token is confirmed. The other
    // way round, the operation would be authorized with its requester still there and rightly
    // forwarded.
    ASSERT_TRUE(px_eventually([&] { return disconnections() > before; })) << daemon.stderr_text();
    // The token is confirmed as valid, so a refusal of it cannot be the reason why the operation
    // stays away from the monitor.
    In checked = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    checked.set_token("good");
    checked.mutable_token_passport()->set_app(qm::APP_MORVAD);
    checked.mutable_token_passport()->set_pid(1);
    daemon.monitor().send(checked);

    // The next operation is the first the monitor gets.
    std::int64_t const kept = plant_threat(root_file(tree.path() + "/kept"));
    client_peer_t client(user_socket);
    client.send(px_threat_op_message(2, kept, qm::THREAT_OP_DELETE, "good"));
    ASSERT_TRUE(answer_token("good"));
    EXPECT_EQ("op=5", px_op_outcome(expect(client, S::THREATS_OP_RESPONSE)));
    // Serial 1 shows that the abandoned operation took no number on the link.
    EXPECT_EQ(forwarded_line(1, "THREAT_OP_DELETE", kept),
              monitor->wait_line("lorvik: <-- THREAT_OP_REQUEST serial: 1"));
    EXPECT_EQ(1, monitor->count_lines("lorvik: <-- THREAT_OP_REQUEST")) << monitor->output();
}

TEST_F(LorvikLink, WithoutAMonitorTheOperationIsRefused)
{
    std::int64_t const id = plant_threat(root_file(tree.path() + "/a"));
    client_peer_t client(socket_path);
    S const answer = ask(client, px_threat_op_message(3, id, qm::THREAT_OP_QUARANTINE), S::THREATS_OP_RESPONSE);
    EXPECT_EQ(3u, answer.serial());
    EXPECT_EQ("error=" + std::to_string(qm::EC_NO_LORVIK), px_op_outcome(answer));
    EXPECT_EQ("LORVIK is not available", answer.error().what());

    // Nor once the monitor has gone.
    auto monitor = connect();
    monitor->command("close");
    ASSERT_EQ(0, monitor->wait_exit());
    ASSERT_TRUE(logged("Threats LORVIK connection ")) << daemon.stderr_text();
    // The request is repeated until the refusal comes, because the log line alone does not show
    // that operations already find the link gone.
    EXPECT_TRUE(px_eventually([&] {
        S const again = ask(client, px_threat_op_message(4, id, qm::THREAT_OP_QUARANTINE), S::THREATS_OP_RESPONSE);
        return px_op_outcome(again) == "error=" + std::to_string(qm::EC_NO_LORVIK);
    }));
}

TEST_F(LorvikLink, ANewMonitorCancelsWhatWaitsOnTheOldOne)
{
    std::int64_t const id = plant_threat(root_file(tree.path() + "/a"));
    // A monitor that takes requests and does not answer them keeps the operation pending for as
    // long as the test needs.
    auto first = connect({"--threat-op", "silent"});
    client_peer_t client(socket_path);
    client.send(px_threat_op_message(5, id, qm::THREAT_OP_DELETE));
    // The request has to have reached the first monitor before the second connects. Otherwise it
    // might go straight to the new one and there would be nothing to cancel.
    ASSERT_FALSE(first->wait_line("lorvik: <-- THREAT_OP_REQUEST").empty()) << first->output();

    auto second = connect();
    S const canceled = expect(client, S::THREATS_OP_RESPONSE);
    EXPECT_EQ(5u, canceled.serial());
    EXPECT_EQ("error=125", px_op_outcome(canceled)) << canceled.ShortDebugString();
    EXPECT_EQ("Operation canceled", canceled.error().what());

    // The same threat again: the cancelled operation must not keep a later one on it from being
    // served.
    S const served = ask(client, px_threat_op_message(6, id, qm::THREAT_OP_DELETE), S::THREATS_OP_RESPONSE);
    EXPECT_EQ("op=5", px_op_outcome(served));
    EXPECT_EQ(forwarded_line(1, "THREAT_OP_DELETE", id), second->wait_line("lorvik: <-- THREAT_OP_REQUEST"))
        << "the new link counts its own serials";
    EXPECT_EQ(1, first->count_lines("lorvik: <-- THREAT_OP_REQUEST")) << "nothing more for the old one";
}

TEST_F(LorvikLink, ASilentMonitorIsGivenUpOnAndItsLateAnswerDropped)
{
    std::int64_t const id = plant_threat(root_file(tree.path() + "/a"));
    auto monitor = connect({"--threat-op", "silent"});
    client_peer_t client(socket_path);
    // This returns once the daemon's wait of 1.5 seconds has run out; the client gets the same
    // error 125 as for an operation cancelled by a new monitor.
    S const late = ask(client, px_threat_op_message(1, id, qm::THREAT_OP_DELETE), S::THREATS_OP_RESPONSE);
    EXPECT_EQ("error=125", px_op_outcome(late));
    EXPECT_TRUE(logged("Warning: Threats: LORVIK did not answer the threat operation request of serial 1 in time"))
        << daemon.stderr_text();

    // Serial 1 was sent out and given up, so its answer is dropped and the link stays. An answer
    // to a serial that was never sent, such as 99 in FaultsEndTheLink, ends the link instead.
    monitor->command("send tag: THREATS_OP_RESPONSE serial: 1 op: THREAT_OP_DELETE");
    set_mode(*monitor, "threat-op answer");
    S const next = ask(client, px_threat_op_message(2, id, qm::THREAT_OP_DELETE), S::THREATS_OP_RESPONSE);
    EXPECT_EQ(2u, next.serial());
    EXPECT_EQ("op=5", px_op_outcome(next)) << "the link stayed";
}

TEST_F(LorvikLink, TheMonitorsHistoryIdsReachEveryThreatsSubscriber)
{
    auto monitor = connect();
    std::vector<std::unique_ptr<client_peer_t>> subscribers;
    for (int i = 0; i < 2; ++i) {
        subscribers.push_back(std::make_unique<client_peer_t>(socket_path));
        // Waiting for the confirmation makes sure that both clients are subscribed before the
        // monitor reports anything; one that came later could miss the notification.
        ask(*subscribers.back(), px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED);
    }
    monitor->command("threat-notification 77");
    for (auto& s : subscribers)
        EXPECT_EQ(77, expect(*s, S::THREATS_NOTIFICATION).history_id());
}

// Each fault ends the link: the monitor is sent nothing, both connections
// are told the error.
TEST_F(LorvikLink, FaultsEndTheLink)
{
    // The text the daemon logs for an error code, taken from the error category itself so the test
    // does not repeat its wording.
    auto const message = [](qm::ErrorCode code) { return qm::make_error_code(code).message(); };
    struct case_t
    {
        char const* name;
        char const* command;
        qm::ErrorCode error;
        // Null where no warning of its own is expected and the error in the connection's closing
        // line is enough.
        char const* warning;
    } const cases[] = {
        {"an answer with an unknown serial", "send tag: THREATS_OP_RESPONSE serial: 99", qm::EC_PROTOCOL_VIOLATION,
         "Warning: Threats: Unexpected LORVIK threat operation response serial: 99"},
        {"a quarantine answer with an unknown serial", "send tag: QUARANTINE_OP_RESPONSE serial: 5",
         qm::EC_PROTOCOL_VIOLATION, "Warning: Quarantine: Unexpected LORVIK quarantine operation response"},
        {"a synchronisation nobody asked for", "send tag: QUARANTINE_DB_SYNCED", qm::EC_PROTOCOL_VIOLATION,
         "Warning: Quarantine: Unexpected quarantine database sync response"},
        {"a tag the daemon never receives", "raw 0806", qm::EC_BAD_MESSAGE_FORMAT, nullptr},
        {"a threat notification without its history id", "send tag: MY_THREAT_NOTIFICATION",
         qm::EC_INVALID_ARGUMENT, nullptr},
        {"a quarantine notification without entries", "quarantine-notification", qm::EC_INVALID_ARGUMENT, nullptr},
        {"an answer without its serial", "send tag: THREATS_OP_RESPONSE", qm::EC_INVALID_ARGUMENT, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault before has closed its link, so each case connects a monitor of its own, to the
        // same running daemon.
        auto monitor = connect();
        // Several cases end in the same error and log the same closing lines. Remembering the
        // log's size here keeps a line from an earlier case from passing for this one's.
        std::size_t const before = daemon.stderr_text().size();
        monitor->command(c.command);
        EXPECT_FALSE(monitor->wait_line("lorvik: link closed").empty()) << monitor->output();
        // The lines for the two connections need not be written together, so the three texts are
        // looked for as a whole until the log holds them.
        EXPECT_TRUE(px_eventually([&] {
            std::string const log = daemon.stderr_text().substr(before);
            return log.find("Threats LORVIK connection ") != std::string::npos &&
                   log.find(": ipc_error: " + message(c.error)) != std::string::npos &&
                   log.find("Quarantine LORVIK connection ") != std::string::npos;
        })) << daemon.stderr_text().substr(before);
        if (c.warning) {
            EXPECT_NE(std::string::npos, daemon.stderr_text().find(c.warning, before)) << daemon.stderr_text();
        }
        EXPECT_EQ(0, monitor->count_lines("lorvik: <-- THREAT")) << "nothing sent to the monitor";
    }
}

TEST_F(LorvikLink, TheStatisticsCountTheMonitorsLink)
{
    auto monitor = connect();
    EXPECT_TRUE(link_count_reaches(1));
    monitor->command("close");
    // The count has to come down again too: a closed link must not stay in the statistics.
    EXPECT_TRUE(link_count_reaches(0));
}

// ---- The quarantine

TEST_F(LorvikLink, ASubscriptionIsAnsweredOnceTheMonitorHasSynchronised)
{
    // With synchronisations left unanswered, the test decides when the daemon hears that one is
    // done.
    auto monitor = connect({"--sync", "silent"});
    client_peer_t client(socket_path);
    client.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
    EXPECT_EQ("lorvik: <-- SYNC_QUARANTINE_DB dbpath: \"" + qdb() + "\"",
              monitor->wait_line("lorvik: <-- SYNC_QUARANTINE_DB")) << monitor->output();
    // The 300 ms lie well inside the 1.5 seconds the daemon waits, so silence here means that it
    // is still waiting and has not given up. The answer below has to be sent within the same
    // limit.
    EXPECT_TRUE(client.quiet(300)) << "no answer before the monitor's";
    monitor->command("send tag: QUARANTINE_DB_SYNCED");
    S const subscribed = expect(client, S::QUARANTINE_SUBSCRIBED);
    EXPECT_EQ(qdb(), subscribed.dbpath());

    // Subscribed: the monitor's changes reach the client.
    monitor->command("quarantine-notification 5 0123abcd-0000-4000-8000-00000000000a 801:2");
    // The three words of the command come back as the three fields of one entry: 5 as the file id,
    // then the entry id, then "801:2" as the chunk id.
    S const note = expect(client, S::QUARANTINE_NOTIFICATION);
    ASSERT_EQ(1, note.qentry_ids_size()) << note.ShortDebugString();
    EXPECT_EQ("file_id: 5 entry_id: \"0123abcd-0000-4000-8000-00000000000a\" chunk_id: \"801:2\"",
              note.qentry_ids(0).ShortDebugString());
}

TEST_F(LorvikLink, AMonitorThatConnectsToSubscribersSynchronisesAtOnce)
{
    client_peer_t client(socket_path);
    // The subscriber is in place before there is a monitor, which is what makes the daemon ask for
    // a synchronisation as soon as one connects.
    ASSERT_EQ(S::QUARANTINE_SUBSCRIBED, subscribe(client).tag()) << "no monitor: answered at once";
    auto monitor = connect();
    EXPECT_FALSE(monitor->wait_line("lorvik: <-- SYNC_QUARANTINE_DB dbpath: \"" + qdb() + "\"").empty())
        << monitor->output();
    EXPECT_FALSE(monitor->wait_line("lorvik: --> QUARANTINE_DB_SYNCED").empty());
    // Its answer, which nobody waits for, is taken: the link stays.
    monitor->command("threat-notification 3");
    // Handled before the watcher subscribes, which would be told of it.
    ASSERT_TRUE(daemon.wait_line("Debug: PELLAX_LORVIK_IPC: <-- MY_THREAT_NOTIFICATION history_id=3"))
        << daemon.stderr_text();
    client_peer_t watcher(socket_path);
    ask(watcher, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_SUBSCRIBED);
    // The watcher's first notification has to be 4. It shows that the link still carries messages
    // after the synchronisation's answer was taken.
    monitor->command("threat-notification 4");
    EXPECT_EQ(4, expect(watcher, S::THREATS_NOTIFICATION).history_id());
    EXPECT_EQ(0, monitor->count_lines("lorvik: link closed"));
}

TEST_F(LorvikLink, ASilentSynchronisationIsGivenUpAndTheNextRequestServed)
{
    auto monitor = connect({"--sync", "silent"});
    client_peer_t client(socket_path);
    // No answer comes from the monitor, so this returns with the alarm once the daemon's limit has
    // passed.
    S const alarm = subscribe(client);
    EXPECT_EQ(S::QUARANTINE_ALARM, alarm.tag()) << alarm.ShortDebugString();
    EXPECT_EQ(125, alarm.error().code());
    EXPECT_TRUE(logged("Warning: Quarantine: LORVIK did not answer the quarantine database sync in time"))
        << daemon.stderr_text();

    set_mode(*monitor, "sync answer");
    // The same client asks again on the same connection. A second synchronisation request, counted
    // below, shows that the abandoned one does not stand in the way.
    S const subscribed = subscribe(client);
    EXPECT_EQ(S::QUARANTINE_SUBSCRIBED, subscribed.tag()) << subscribed.ShortDebugString();
    EXPECT_EQ(2, monitor->count_lines("lorvik: <-- SYNC_QUARANTINE_DB"));
}

TEST_F(LorvikLink, EntryOperationsOfTheMonitorsQuarantineAreForwarded)
{
    // The entry is planted before a monitor connects, so the first operation finds one that
    // belongs to the monitor and nobody to pass it to.
    std::int64_t const id = plant_entry();
    client_peer_t client(socket_path);
    S const none = ask(client, entry_op(1, id, qm::QENTRY_ACTION_DELETE), S::QUARANTINE_OP_RESPONSE);
    EXPECT_EQ("serial=1 error=" + std::to_string(qm::EC_NO_LORVIK), entry_outcome(none)) << "no monitor";

    auto monitor = connect();
    // Client serials and link serials run apart from here: the client's 4, 5 and 6 go out as 1, 2
    // and 3. That is why the warning further down speaks of serial 3 while the client's answer
    // says 6.
    S const restored = ask(client, entry_op(4, id, qm::QENTRY_ACTION_RESTORE, "/home/a/g"), S::QUARANTINE_OP_RESPONSE);
    EXPECT_EQ("serial=4 q_op=2", entry_outcome(restored));
    EXPECT_EQ("lorvik: <-- QUARANTINE_OP_REQUEST serial: 1 q_op: QENTRY_ACTION_RESTORE file_id: " +
                  std::to_string(id) + " restore_path: \"/home/a/g\"",
              monitor->wait_line("lorvik: <-- QUARANTINE_OP_REQUEST"));

    set_mode(*monitor, "quarantine-op refuse=26");
    S const refused = ask(client, entry_op(5, id, qm::QENTRY_ACTION_DELETE), S::QUARANTINE_OP_RESPONSE);
    EXPECT_EQ("serial=5 error=26", entry_outcome(refused));
    EXPECT_EQ("lorvik: <-- QUARANTINE_OP_REQUEST serial: 2 q_op: QENTRY_ACTION_DELETE file_id: " + std::to_string(id),
              monitor->wait_line("lorvik: <-- QUARANTINE_OP_REQUEST serial: 2")) << "no restore path, no token";

    set_mode(*monitor, "quarantine-op silent");
    S const late = ask(client, entry_op(6, id, qm::QENTRY_ACTION_DELETE), S::QUARANTINE_OP_RESPONSE);
    EXPECT_EQ("serial=6 error=125", entry_outcome(late));
    EXPECT_TRUE(logged("Warning: Quarantine: LORVIK did not answer the quarantine operation request of serial 3 in time"));
    // The answer to the request already given up, sent before the next operation so that it cannot
    // be taken for that one's.
    monitor->command("send tag: QUARANTINE_OP_RESPONSE serial: 3");
    set_mode(*monitor, "quarantine-op answer");
    S const next = ask(client, entry_op(7, id, qm::QENTRY_ACTION_DELETE), S::QUARANTINE_OP_RESPONSE);
    EXPECT_EQ("serial=7 q_op=1", entry_outcome(next)) << "the late answer was dropped, the link stayed";
}

TEST_F(LorvikLink, ForwardedEntryOperationsAreAuthorizedFirst)
{
    struct case_t
    {
        char const* name;
        char const* token;
        bool forwarded;
    } const cases[] = {
        {"uid 1000 without a token", "", false},
        {"uid 1000 with a valid token", "good", true},
        {"uid 1000 with a wrong token", "bad", false},
    };
    // One entry serves the three cases, since just one of them gets as far as the monitor.
    std::int64_t const id = plant_entry();
    std::string const user_socket = client_socket(1000);
    ASSERT_FALSE(user_socket.empty());
    auto monitor = connect();
    int sent = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        client_peer_t client(user_socket);
        client.send(entry_op(1, id, qm::QENTRY_ACTION_DELETE, "", c.token));
        if (*c.token != '\0') {
            ASSERT_TRUE(*c.token == 'g' ? answer_token(c.token) : refuse_token(c.token));
        }
        S const answer = expect(client, S::QUARANTINE_OP_RESPONSE);
        // Adds 1 for a forwarded case and 0 for a refused one, so the expected totals are 0, 1 and
        // 1.
        sent += c.forwarded;
        EXPECT_EQ(c.forwarded ? "serial=1 q_op=1" : "serial=1 error=24", entry_outcome(answer));
        EXPECT_TRUE(px_eventually([&] { return monitor->count_lines("lorvik: <-- QUARANTINE_OP_REQUEST") == sent; }));
    }
    EXPECT_EQ(std::string::npos, monitor->output().find("token")) << monitor->output();
}

// The same fixture with a limit of a minute. With the usual 1.5 seconds the daemon would give up
// the synchronisation by itself, and its exit would no longer show that termination cut the wait
// short.
class LorvikLinkStop : public LorvikLink
{
protected:
    LorvikLinkStop() : LorvikLink(60000) {}
};

TEST_F(LorvikLinkStop, TerminationWhileASynchronisationWaitsEndsAtOnce)
{
    auto monitor = connect({"--sync", "silent"});
    client_peer_t client(socket_path);
    client.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
    // The synchronisation has to be under way before the signal, or the daemon would have nothing
    // to wait for.
    ASSERT_FALSE(monitor->wait_line("lorvik: <-- SYNC_QUARANTINE_DB").empty()) << monitor->output();
    daemon.signal(SIGTERM);
    // Five seconds against a limit of sixty: an exit in this time cannot come from the wait
    // running out.
    EXPECT_EQ(107, daemon.wait_exit(5000)) << daemon.stderr_text();
}

TEST_F(LorvikLink, ADiscoveryThatFindsTheMonitorsQuarantineIsAnsweredAfterItsSynchronisation)
{
    auto monitor = connect();
    client_peer_t subscriber(socket_path);
    // This subscription is the first synchronisation the monitor answers, so the one caused by the
    // discovery is counted as the second.
    ASSERT_EQ(S::QUARANTINE_SUBSCRIBED, subscribe(subscriber).tag()) << "the monitor answers its sync";
    std::string const root = tree.path() + "/share";
    std::string const q = root + "/" + px_qdir_name;
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
    // The "LORVIK" file marks the directory as one the monitor manages, as in plant_entry().
    tree.write("share/" + std::string(px_qdir_name) + "/LORVIK", "");
    // Changed after the subscription has been served, so that the discovery's synchronisation is
    // the one left waiting.
    set_mode(*monitor, "sync silent");

    client_peer_t client(socket_path);
    M discovery = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
    // The search is given the directory above; the answer has to name the quarantine directory
    // found inside it.
    discovery.add_qpath(root);
    client.send(discovery);
    EXPECT_TRUE(px_eventually([&] { return monitor->count_lines("lorvik: <-- SYNC_QUARANTINE_DB") == 2; }))
        << monitor->output();
    EXPECT_TRUE(client.quiet(300)) << "no answer before the monitor's";
    monitor->command("send tag: QUARANTINE_DB_SYNCED");
    S const found = expect(client, S::DISCOVERY_QUARANTINE_RESPONSE);
    EXPECT_FALSE(found.has_error()) << found.ShortDebugString();
    ASSERT_EQ(1, found.qpath_size()) << found.ShortDebugString();
    EXPECT_EQ(q, found.qpath(0));
}
