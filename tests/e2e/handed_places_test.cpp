// What the engine is handed for a cure, and for a scan, names no process:
// the cure's stage or the checked file is bound in the daemon's handed
// places in var_lib_dir, and the daemon's descriptors through a binding of
// its own "/proc/<pid>/fd". A late engine meets that stage or file, or
// nothing, whatever becomes of the daemon, whoever takes its pid after it
// and whichever of the engine's processes ends first.
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/dir_names.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "e2e/handed_places.h"
#include "core/px_handed_dir.h"
#include "core/px_var_lib_lock.h"
#include "kelpra/kelpra_cure.h"

namespace handed_places_e2e {

using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;
std::string const roots_text = "root's own\n";

// A process of `uid` made on the pid `pid` (clone3 with set_tid) that holds
// the directory `dir` and the file `file`, both opened as that uid read
// only, on every descriptor from 3 to 255 (the directory on the odd ones),
// until it is killed.
class squatter_t
{
public:
    squatter_t(pid_t pid, std::uint32_t uid, std::string const& dir, std::string const& file)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        struct clone_args args {};
        args.exit_signal = SIGCHLD;
        args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
        args.set_tid_size = 1;
        long const made = ::syscall(SYS_clone3, &args, sizeof args);
        if (made == 0) {
            // Only system calls from here: the test's other threads are not
            // in this process.
            ::close(ready[0]);
            if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0
                || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
                ::_exit(2);
            int const d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            int const f = ::open(file.c_str(), O_RDONLY);
            int const w = ::fcntl(ready[1], F_DUPFD, 400);
            int const dd = ::fcntl(d, F_DUPFD, 401);
            int const ff = ::fcntl(f, F_DUPFD, 402);
            if (d < 0 || f < 0 || w < 0 || dd < 0 || ff < 0)
                ::_exit(3);
            for (int n = 3; n <= 255; ++n)
                if (::dup2(n % 2 ? dd : ff, n) != n)
                    ::_exit(4);
            char const one = '1';
            if (::write(w, &one, 1) != 1)
                ::_exit(5);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        if (made > 0) {
            pid_ = static_cast<pid_t>(made);
            char got = 0;
            held_ = ::read(ready[0], &got, 1) == 1;
        } else {
            why_ = std::string("clone3: ") + std::strerror(errno);
        }
        ::close(ready[0]);
    }
    ~squatter_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    squatter_t(squatter_t const&) = delete;
    squatter_t& operator=(squatter_t const&) = delete;

    pid_t pid() const { return pid_; }
    // It holds what it was to hold.
    bool holding() const { return held_; }
    std::string const& why() const { return why_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
    std::string why_;
};

// `path` resolves to nothing, to the file (`dev`, `ino`), or to the
// socket inode a file is bound on in the handed places, which nothing can
// open (a daemon killed between taking a binding off and removing its name
// leaves it so).
testing::AssertionResult nothing_but(std::string const& path, struct stat const& file)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return testing::AssertionSuccess() << "nothing";
    if (st.st_dev == file.st_dev && st.st_ino == file.st_ino)
        return testing::AssertionSuccess() << "the cure's own file";
    struct stat places {};
    if (S_ISSOCK(st.st_mode) && ::stat(path.substr(0, path.rfind('/')).c_str(), &places) == 0
        && places.st_dev == st.st_dev)
        return testing::AssertionSuccess() << "the bare place of the cure's file";
    return testing::AssertionFailure() << path << " resolves to inode " << st.st_ino << " of device " << st.st_dev;
}

class HandedPlaces : public threats_fixture_t
{
protected:
    explicit HandedPlaces(pellax_options_t options = {}) : threats_fixture_t(std::move(options)) {}

    // The handed places of the fixture's var_lib_dir.
    std::string places() const { return lib.path() + "/" + px_handed_dir_t::name; }

    // Root's directory with root's 0644 file "x" in it.
    std::string roots_dir(std::string const& name)
    {
        std::string const dir = tree.path() + "/" + name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        std::ofstream(dir + "/x") << roots_text;
        EXPECT_EQ(0, ::chmod((dir + "/x").c_str(), 0644));
        return dir;
    }

    // The threat id of `file` as `client` registers it by a scan of its
    // directory.
    std::int64_t threat_of(client_peer_t& client, std::string const& file)
    {
        scan_inbox_t box;
        auto ids = scan(client, box, file.substr(0, file.rfind('/')));
        EXPECT_EQ(1u, ids.count(file)) << daemon.stderr_text();
        return ids.count(file) ? ids[file] : 0;
    }
};

} // namespace

