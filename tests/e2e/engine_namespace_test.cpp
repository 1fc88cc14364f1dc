// The engine in a mount namespace of its own, made before the daemon's start
// or before a restart, a slave or a private one: it never sees what the
// daemon binds in its handed places. Scans reach it all the same, by the
// daemon's process; every cure is refused with that reason, before anything
// is handed, lifted or staged, and the admin is told once what to do.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/read_file.h"
#include "common/sqlite_shell.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "quarantine.pb.h"
#include "scan/px_quarantine_path.h"

namespace engine_namespace_e2e {

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;
std::string const mark = "kelpra: cure\n";
// What the client and the log say of a refused cure, up to the namespaces.
std::string const refusal = "the scanning engine runs in another mount namespace (mnt:[";
std::string const told = "Error: Kelpra (pid ";

class EngineNamespace : public threats_fixture_t
{
protected:
    // The daemon serving now: the fixture's, or the one started last.
    pellax_process_t& serving() { return again_ ? *again_ : daemon; }

    void stop_serving()
    {
        serving().signal(SIGTERM);
        EXPECT_NE(-1, serving().wait_exit()) << serving().end_text();
    }

    // Another daemon on the same var_lib_dir.
    void start_again()
    {
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        again_.reset();
        again_ = std::make_unique<pellax_process_t>();
        ASSERT_TRUE(again_->configure(config)) << again_->stderr_text();
        ASSERT_TRUE(again_->wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000))
            << again_->stderr_text();
    }

    // The engine in a mount namespace of its own (`propagation`: "slave"
    // or "private").
    void start_engine(std::string const& propagation)
    {
        kelpra_options_t options;
        options.wrapper = {"unshare", "-m", "--propagation", propagation};
        engine = std::make_unique<kelpra_process_t>(options);
    }

    // "<top>/<name>/x" holding the cure mark, `uid`'s file in `uid`'s
    // directory.
    std::string plant(std::string const& top, std::string const& name, std::uint32_t uid)
    {
        std::string const dir = top + "/" + name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), uid, uid));
        std::string const file = dir + "/x";
        std::ofstream(file) << mark;
        EXPECT_EQ(0, ::chown(file.c_str(), uid, uid));
        return file;
    }

    // The threat id `client` gets for `file` in a scan of its directory.
    std::int64_t scanned(client_peer_t& client, std::string const& file)
    {
        scan_inbox_t box;
        auto const ids = scan_on(serving(), client, box, file.substr(0, file.rfind('/')));
        EXPECT_EQ(1u, ids.count(file)) << serving().stderr_text() << engine->log();
        return ids.count(file) ? ids.at(file) : 0;
    }

    // The answer to `request`, the engine looked up for it.
    S answer(client_peer_t& client, M const& request, S::ServerMessageTag tag)
    {
        client.send(request);
        EXPECT_TRUE(px_answer_kp(serving(), engine->socket_path())) << serving().stderr_text();
        S got;
        while (client.receive(got, 20000))
            if (got.tag() == tag)
                return got;
        ADD_FAILURE() << "no " << S::ServerMessageTag_Name(tag) << "\n" << serving().stderr_text();
        return S();
    }

    std::size_t lines_starting(std::string const& prefix)
    {
        std::size_t n = 0;
        for (auto const& line : serving().stderr_lines())
            n += line.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::unique_ptr<pellax_process_t> again_;
};

} // namespace

