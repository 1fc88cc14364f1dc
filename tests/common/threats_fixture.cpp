/*
 * Runs scans and threat requests against a served daemon and reads its threats database from
 * outside through the sqlite3 shell. SetUp must have finished first: it starts the daemon, waits
 * for the database and creates the engine whose socket scan_with uses. The scan variants all end
 * in scan_with, which returns threat ids by object path; those ids can then go into the request
 * builders, whose messages are sent with ask. Failed checks in the scan and ask helpers are
 * recorded without stopping the test, so a caller may get an empty map or a default message.
 */
#include "common/threats_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "common/sqlite_shell.h"
#include "core/px_config.h"
#include "quarantine.pb.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

M px_threat_op_message(std::uint32_t serial, std::int64_t threat_id, qm::ThreatOp op, std::string const& token)
{
    M m = px_client_message(M::THREAT_OP_REQUEST);
    m.set_serial(serial);
    m.set_threat_id(threat_id);
    m.set_op(op);
    m.set_origin(qm::APP_GENERIC);
    m.set_pid(px_test_origin_pid);
    // Without a token the field is left absent, not sent as an empty string.
    if (!token.empty())
        m.set_token(token);
    return m;
}

M px_threat_sync_message(std::uint32_t serial, std::int64_t threat_id)
{
    M m = px_client_message(M::THREAT_SYNC_REQUEST);
    m.set_serial(serial);
    m.set_threat_id(threat_id);
    m.set_origin(qm::APP_GENERIC);
    m.set_pid(px_test_origin_pid);
    return m;
}

std::string px_op_outcome(S const& answer)
{
    // Gives one comparable string of enum numbers: "op=2 error=5" with both fields, "op=2" or
    // "error=5" with one, and an empty string with neither.
    std::string out;
    if (answer.has_op())
        out += "op=" + std::to_string(answer.op());
    if (answer.has_error())
        out += std::string(out.empty() ? "" : " ") + "error=" + std::to_string(answer.error().code());
    return out;
}

threats_fixture_t::threats_fixture_t(pellax_options_t options) : daemon_fixture_t(std::move(options)) {}

void threats_fixture_t::SetUp()
{
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(lib.path());
    ASSERT_NO_FATAL_FAILURE(start_serving(config));
    // sql() opens this file from another process, so no test may begin before the daemon has
    // reported the database open.
    ASSERT_TRUE(daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000))
        << daemon.stderr_text();
    ::chmod(tree.path().c_str(), 0755);
    engine = std::make_unique<kelpra_process_t>();
}

std::string threats_fixture_t::db() const { return lib.path() + "/" + px_config_t::threats_db_name + ".db"; }

std::string threats_fixture_t::sql(std::string const& query) const { return px_sqlite_shell(db(), query); }

// atoi reads the leading number, so "12\n" gives 12; empty output, or output that starts with
// "ERR:", gives 0.
int threats_fixture_t::count(std::string const& query) const { return std::atoi(sql(query).c_str()); }

std::map<std::string, std::int64_t> threats_fixture_t::scan(client_peer_t& client, scan_inbox_t& box,
                                                            std::string const& dir, std::uint32_t* task)
{
    // scan_with stores the serial it was given, so after a scan with serial 7 this one uses 8,
    // even when the caller built that earlier start message itself.
    return scan(client, box, px_start_message(serial_ + 1, dir), task);
}

std::map<std::string, std::int64_t> threats_fixture_t::scan(client_peer_t& client, scan_inbox_t& box,
                                                            M const& start, std::uint32_t* task)
{
    return scan_with(daemon, client, box, start, task);
}

std::map<std::string, std::int64_t> threats_fixture_t::scan_on(pellax_process_t& serving, client_peer_t& client,
                                                               scan_inbox_t& box, std::string const& dir)
{
    return scan_with(serving, client, box, px_start_message(serial_ + 1, dir), nullptr);
}