// A user's cure is at the engine, which goes on with it later (after
// dropping the link, or holding it); the daemon is stopped, or killed; a
// process of the user's takes the daemon's pid and holds root's directory
// and root's file on descriptors 3-255; then the engine cures. Root's file
// stays as it was, and what the engine was handed resolves to the user's
// own file or to nothing; so does the daemon's own descriptor directory as
// it was handed for scans. A daemon started again after the kill detaches
// what the earlier one left (if no other test's daemon, starting meanwhile
// in the same mount namespace, has done so first). On the stage road (a sticky tmpfs whose top is
// root's) and the descriptor road (a tmpfs whose top is the user's).
TEST_F(HandedPlaces, ALateEngineMeetsNothingOfTheUsersAfterTheDaemonEnds)
{
    struct row_t
    {
        char const* road;
        char const* mount;
        int signal;
        char const* mark;
    };
    row_t const rows[] = {
        {"stage", "size=4m,mode=1777", SIGTERM, "kelpra: cure when told, drops\n"},
        {"stage", "size=4m,mode=1777", SIGKILL, "kelpra: cure when told, drops\n"},
        {"stage", "size=4m,mode=1777", SIGKILL, "kelpra: cure when told\n"},
        {"descriptor", "size=4m,mode=0755,uid=1000,gid=1000", SIGTERM, "kelpra: cure when told, drops\n"},
        {"descriptor", "size=4m,mode=0755,uid=1000,gid=1000", SIGKILL, "kelpra: cure when told, drops\n"},
        {"descriptor", "size=4m,mode=0755,uid=1000,gid=1000", SIGKILL, "kelpra: cure when told\n"},
    };
    std::unique_ptr<pellax_process_t> again;
    std::string again_socket;
    unsigned n = 0;
    for (row_t const& row : rows) {
        ++n;
        SCOPED_TRACE(std::string(row.road) + " road, " + (row.signal == SIGTERM ? "SIGTERM, " : "kill -9, ") + row.mark);
        pellax_process_t& serving = again ? *again : daemon;
        tmpfs_mount_t top(row.mount);
        ASSERT_TRUE(top.valid()) << top.reason();
        std::string const go = tree.path() + "/go" + std::to_string(n);
        std::string const file = plant(top.path(), "u", user, row.mark + go + "\n");
        struct stat users_file {};
        ASSERT_EQ(0, ::stat(file.c_str(), &users_file));
        std::string const dir = roots_dir("r" + std::to_string(n));
        std::string const victim = dir + "/x";

        client_peer_t client(px_client_socket(serving, user));
        scan_inbox_t box;
        auto ids = scan_on(serving, client, box, file.substr(0, file.rfind('/')));
        ASSERT_EQ(1u, ids.count(file)) << serving.stderr_text();
        std::size_t const before = handed_paths(engine->log()).size();
        client.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
        ASSERT_TRUE(px_answer_kp(serving, engine->socket_path()));
        ASSERT_TRUE(px_eventually([&] { return handed_paths(engine->log()).size() > before; })) << engine->log();
        std::string const handed = handed_paths(engine->log()).at(before);
        EXPECT_EQ(std::string::npos, handed.find("/proc/")) << handed;
        EXPECT_EQ(0u, handed.rfind(places() + "/", 0)) << handed;
        std::string const scans_fd = places() + "/fd/3";
        struct stat st {};
        EXPECT_EQ(0, ::stat(scans_fd.c_str(), &st)) << "the daemon's descriptors are bound while it runs";

        pid_t const old = serving.pid();
        serving.signal(row.signal);
        EXPECT_NE(-1, serving.wait_exit()) << serving.end_text();
        if (row.signal == SIGTERM) {
            EXPECT_NE(0, ::stat(handed.c_str(), &st)) << "a stop detaches what was handed";
        }

        squatter_t squatter(old, user, dir, victim);
        ASSERT_TRUE(squatter.holding()) << squatter.why();
        ASSERT_EQ(old, squatter.pid());

        std::ofstream(go) << "go\n";
        ASSERT_TRUE(px_eventually([&] { return told(engine->log(), handed); })) << engine->log();
        EXPECT_EQ(roots_text, read_file_or_empty(victim));
        EXPECT_EQ(std::set<std::string>{"x"}, px_names_in(dir));
        EXPECT_TRUE(nothing_but(handed, users_file));
        EXPECT_NE(0, ::stat(scans_fd.c_str(), &st)) << "the daemon's descriptors, after its end, are nobody's";
        if (row.signal == SIGTERM) {
            EXPECT_NE(std::string::npos, engine->log().find(": told, cure of " + handed + ": not cured"))
                << engine->log();
            EXPECT_EQ(row.mark + go + "\n", read_file_or_empty(file));
        }

        // Started again, the daemon detaches what the earlier one left.
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        again.reset();
        again = std::make_unique<pellax_process_t>();
        ASSERT_TRUE(again->configure(config)) << again->stderr_text();
        ASSERT_TRUE(px_eventually([&] { return ::stat((places() + "/fd/3").c_str(), &st) == 0; }))
            << again->stderr_text();
        EXPECT_EQ(std::set<std::string>{"fd"}, px_names_in(places()));
        EXPECT_NE(0, ::stat(handed.c_str(), &st)) << handed;
        EXPECT_EQ(roots_text, read_file_or_empty(victim));
    }
}