// For each engine: uid 1000's and root's scans find their marked files
// (handed by the daemon's process, "/proc/<pid>/fd/<n>"), and their REPORTs
// are stored. Then uid 1000's cures of a threat and of a quarantine entry,
// on the stage road (a sticky mount whose top is root's) and the descriptor
// road (a mount whose top is the user's): each refused with the reason that
// names the engine's mount namespace, on the client and in the log; the
// engine is asked for no cure; file and entry as they were; the Error that
// tells the admin what to do, once.
TEST_F(EngineNamespace, ScansReachItAndEveryCureIsRefusedWithTheReason)
{
    struct row_t
    {
        char const* when;
        bool before_start;
        char const* propagation;
    };
    row_t const rows[] = {
        {"made before the daemon's start", true, "slave"},
        {"made before the daemon's start", true, "private"},
        {"made before a restart", false, "slave"},
        {"made before a restart", false, "private"},
    };
    std::string const qdb = lib.path() + "/" + px_config_t::quarantine_db_name + ".db";
    int n = 0;
    for (row_t const& row : rows) {
        ++n;
        SCOPED_TRACE(std::string(row.when) + ", " + row.propagation);
        if (row.before_start) {
            stop_serving();
            start_engine(row.propagation);
            ASSERT_NO_FATAL_FAILURE(start_again());
        } else {
            start_engine(row.propagation);
            stop_serving();
            ASSERT_NO_FATAL_FAILURE(start_again());
        }
        // Scans and REPORTs, of uid 1000 and of root.
        std::string const users_file = plant(tree.path(), "u" + std::to_string(n), user);
        std::string const roots_file = plant(tree.path(), "r" + std::to_string(n), 0);
        client_peer_t users(px_client_socket(serving(), user));
        client_peer_t root(px_client_socket(serving(), 0));
        std::int64_t const users_id = scanned(users, users_file);
        std::int64_t const roots_id = scanned(root, roots_file);
        ASSERT_TRUE(users_id != 0 && roots_id != 0);
        EXPECT_EQ("op=6", op_outcome(users, ++serial_, users_id, qm::THREAT_OP_REPORT)) << serving().stderr_text();
        EXPECT_EQ("op=6", op_outcome(root, ++serial_, roots_id, qm::THREAT_OP_REPORT)) << serving().stderr_text();

        // Cures on both roads, of a threat and of an entry.
        struct road_t
        {
            char const* name;
            char const* mount;
        };
        road_t const roads[] = {
            {"stage road", "size=4m,mode=1777"},
            {"descriptor road", "size=4m,mode=0755,uid=1000,gid=1000"},
        };
        for (road_t const& road : roads) {
            SCOPED_TRACE(road.name);
            tmpfs_mount_t top(road.mount);
            ASSERT_TRUE(top.valid()) << top.reason();
            std::string const file = plant(top.path(), "c", user);
            std::string const q = top.path() + "/" + px_qdir_name;
            ASSERT_EQ(0, ::mkdir(q.c_str(), 0700));
            std::string const entry = "0123abcd-0000-4000-8000-0000000000b" + std::to_string(n);
            ASSERT_NO_FATAL_FAILURE(plant_user_entry(q, entry, "e", user));
            std::string const data = q + "/" + entry + ".d2";
            std::string const info = q + "/" + entry + ".i2";
            std::string const planted = read_file_or_empty(info);

            // A client of its own: one scan's subscription per link.
            client_peer_t curing(px_client_socket(serving(), user));
            std::int64_t const id = scanned(curing, file);
            ASSERT_NE(0, id);
            S const cured = answer(curing, px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE),
                                   S::THREATS_OP_RESPONSE);
            EXPECT_EQ("op=1 error=" + std::to_string(qm::EC_INVALID_STATE), px_op_outcome(cured));
            EXPECT_EQ(0u, cured.error().what().rfind(refusal, 0)) << cured.ShortDebugString();
            EXPECT_TRUE(serving().has_line("Error: Cure failed: " + cured.error().what() + ": \"" + file + "\""))
                << serving().stderr_text();
            EXPECT_EQ(mark, read_file_or_empty(file));

            curing.send(px_client_message(M::SUBSCRIBE_TO_QUARANTINE));
            M discover = px_client_message(M::DISCOVERY_QUARANTINE_REQUEST);
            discover.add_qpath(top.path());
            curing.send(discover);
            expect(curing, S::DISCOVERY_QUARANTINE_RESPONSE, 20000);
            std::string row_id;
            ASSERT_TRUE(px_eventually([&] {
                row_id = px_sqlite_shell(qdb, "SELECT file_id FROM file WHERE CAST(uuid AS TEXT) = '" + entry + "';");
                return !row_id.empty();
            })) << serving().stderr_text();
            S const entry_cured = answer(
                curing, px_quarantine_op_message(++serial_, qm::QENTRY_ACTION_CURE, std::stoll(row_id)),
                S::QUARANTINE_OP_RESPONSE);
            EXPECT_EQ(qm::EC_INVALID_STATE, entry_cured.error().code()) << entry_cured.ShortDebugString();
            EXPECT_EQ(0u, entry_cured.error().what().rfind(refusal, 0)) << entry_cured.ShortDebugString();
            EXPECT_FALSE(entry_cured.has_q_op());
            EXPECT_TRUE(serving().has_line("Error: Quarantine: entry " + entry + " (\"" + tree.path() + "/e\") not cured: "
                                           + entry_cured.error().what()))
                << serving().stderr_text();
            EXPECT_EQ("kelpra: cure\n", read_file_or_empty(data));
            EXPECT_EQ(planted, read_file_or_empty(info)) << "the entry is recorded as it was";
        }
        EXPECT_TRUE(engine->cure_paths().empty()) << "nothing is handed to an engine that cannot see it";
        EXPECT_EQ(1u, lines_starting(told)) << serving().stderr_text();
        EXPECT_NE(std::string::npos, serving().stderr_text().find("run the engine in the daemon's mount namespace"));
    }
}

} // namespace engine_namespace_e2e