std::map<std::string, std::int64_t> threats_fixture_t::scan_with(pellax_process_t& serving, client_peer_t& client,
                                                                 scan_inbox_t& box, M const& start,
                                                                 std::uint32_t* task)
{
    std::map<std::string, std::int64_t> ids;
    // Subscribing comes before the start request, so that the task's first records are not missed.
    // Clean files are not asked for, only threats.
    EXPECT_TRUE(box.subscribe(client, px_subscribe_message(false, true))) << serving.stderr_text();
    serial_ = start.serial();
    client.send(start);
    std::uint32_t id = 0;
    EXPECT_TRUE(box.receive_until(client, [&] {
        // The box may still hold answers from earlier scans, so the response is picked by this
        // scan's serial. Task id 0 stands for no response yet.
        for (auto const& m : box.messages)
            if (m.tag() == S::START_SCAN_RESPONSE && m.serial() == serial_)
                id = m.task_id();
        return id != 0;
    })) << serving.stderr_text();
    EXPECT_TRUE(px_answer_kp(serving, engine->socket_path()));
    EXPECT_TRUE(box.receive_until(client, [&] { return box.has_state(id, px::SCAN_STATE_FINISHING); }))
        << serving.stderr_text();
    // Reports without a threat id are left out. If one object is reported twice with an id, the
    // later id replaces the earlier one.
    for (auto const& r : box.reports(id))
        if (r.has_threat_id())
            ids[r.scanreport().object()] = r.threat_id();
    if (task)
        *task = id;
    return ids;
}

S threats_fixture_t::ask(client_peer_t& client, M const& request, S::ServerMessageTag tag)
{
    client.send(request);
    return expect(client, tag);
}

std::string threats_fixture_t::op_outcome(client_peer_t& client, std::uint32_t serial, std::int64_t threat_id,
                                          qm::ThreatOp op)
{
    return px_op_outcome(ask(client, px_threat_op_message(serial, threat_id, op), S::THREATS_OP_RESPONSE));
}

S threats_fixture_t::expect(client_peer_t& client, S::ServerMessageTag tag, int timeout_ms)
{
    S answer;
    // Messages with other tags are read and dropped, so they reach no scan_inbox_t. The timeout
    // applies to each receive separately: with 1000 ms, an unrelated message after 900 ms starts a
    // new 1000 ms wait.
    while (client.receive(answer, timeout_ms))
        if (answer.tag() == tag)
            return answer;
    ADD_FAILURE() << "no " << S::ServerMessageTag_Name(tag) << "\n" << daemon.stderr_text();
    return S();
}

void threats_fixture_t::plant_user_entry(std::string const& q, std::string const& id, std::string const& name,
                                         std::uint32_t uid)
{
    std::string const data = q + "/" + id + ".d2";
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the calls below look at it.
    std::ofstream(data) << "kelpra: cure\n";
    // Giving the file to another user needs root privileges; without them the helper stops here,
    // before an info file exists.
    ASSERT_EQ(0, ::chown(data.c_str(), uid, uid));
    ::chmod(data.c_str(), 0600);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(data.c_str(), &st));
    qm::QEntry e;
    e.set_entry_id(id);
    // Taken from q, this leads to the same path as the report's object when q lies directly under
    // the tree directory.
    e.set_restore_path("../" + name);
    e.set_creation_time(1);
    e.mutable_report()->set_object(tree.path() + "/" + name);
    // Device and inode are those of the data file just written, which is why it has to exist
    // before the entry is filled in.
    e.mutable_stat()->set_dev(st.st_dev);
    e.mutable_stat()->set_ino(st.st_ino);
    e.mutable_stat()->set_uid(uid);
    e.mutable_stat()->set_gid(uid);
    e.mutable_stat()->set_mode(S_IFREG | 0644);
    // The length of the content written above: "kelpra: cure" is 12 bytes and the newline makes
    // 13. Change both together.
    e.mutable_stat()->set_size(13);
    std::string const info = q + "/" + id + ".i2";
    std::ofstream(info, std::ios::binary) << e.SerializeAsString();
    ::chmod(info.c_str(), 0600);
}