// An engine whose listening process forks the workers that accept: a
// worker has a user's cure of a file on the user's own mount (the file
// itself handed), drops the link and goes on; the listening process ends
// (as a server's master on a reload). Meanwhile another user's cure is made,
// and root scans root's tree, each file of which the engine holds a while.
// The worker goes on while root's scan holds root's files open: it meets
// nothing, and root's files and the other user's cure are as they should be.
TEST_F(HandedPlaces, AListenerThatEndsWhileAWorkerHasTheRequestFreesNothing)
{
    kelpra_options_t options;
    options.workers = 2;
    options.rules = "delay */rootscan*/x 2000\n";
    engine = std::make_unique<kelpra_process_t>(options);
    ASSERT_TRUE(px_eventually([&] { return engine->workers().size() == 2; })) << engine->log();

    tmpfs_mount_t own("size=4m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(own.valid()) << own.reason();
    tmpfs_mount_t top("size=8m,mode=1777");
    ASSERT_TRUE(top.valid()) << top.reason();
    std::string const go = tree.path() + "/go";
    std::string const file = own.path() + "/x";
    std::ofstream(file) << "kelpra: cure when told, drops\n" + go + "\n";
    ASSERT_EQ(0, ::chown(file.c_str(), user, user));
    std::uint32_t const other = 1001;
    std::string const others = plant(top.path(), "v", other, "kelpra: cure\n");
    std::vector<std::string> roots;
    for (int i = 0; i < 40; ++i)
        roots.push_back(roots_dir("rootscan" + std::to_string(i)) + "/x");

    client_peer_t users(client_socket(user));
    client_peer_t others_client(client_socket(other));
    scan_inbox_t box;
    auto ids = scan(users, box, own.path());
    ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();
    std::int64_t const others_id = threat_of(others_client, others);
    ASSERT_NE(0, others_id);

    users.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(px_eventually([&] { return !handed_paths(engine->log()).empty(); })) << engine->log();
    std::string const handed = handed_paths(engine->log()).front();
    engine->end_listener();

    // In between: the other user's cure.
    others_client.send(px_threat_op_message(++serial_, others_id, qm::THREAT_OP_CURE));
    std::string others_outcome;
    ASSERT_TRUE(serve_lookups_until([&] {
        S message;
        if (others_client.receive(message, 10) && message.tag() == S::THREATS_OP_RESPONSE)
            others_outcome = px_op_outcome(message);
        return !others_outcome.empty();
    })) << daemon.stderr_text();
    EXPECT_EQ("op=1", others_outcome) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(others));

    // Root's scan of its tree holds root's files open at the engine when
    // the worker goes on.
    client_peer_t scanner(socket_path);
    scanner.send(px_start_message(++serial_, tree.path()));
    auto const roots_at_engine = [&] {
        std::size_t n = 0;
        for (auto const& e : engine->journal())
            n += e.request.has_scan_file_request() && !e.request.scan_file_request().cure()
                 && e.request.scan_file_request().path().find("/rootscan") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(serve_lookups_until([&] { return roots_at_engine() >= 2; })) << engine->log();
    std::ofstream(go) << "go\n";
    ASSERT_TRUE(px_eventually([&] { return told(engine->log(), handed); })) << engine->log();
    EXPECT_NE(std::string::npos, engine->log().find(": told, cure of " + handed + ": not cured")) << engine->log();
    for (auto const& p : roots)
        EXPECT_EQ(roots_text, read_file_or_empty(p)) << p;
    // The daemon may have handed the user's cure again on a new link after
    // the drop; that one's worker then cures the user's own file when told.
    std::string const users_now = read_file_or_empty(file);
    EXPECT_TRUE(users_now == "kelpra: cure when told, drops\n" + go + "\n" || users_now == kelpra_cured_text)
        << users_now << engine->log();
}

// While a user's cure is at the engine, its file bound in the handed places,
// root scans var_lib_dir: the handed places are passed over, so neither the
// user's bound file nor the daemon's own descriptors are scanned as files
// there. A user's scan of var_lib_dir passes them over as a quarantine
// directory it may not read: a line that says so, no error.
TEST_F(HandedPlaces, RootsAndAUsersScansOfVarLibDirPassOverThem)
{
    tmpfs_mount_t top("size=4m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(top.valid()) << top.reason();
    std::string const go = tree.path() + "/go";
    std::string const file = top.path() + "/x";
    std::ofstream(file) << "kelpra: cure when told\n" + go + "\n";
    ASSERT_EQ(0, ::chown(file.c_str(), user, user));
    client_peer_t users(client_socket(user));
    scan_inbox_t box;
    auto ids = scan(users, box, top.path());
    ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();
    users.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(px_eventually([&] { return !handed_paths(engine->log()).empty(); })) << engine->log();
    std::string const handed = handed_paths(engine->log()).front();
    struct stat st {};
    ASSERT_EQ(0, ::stat(handed.c_str(), &st)) << "bound while the engine is at it";

    client_peer_t root(socket_path);
    scan_inbox_t roots_box;
    auto const found = scan(root, roots_box, lib.path());
    for (auto const& f : found)
        EXPECT_NE(0u, f.first.rfind(places(), 0)) << f.first;
    EXPECT_EQ(0u, found.count(handed));

    ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755)) << "var_lib_dir open to every user";
    std::string const users_socket = client_socket(user);
    std::atomic<bool> ended{false};
    child_result_t users_scan;
    std::thread tool([&] {
        users_scan = run_program(PX_BINARY_DIR "/tools/pellax-client",
                                 {"pellax-client", "--socket", users_socket, "scan", lib.path()}, {});
        ended = true;
    });
    bool const served = serve_lookups_until([&] { return ended.load(); });
    tool.join();
    ASSERT_TRUE(served) << daemon.stderr_text();
    std::string const passed = places() + ": passed over: the daemon's private places for the scanning engine: "
                                          "nothing of anyone's to scan";
    std::istringstream lines(users_scan.out);
    std::size_t passed_lines = 0;
    // The one error is the daemon's lock file (root's, 0600), as in any
    // user's scan of var_lib_dir.
    std::string const lock_closed = lib.path() + "/" + px_var_lib_lock_t::file_name + ": Permission denied";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(places(), 0) == 0) {
            EXPECT_EQ(passed, line);
        }
        if (line.find("Permission denied") != std::string::npos) {
            EXPECT_EQ(lock_closed, line);
        }
        passed_lines += line == passed;
    }
    EXPECT_EQ(1u, passed_lines) << users_scan.out;
    EXPECT_NE(std::string::npos, users_scan.err.find(" 0 threats, 1 error, 1 passed over, ")) << users_scan.err;

    std::ofstream(go) << "go\n";
    EXPECT_EQ("op=1", px_op_outcome(expect(users, S::THREATS_OP_RESPONSE, 20000))) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file));
}

