// The fixture of end-to-end tests on threats: the real daemon with a threats
// database in a scratch var_lib_dir, the stand-in engine, a scratch tree to
// scan, and the requests and answers of threat operations.
//
//     class Cure : public threats_fixture_t {};
//
//     TEST_F(Cure, ...)
//     {
//         client_peer_t client(socket_path);
//         scan_inbox_t box;
//         auto ids = scan(client, box, tree.path());
//         S answer = ask(client, px_threat_op_message(1, ids[path], qm::THREAT_OP_CURE), S::THREATS_OP_RESPONSE);
//     }
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "pellax_client_ipc.pb.h"

// The origin pid of the operations this process asks for.
constexpr std::int32_t px_test_origin_pid = 4242;

// THREAT_OP_REQUEST from a generic application with px_test_origin_pid.
px::ClientMessage px_threat_op_message(std::uint32_t serial, std::int64_t threat_id, qm::ThreatOp op,
                                       std::string const& token = "");

// THREAT_SYNC_REQUEST of `threat_id` from a generic application with
// px_test_origin_pid.
px::ClientMessage px_threat_sync_message(std::uint32_t serial, std::int64_t threat_id);

// "op=<n>" and "error=<n>" of an operation answer, as far as present.
std::string px_op_outcome(px::ServerMessage const& answer);

// The scratch directories of threats_fixture_t, in a base of their own that
// is made before the daemon and removed after it: a daemon still running
// while they are removed (as it is, until the fixture's daemon goes) writes
// its journals and logs into them, and they would be left behind.
struct threats_fixture_dirs_t
{
    scratch_dir_t lib{"threats-lib"};
    scratch_dir_t tree{"threats-tree"};
};

class threats_fixture_t : protected threats_fixture_dirs_t, public daemon_fixture_t
{
protected:
    explicit threats_fixture_t(pellax_options_t options = {});

    // Serves with the database in `lib` and starts the engine; the tree is
    // made 0755.
    void SetUp() override;

    std::string db() const;
    // The sqlite3 shell's output of `query` on the database.
    std::string sql(std::string const& query) const;
    int count(std::string const& query) const;

    // Scans `dir` on `client` (subscribed to scan information with threats)
    // until the task is FINISHING; the threat ids of its reports by path.
    std::map<std::string, std::int64_t> scan(client_peer_t& client, scan_inbox_t& box, std::string const& dir,
                                             std::uint32_t* task = nullptr);
    // The same for the scan that `start` (START_SCAN_REQUEST with the next
    // serial) asks for, boot devices included.
    std::map<std::string, std::int64_t> scan(client_peer_t& client, scan_inbox_t& box, px::ClientMessage const& start,
                                             std::uint32_t* task = nullptr);
    // The same on `serving`, a daemon the test started again, its engine
    // lookups answered with the fixture's engine.
    std::map<std::string, std::int64_t> scan_on(pellax_process_t& serving, client_peer_t& client, scan_inbox_t& box,
                                                std::string const& dir);

    // Answers engine lookups with the fixture's engine until `done` or 60 s
    // pass.
    template <class Done>
    bool serve_lookups_until(Done done)
    {
        return px_serve_engine_lookups_until(daemon, engine->socket_path(), done);
    }

    // Sends `request` and receives messages until one of `tag` comes.
    px::ServerMessage ask(client_peer_t& client, px::ClientMessage const& request,
                          px::ServerMessage::ServerMessageTag tag);
    // px_op_outcome of the answer to operation `op` on `threat_id`.
    std::string op_outcome(client_peer_t& client, std::uint32_t serial, std::int64_t threat_id, qm::ThreatOp op);
    // Receives until a message of `tag` comes; a test failure and an empty
    // message when none comes in time.
    px::ServerMessage expect(client_peer_t& client, px::ServerMessage::ServerMessageTag tag, int timeout_ms = 10000);

    // An entry of `uid`'s file "<tree>/<name>" in the qdir `q`, named `id`:
    // its data file (a curable file of `uid`'s, 0600) and its info file.
    void plant_user_entry(std::string const& q, std::string const& id, std::string const& name, std::uint32_t uid);

    std::unique_ptr<kelpra_process_t> engine;
    std::uint32_t serial_ = 0;

private:
    std::map<std::string, std::int64_t> scan_with(pellax_process_t& serving, client_peer_t& client, scan_inbox_t& box,
                                                  px::ClientMessage const& start, std::uint32_t* task);
};

// Polls `done` every 50 ms for up to 10 s.
template <class F>
bool px_eventually(F done)
{
    for (int i = 0; i < 200; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
