// What the engine reaches of the daemon's is found by trying it, never
// guessed from the process that made its socket: a listener another process
// made (socket activation) while the engine serves from a mount namespace of
// its own, workers that move to namespaces of their own after the fork, an
// engine chrooted with a /proc inside, and a daemon that cannot read the
// engine's namespace at all (no CAP_SYS_PTRACE). Scans reach the engine by a
// form it opens, before and after a restart of the daemon; every cure is done
// or refused 69 with the reason, never answered 23 or 33; the Error once.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/client_peer.h"
#include "common/proc_root.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "kelpra/kelpra_cure.h"

namespace engine_reach_e2e {

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;
std::string const mark = "kelpra: cure\n";
// The two reasons a refusal may give: the engine's namespace named, when the
// daemon can read it, or the plain fact.
std::string const other_namespace = "the scanning engine runs in another mount namespace (mnt:[";
std::string const not_seen = "the scanning engine cannot see the files the daemon hands it for cures";
std::string const refused_all = "and every cure is refused";

// A listening socket at `path` made by this process, as a service manager
// makes one for the engine it starts; -1 when it cannot be made.
int listen_at(std::string const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

class EngineReach : public threats_fixture_t
{
protected:
    // Ends an engine that unshare(1) forked into a pid namespace of its
    // own: unshare waits on, deaf to SIGTERM, until its child ends.
    void end_forked_engine()
    {
        std::string const self = std::to_string(engine->pid());
        std::ifstream children("/proc/" + self + "/task/" + self + "/children");
        for (pid_t child = 0; children >> child;)
            ::kill(child, SIGTERM);
        engine.reset();
    }

    pellax_process_t& serving() { return again_ ? *again_ : daemon; }

    void stop_serving()
    {
        serving().signal(SIGTERM);
        EXPECT_NE(-1, serving().wait_exit()) << serving().end_text();
    }

    // The daemon again on the same var_lib_dir.
    void start_again(bool without_ptrace)
    {
        stop_serving();
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        pellax_options_t options;
        options.without_ptrace = without_ptrace;
        again_.reset();
        again_ = std::make_unique<pellax_process_t>(options);
        ASSERT_TRUE(again_->configure(config)) << again_->stderr_text();
        ASSERT_TRUE(again_->wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"", 15000))
            << again_->stderr_text();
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

    S cure(client_peer_t& client, std::int64_t id)
    {
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        EXPECT_TRUE(px_answer_kp(serving(), engine->socket_path())) << serving().stderr_text();
        S got;
        while (client.receive(got, 20000))
            if (got.tag() == S::THREATS_OP_RESPONSE)
                return got;
        ADD_FAILURE() << "no answer to the cure\n" << serving().stderr_text();
        return S();
    }

    std::size_t lines_with(std::string const& text)
    {
        std::size_t n = 0;
        for (auto const& line : serving().stderr_lines())
            n += line.find(text) != std::string::npos;
        return n;
    }

private:
    std::unique_ptr<pellax_process_t> again_;
};

} // namespace

// For each engine, before and after a restart of the daemon: uid 1000's and
// root's scans find their marked files; uid 1000's cures on the stage road
// (a sticky mount whose top is root's) and the descriptor road (a mount
// whose top is the user's) are done where the engine reaches the handed
// places, else refused 69 with the reason, the file as it was and nothing
// handed for a cure; the Error once per daemon.
TEST_F(EngineReach, ScansFindTheFileAndCuresAreDoneOrRefusedWithTheReason)
{
    struct row_t
    {
        char const* engine;
        bool cures_done;
    };
    row_t const rows[] = {
        {"a listener another process made, the engine in a namespace of its own", false},
        {"a listener another process made, the engine in the daemon's namespace", true},
        {"workers that move to namespaces of their own after the fork", false},
        {"a chroot with /proc inside", false},
        {"a daemon without CAP_SYS_PTRACE, the engine in a namespace of its own", false},
    };
    int n = 0;
    for (row_t const& row : rows) {
        SCOPED_TRACE(row.engine);
        ++n;
        engine.reset();
        scratch_dir_t sockets("engine-listener");
        std::unique_ptr<proc_root_t> root;
        kelpra_options_t options;
        bool without_ptrace = false;
        switch (n) {
        case 1:
        case 2:
            options.socket_path = sockets.path() + "/kelpra.sock";
            options.listen_fd = listen_at(options.socket_path);
            ASSERT_LE(0, options.listen_fd) << std::strerror(errno);
            if (n == 1)
                options.wrapper = {"unshare", "-m", "--propagation", "slave"};
            break;
        case 3:
            options.workers = 2;
            options.workers_unshare = true;
            break;
        case 4:
            root = std::make_unique<proc_root_t>();
            if (!root->valid())
                GTEST_SKIP() << root->reason();
            options.chroot_dir = root->path();
            break;
        default:
            without_ptrace = true;
            options.wrapper = {"unshare", "-m", "--propagation", "slave"};
            break;
        }
        engine = std::make_unique<kelpra_process_t>(options);
        if (options.listen_fd >= 0)
            ::close(options.listen_fd);

        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "started after the engine" : "restarted");
            ASSERT_NO_FATAL_FAILURE(start_again(without_ptrace));
            std::string const tag = std::to_string(n) + "-" + std::to_string(run);
            std::string const users_file = plant(tree.path(), "u" + tag, user);
            std::string const roots_file = plant(tree.path(), "r" + tag, 0);
            client_peer_t users(px_client_socket(serving(), user));
            client_peer_t roots(px_client_socket(serving(), 0));
            EXPECT_NE(0, scanned(users, users_file));
            EXPECT_NE(0, scanned(roots, roots_file));

            char const* const mounts[] = {"size=4m,mode=1777", "size=4m,mode=0755,uid=1000,gid=1000"};
            for (char const* mount : mounts) {
                SCOPED_TRACE(mount);
                tmpfs_mount_t top(mount);
                ASSERT_TRUE(top.valid()) << top.reason();
                std::string const file = plant(top.path(), "c", user);
                client_peer_t curing(px_client_socket(serving(), user));
                std::int64_t const id = scanned(curing, file);
                ASSERT_NE(0, id);
                std::size_t const handed = engine->cure_paths().size();
                S const cured = cure(curing, id);
                if (row.cures_done) {
                    EXPECT_EQ("op=1", px_op_outcome(cured)) << cured.ShortDebugString() << serving().stderr_text();
                    EXPECT_EQ(std::string(kelpra_cured_text), read_file_or_empty(file));
                    continue;
                }
                EXPECT_EQ("op=1 error=" + std::to_string(qm::EC_INVALID_STATE), px_op_outcome(cured))
                    << cured.ShortDebugString() << serving().stderr_text() << engine->log();
                std::string const& why = cured.error().what();
                EXPECT_TRUE(why.rfind(other_namespace, 0) == 0 || why.rfind(not_seen, 0) == 0) << why;
                EXPECT_EQ(mark, read_file_or_empty(file));
                EXPECT_EQ(handed, engine->cure_paths().size()) << "nothing is handed for a cure";
            }
            EXPECT_EQ(row.cures_done ? 0u : 1u, lines_with(refused_all)) << serving().stderr_text();
        }
    }
}