class HandedPlacesAt256 : public HandedPlaces
{
protected:
    static pellax_options_t limited()
    {
        pellax_options_t options;
        options.nofile_soft = 256;
        options.nofile_hard = 256;
        return options;
    }
    HandedPlacesAt256() : HandedPlaces(limited()) {}
};

// Under a descriptor limit of 256, 40 uids each have a cure on which the
// engine drops the link every time, all at once, until each is given up.
// Then a uid that had none has its cure handed to the engine and done, and
// so has root's cure of that uid's file, each within the wait limit.
TEST_F(HandedPlacesAt256, FortyUidsThatLostTheirEngineLeaveAnotherUidsCureAndRootsServed)
{
    tmpfs_mount_t top("size=16m,mode=1777");
    ASSERT_TRUE(top.valid()) << top.reason();
    struct uid_t
    {
        std::uint32_t uid;
        std::unique_ptr<client_peer_t> client;
        std::int64_t id = 0;
        std::string outcome;
    };
    std::vector<uid_t> keepers;
    for (std::uint32_t i = 0; i < 40; ++i) {
        uid_t u{2000 + i, nullptr, 0, std::string()};
        std::string const file = plant(top.path(), "k" + std::to_string(i), u.uid, "kelpra: cure drops always\n");
        u.client = std::make_unique<client_peer_t>(client_socket(u.uid));
        u.id = threat_of(*u.client, file);
        ASSERT_NE(0, u.id);
        keepers.push_back(std::move(u));
    }
    for (auto& u : keepers)
        u.client->send(px_threat_op_message(++serial_, u.id, qm::THREAT_OP_CURE));
    // Each given up once the engine closed the link on its every attempt,
    // or answered busy when its turn at the engine did not come in time (a
    // slow machine: 40 cures share three turns).
    std::string const given_up = "Error: Cure failed: the scanning engine closed the link on every attempt: ";
    std::string const busy = "Info: Cure: no turn at the scanning engine within ";
    ASSERT_TRUE(serve_lookups_until([&] {
        std::size_t n = 0;
        for (auto const& line : daemon.stderr_lines())
            n += line.rfind(given_up, 0) == 0 || line.rfind(busy, 0) == 0;
        return n >= keepers.size();
    })) << daemon.stderr_text();
    for (auto& u : keepers)
        u.outcome = px_op_outcome(expect(*u.client, S::THREATS_OP_RESPONSE));
    for (auto const& u : keepers)
        EXPECT_TRUE(u.outcome == "op=1 error=6" || u.outcome == "op=1 error=36")
            << "uid " << u.uid << ": " << u.outcome << ", not given up (the engine closed every link) nor busy";

    std::uint32_t const newcomer = 3000;
    std::string const plain = plant(top.path(), "n", newcomer, "kelpra: cure\n");
    std::string const roots_cure = plant(top.path(), "m", newcomer, "kelpra: cure\n");
    client_peer_t client(client_socket(newcomer));
    client_peer_t root(socket_path);
    std::int64_t const id = threat_of(client, plain);
    std::int64_t const roots_id = threat_of(root, roots_cure);
    ASSERT_TRUE(id != 0 && roots_id != 0);
    auto const asked = std::chrono::steady_clock::now();
    client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
    root.send(px_threat_op_message(++serial_, roots_id, qm::THREAT_OP_CURE));
    std::string outcome, roots_outcome;
    ASSERT_TRUE(serve_lookups_until([&] {
        S message;
        if (outcome.empty() && client.receive(message, 5) && message.tag() == S::THREATS_OP_RESPONSE)
            outcome = px_op_outcome(message);
        if (roots_outcome.empty() && root.receive(message, 5) && message.tag() == S::THREATS_OP_RESPONSE)
            roots_outcome = px_op_outcome(message);
        return !outcome.empty() && !roots_outcome.empty();
    })) << daemon.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60)) << "the wait limit";
    EXPECT_EQ("op=1", outcome) << daemon.stderr_text();
    EXPECT_EQ("op=1", roots_outcome) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(plain));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(roots_cure));
    EXPECT_FALSE(daemon.has_line_starting("Error: Cure failed: too many descriptors")) << daemon.stderr_text();
}

// A daemon whose wait limit is short, for cures that wait for a turn at
// the engine.
class HealerTurns : public HandedPlaces
{
protected:
    static constexpr unsigned wait_limit_ms = 10000;
    static pellax_options_t short_wait()
    {
        pellax_options_t options;
        options.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(wait_limit_ms);
        return options;
    }
    HealerTurns() : HandedPlaces(short_wait()) {}
};

// 40 uids each ask for a cure that the engine holds until told; three of
// them are at the engine at once, the others wait for a turn. Every one of
// those is answered within the wait limit that the engine is busy, in words
// that say to try again, its file as it was; so is a uid that had none, or
// its cure is done; root's cure of that uid's file is done within it. Told,
// the engine cures the three.
TEST_F(HealerTurns, FortyUidsWhoseCuresTheEngineHoldsLeaveEveryCureAnsweredInTime)
{
    tmpfs_mount_t top("size=16m,mode=1777");
    ASSERT_TRUE(top.valid()) << top.reason();
    std::string const go = tree.path() + "/go";
    std::string const held = "kelpra: cure when told\n" + go + "\n";
    struct asker_t
    {
        std::uint32_t uid = 0;
        std::string file;
        std::unique_ptr<client_peer_t> client;
        std::int64_t id = 0;
        S answer;
        bool answered = false;
        std::chrono::steady_clock::duration took{};
    };
    std::vector<asker_t> keepers;
    for (std::uint32_t i = 0; i < 40; ++i) {
        asker_t k;
        k.uid = 2000 + i;
        k.file = plant(top.path(), "k" + std::to_string(i), k.uid, held);
        k.client = std::make_unique<client_peer_t>(client_socket(k.uid));
        k.id = threat_of(*k.client, k.file);
        ASSERT_NE(0, k.id);
        keepers.push_back(std::move(k));
    }
    std::uint32_t const newcomer = 1000;
    asker_t users;
    users.uid = newcomer;
    users.file = plant(top.path(), "n", newcomer, "kelpra: cure\n");
    users.client = std::make_unique<client_peer_t>(client_socket(newcomer));
    users.id = threat_of(*users.client, users.file);
    asker_t roots;
    roots.uid = 0;
    roots.file = plant(top.path(), "m", newcomer, "kelpra: cure\n");
    roots.client = std::make_unique<client_peer_t>(socket_path);
    roots.id = threat_of(*roots.client, roots.file);
    ASSERT_TRUE(users.id != 0 && roots.id != 0);

    auto const send = [&](asker_t& a) { a.client->send(px_threat_op_message(++serial_, a.id, qm::THREAT_OP_CURE)); };
    auto const sent = std::chrono::steady_clock::now();
    for (auto& k : keepers)
        send(k);
    auto const at_engine = [&] { return engine->cure_paths().size(); };
    ASSERT_TRUE(serve_lookups_until([&] { return at_engine() >= 3; })) << daemon.stderr_text();
    auto const asked = std::chrono::steady_clock::now();
    send(users);
    send(roots);
    auto const receive = [](asker_t& a, std::chrono::steady_clock::time_point since) {
        S message;
        if (!a.answered && a.client->receive(message, 5) && message.tag() == S::THREATS_OP_RESPONSE) {
            a.answer = message;
            a.answered = true;
            a.took = std::chrono::steady_clock::now() - since;
        }
        return a.answered;
    };
    std::size_t const holding = 3;
    ASSERT_TRUE(serve_lookups_until([&] {
        std::size_t n = 0;
        for (auto& k : keepers)
            n += receive(k, sent);
        bool const users_answered = receive(users, asked);
        bool const roots_answered = receive(roots, asked);
        return users_answered && roots_answered && n >= keepers.size() - holding;
    })) << daemon.stderr_text();

    auto const limit = std::chrono::milliseconds(wait_limit_ms);
    EXPECT_LT(roots.took, limit);
    EXPECT_EQ("op=1", px_op_outcome(roots.answer)) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(roots.file));
    auto const busy = [&](asker_t const& a) {
        return px_op_outcome(a.answer) == "op=1 error=36"
               && a.answer.error().what().find("busy") != std::string::npos
               && a.answer.error().what().find("try again") != std::string::npos;
    };
    EXPECT_LT(users.took, limit);
    if (busy(users))
        EXPECT_EQ("kelpra: cure\n", read_file_or_empty(users.file));
    else
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(users.file)) << px_op_outcome(users.answer) << " "
                                                                     << users.answer.error().what();
    std::vector<asker_t*> at_work;
    for (auto& k : keepers) {
        if (!k.answered) {
            at_work.push_back(&k);
            continue;
        }
        SCOPED_TRACE("uid " + std::to_string(k.uid));
        EXPECT_LT(k.took, limit);
        EXPECT_TRUE(busy(k)) << px_op_outcome(k.answer) << " " << k.answer.error().what();
        EXPECT_EQ(held, read_file_or_empty(k.file));
    }
    // No uid took another's turn: the three at the engine are the only ones
    // of the 40 it was handed, besides root's cure and the newcomer's.
    ASSERT_EQ(holding, at_work.size());
    EXPECT_EQ(holding + 1 + (busy(users) ? 0 : 1), engine->cure_paths().size());

    std::ofstream(go) << "go\n";
    ASSERT_TRUE(serve_lookups_until([&] {
        bool all = true;
        for (auto* k : at_work)
            all = receive(*k, sent) && all;
        return all;
    })) << daemon.stderr_text();
    for (auto* k : at_work) {
        EXPECT_EQ("op=1", px_op_outcome(k->answer)) << "uid " << k->uid;
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(k->file)) << "uid " << k->uid;
    }
}

} // namespace handed_places_e2e