// An engine in a pid namespace with a /proc of its own, where
// "/proc/<daemon pid>/fd/<n>" names some other process or none. Made
// before the daemon's start, it sees none of the daemon's mounts either: the
// scan ends "Kelpra is not available", and the Error and the client say the
// engine cannot see the daemon's files, never "File not found"; nothing of
// another process is read. Made after, it was given the daemon's descriptor
// mount with its namespace: scans of uid 1000 and root find their files
// through it, and a cure is refused 69.
TEST_F(EngineReach, AnEngineWithAProcOfItsOwnIsNeverHandedAnotherProcesssDescriptor)
{
    kelpra_options_t options;
    options.wrapper = {"unshare", "-p", "-f", "--mount-proc"};
    engine = std::make_unique<kelpra_process_t>(options);
    ASSERT_NO_FATAL_FAILURE(start_again(false));
    std::string const file = plant(tree.path(), "before", 0);
    std::string const told = "the scanning engine cannot see the daemon's files";
    program_run_t run(PX_BINARY_DIR "/tools/pellax-client",
                      {"pellax-client", "--socket", px_client_socket(serving(), 0), "--timeout", "60", "scan",
                       file.substr(0, file.rfind('/'))},
                      {});
    EXPECT_TRUE(px_answer_kp(serving(), engine->socket_path())) << serving().stderr_text();
    child_result_t const r = run.wait();
    EXPECT_NE(0, r.status);
    // The client says what the daemon said, no cause of its own.
    EXPECT_NE(std::string::npos, (r.out + r.err).find("task 1 ended: Kelpra is not available (" + told))
        << r.out << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("names no engine socket")) << r.out << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("File not found")) << r.out << r.err;
    EXPECT_EQ(1u, lines_with("Error: Kelpra: " + told)) << serving().stderr_text();
    EXPECT_TRUE(engine->journal().empty()) << "nothing but the probes reached the engine";

    end_forked_engine();
    engine = std::make_unique<kelpra_process_t>(options);
    std::string const users_file = plant(tree.path(), "after-u", user);
    std::string const roots_file = plant(tree.path(), "after-r", 0);
    client_peer_t users(px_client_socket(serving(), user));
    client_peer_t roots(px_client_socket(serving(), 0));
    std::int64_t const id = scanned(users, users_file);
    EXPECT_NE(0, scanned(roots, roots_file));
    ASSERT_NE(0, id);
    S const cured = cure(users, id);
    EXPECT_EQ("op=1 error=" + std::to_string(qm::EC_INVALID_STATE), px_op_outcome(cured)) << cured.ShortDebugString();
    EXPECT_EQ(mark, read_file_or_empty(users_file));
    end_forked_engine();
}

} // namespace engine_reach_e2e
