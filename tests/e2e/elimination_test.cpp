// Process elimination end to end: before a quarantine or delete the daemon
// kills only the processes that run or map the threat's recorded inode.
// A uid-1000 client swaps its own threat file for something else (a link to
// a victim program that root runs from a root-only directory, a link in
// place of the file's directory, a link to the daemon's own executable)
// before the operation, or, for a threat of a task, while the daemon is
// stopped by the fault injector between the preparation and the
// elimination: nothing is killed, nothing changes, the answer is an error,
// and the daemon answers on.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/fault_shim.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"

using S = px::ServerMessage;
namespace fs = boost::filesystem;

namespace {

// Where the daemon stops at the elimination's look at a threat of a task,
// one rule for each operation's file: the hash worker opens the file with
// open, the eliminator resolves a user's path with openat2 (counted as
// openat), before anything else opens it so.
std::string stop_rule(qm::ThreatOp op)
{
    return std::string("openat:1:stop:*/stop-") + (op == qm::THREAT_OP_DELETE ? "delete" : "quarantine")
           + "/threat.com";
}

std::string exe_of(pid_t pid)
{
    boost::system::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class Elimination : private px_fault_arm_t, public threats_fixture_t
{
protected:
    Elimination()
        : threats_fixture_t(options(stop_rule(qm::THREAT_OP_QUARANTINE) + ";" + stop_rule(qm::THREAT_OP_DELETE)))
    {
    }

    void SetUp() override
    {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root: a socket for uid 1000 and a root-only victim";
        if (!fs_.valid())
            GTEST_SKIP() << fs_.reason();
        if (!victims_.valid())
            GTEST_SKIP() << victims_.reason();
        threats_fixture_t::SetUp();
        ::chmod(fs_.path().c_str(), 0755);
        ::chmod(victims_.path().c_str(), 0755);
        // The victim: a root-owned copy of sleep, running, in a root-only
        // directory (on a file system of its own, so that nothing the daemon
        // might make where a link leads lands on the host's).
        victim_dir = victims_.path() + "/hidden";
        ASSERT_EQ(0, ::mkdir(victim_dir.c_str(), 0700));
        victim = victim_dir + "/threat.com";
        fs::copy_file("/bin/sleep", victim);
        ::chmod(victim.c_str(), 0755);
        victim_bytes = read_file_or_empty(victim);
        victim_run = std::make_unique<program_run_t>(victim, std::vector<std::string>{"threat.com", "600"},
                                                     std::vector<std::string>{});
        for (int i = 0; i < 500 && exe_of(victim_run->pid()) != victim; ++i)
            ::usleep(10000);
        ASSERT_EQ(victim, exe_of(victim_run->pid()));
        daemon_exe = exe_of(daemon.pid());
        ASSERT_FALSE(daemon_exe.empty());
        user_socket = client_socket(1000);
        ASSERT_FALSE(user_socket.empty());
    }

    void arm(bool on) const { set(on); }

    // A directory of uid 1000 below the tmpfs holding its infected
    // threat.com; the file's path.
    std::string user_file(std::string const& dir_name)
    {
        std::string const dir = fs_.path() + "/" + dir_name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), 1000, 1000));
        std::string const path = dir + "/threat.com";
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(kelpra_process_t::test_string().c_str(), f);
        std::fclose(f);
        EXPECT_EQ(0, ::chown(path.c_str(), 1000, 1000));
        return path;
    }

    // The victim and the daemon run on, no kill line names the victim, the
    // victim's file is whole and the daemon answers the next request.
    void expect_nothing_killed(client_peer_t& client)
    {
        EXPECT_TRUE(daemon.running());
        EXPECT_EQ(victim, exe_of(victim_run->pid())) << "the victim runs on";
        std::string const kill_line = "Malicious process " + std::to_string(victim_run->pid()) + " ";
        EXPECT_EQ(std::string::npos, daemon.stderr_text().find(kill_line)) << daemon.stderr_text();
        EXPECT_EQ(victim_bytes, read_file_or_empty(victim));
        struct stat st {};
        EXPECT_EQ(0, ::lstat(victim.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ("error=" + std::to_string(qm::EC_RECORD_NOT_FOUND),
                  op_outcome(client, ++serial_, 999999, qm::THREAT_OP_DELETE))
            << "the daemon answers the next request";
    }

    tmpfs_mount_t fs_;
    tmpfs_mount_t victims_{"size=16m"};
    std::string victim_dir, victim, victim_bytes, daemon_exe, user_socket;
    std::unique_ptr<program_run_t> victim_run;
};

struct swap_t
{
    char const* name;
    // Replaces the file at `path` (in a directory of uid 1000); returns the
    // link made and what it points to.
    std::function<std::pair<std::string, std::string>(Elimination&, std::string const& path)> swap;
    // The answer: 24, as a user's path passes through no link of any kind.
    int error;
    // Also a cure, which is refused (24) before any step as well.
    bool cure = false;
    std::vector<qm::ThreatOp> ops = {qm::THREAT_OP_QUARANTINE, qm::THREAT_OP_DELETE};
};

// The rows of swaps and operations.
std::vector<swap_t> swaps(std::string const& victim, std::string const& victim_dir, std::string const& daemon_exe)
{
    return {
        {"a link at the file's name to the victim program",
         [victim](Elimination&, std::string const& path) {
             fs::remove(path);
             fs::create_symlink(victim, path);
             return std::make_pair(path, victim);
         },
         qm::EC_PERMISSION_DENIED, true},
        {"a link in place of the file's directory, to the victim's directory",
         [victim_dir](Elimination&, std::string const& path) {
             std::string const dir = fs::path(path).parent_path().string();
             fs::rename(dir, dir + ".moved");
             fs::create_directory_symlink(victim_dir, dir);
             return std::make_pair(dir, victim_dir);
         },
         qm::EC_PERMISSION_DENIED},
        {"a link at the name to the daemon's executable",
         [daemon_exe](Elimination&, std::string const& path) {
             fs::remove(path);
             fs::create_symlink(daemon_exe, path);
             return std::make_pair(path, daemon_exe);
         },
         qm::EC_PERMISSION_DENIED, true},
    };
}

} // namespace

TEST_F(Elimination, AStoredThreatSwappedForALinkKillsNothingAndChangesNothing)
{
    int n = 0;
    for (auto const& s : swaps(victim, victim_dir, daemon_exe)) {
        std::vector<qm::ThreatOp> ops = s.ops;
        if (s.cure)
            ops.push_back(qm::THREAT_OP_CURE);
        for (qm::ThreatOp const op : ops) {
            SCOPED_TRACE(std::string(s.name) + ", " + qm::ThreatOp_Name(op));
            client_peer_t client(user_socket);
            std::string const dir_name = "stored" + std::to_string(n++);
            std::string const path = user_file(dir_name);
            scan_inbox_t box;
            auto const ids = scan(client, box, fs_.path() + "/" + dir_name);
            ASSERT_EQ(1u, ids.count(path)) << daemon.stderr_text();
            EXPECT_EQ("op=" + std::to_string(qm::THREAT_OP_REPORT),
                      op_outcome(client, ++serial_, ids.at(path), qm::THREAT_OP_REPORT));
            std::int64_t stored = 0;
            ASSERT_TRUE(px_eventually([&] {
                stored = count("SELECT threat_id FROM threat WHERE CAST(path AS TEXT) = '" + path + "';");
                return stored > 0;
            })) << sql("SELECT * FROM threat;");

            auto const link = s.swap(*this, path);
            std::string const outcome = op_outcome(client, ++serial_, stored, op);
            int const error = op == qm::THREAT_OP_CURE ? qm::EC_PERMISSION_DENIED : s.error;
            EXPECT_EQ("op=" + std::to_string(op) + " error=" + std::to_string(error), outcome);
            EXPECT_EQ(link.second, fs::read_symlink(link.first).string()) << "the link is unchanged";
            expect_nothing_killed(client);
        }
    }
}

// A threat of a task (a temporary id): the daemon stops right as the
// eliminator looks at the file, after the preparation checked it, and the
// name is swapped for a link to the victim then.
TEST_F(Elimination, ATemporaryIdSwappedAfterItsPreparationKillsNothing)
{
    for (qm::ThreatOp const op : {qm::THREAT_OP_QUARANTINE, qm::THREAT_OP_DELETE}) {
        client_peer_t client(user_socket);
        std::string const name = op == qm::THREAT_OP_DELETE ? "stop-delete" : "stop-quarantine";
        SCOPED_TRACE(name);
        std::string const dir = fs_.path() + "/" + name;
        std::string const path = user_file(name);
        scan_inbox_t box;
        auto const ids = scan(client, box, dir);
        ASSERT_EQ(1u, ids.count(path)) << daemon.stderr_text();
        struct go_on_t
        {
            pid_t pid;
            ~go_on_t() { ::kill(pid, SIGCONT); }
        } const go_on{daemon.pid()};
        arm(true);
        client.send(px_threat_op_message(++serial_, ids.at(path), op));
        std::string const stopped = "px_fault_shim: openat #1 stop: " + path;
        ASSERT_TRUE(px_eventually([&] {
            auto const lines = daemon.stderr_lines();
            return std::find(lines.begin(), lines.end(), stopped) != lines.end();
        })) << daemon.stderr_text();
        arm(false);
        fs::remove(path);
        fs::create_symlink(victim, path);
        ASSERT_TRUE(daemon.wait_stopped()) << daemon.stderr_text();
        ASSERT_EQ(0, ::kill(daemon.pid(), SIGCONT));
        S const answer = expect(client, S::THREATS_OP_RESPONSE);
        EXPECT_EQ("op=" + std::to_string(op) + " error=" + std::to_string(qm::EC_PERMISSION_DENIED),
                  px_op_outcome(answer));
        EXPECT_EQ(victim, fs::read_symlink(path).string()) << "the link is unchanged";
        expect_nothing_killed(client);
    }
}

// The threat's inode run under another name (a hard link) is found: the
// process is killed before the delete.
TEST_F(Elimination, AProcessRunningTheThreatUnderAnotherNameIsKilled)
{
    kelpra_options_t options;
    options.rules = "virus */run.exe KP_KNOWN_VIRUS Test.Run\n";
    engine = std::make_unique<kelpra_process_t>(options);
    std::string const dir = fs_.path() + "/linked";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    std::string const file = dir + "/run.exe";
    fs::copy_file("/bin/sleep", file);
    ::chmod(file.c_str(), 0755);
    std::string const other_name = dir + "/another-name";
    ASSERT_EQ(0, ::link(file.c_str(), other_name.c_str()));
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto const ids = scan(client, box, dir);
    ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();

    program_run_t running(other_name, {"another-name", "600"}, {});
    for (int i = 0; i < 500 && exe_of(running.pid()) != other_name; ++i)
        ::usleep(10000);
    ASSERT_EQ(other_name, exe_of(running.pid()));
    EXPECT_EQ("op=" + std::to_string(qm::THREAT_OP_DELETE),
              op_outcome(client, ++serial_, ids.at(file), qm::THREAT_OP_DELETE));
    EXPECT_NE(std::string::npos,
              daemon.stderr_text().find("Info: Malicious process " + std::to_string(running.pid())
                                        + " is forced to be terminated"))
        << daemon.stderr_text();
    EXPECT_EQ(128 + SIGKILL, running.wait().status);
    EXPECT_FALSE(fs::exists(file));
    expect_nothing_killed(client);
}

namespace {

// A process of `uid` running `exe` (argv "prog 600") until the object goes.
class user_program_t
{
public:
    user_program_t(std::uint32_t uid, std::string const& exe)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
            char const* const argv[] = {"prog", "600", nullptr};
            ::execv(exe.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
    }
    ~user_program_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    user_program_t(user_program_t const&) = delete;
    user_program_t& operator=(user_program_t const&) = delete;

    pid_t pid() const { return pid_; }
    // Still running (not ended, not a zombie).
    bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

} // namespace

// A user's request kills only what the user could signal itself: uid 1001
// runs a program of uid 1000 that carries a detection; uid 1000's quarantine
// of its own file leaves that process running. Root's request for such a
// file kills it.
TEST_F(Elimination, AUsersRequestKillsOnlyWhatTheUserCouldSignal)
{
    kelpra_options_t options;
    options.rules = "virus */run.exe KP_KNOWN_VIRUS Test.Run\n";
    engine = std::make_unique<kelpra_process_t>(options);
    struct case_t
    {
        char const* name;
        bool as_root;
    } const cases[] = {{"uid 1000's request", false}, {"root's request", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const dir = fs_.path() + "/shared-" + std::to_string(c.as_root);
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::chown(dir.c_str(), 1000, 1000));
        std::string const file = dir + "/run.exe";
        fs::copy_file("/bin/sleep", file);
        ASSERT_EQ(0, ::chown(file.c_str(), 1000, 1000));
        ::chmod(file.c_str(), 0755);
        user_program_t const other(1001, file);
        for (int i = 0; i < 500 && exe_of(other.pid()) != file; ++i)
            ::usleep(10000);
        ASSERT_EQ(file, exe_of(other.pid()));

        client_peer_t client(c.as_root ? socket_path : user_socket);
        scan_inbox_t box;
        auto const ids = scan(client, box, dir);
        ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();
        EXPECT_EQ("op=" + std::to_string(qm::THREAT_OP_QUARANTINE),
                  op_outcome(client, ++serial_, ids.at(file), qm::THREAT_OP_QUARANTINE))
            << daemon.stderr_text();
        EXPECT_FALSE(fs::exists(file)) << "quarantined";
        std::string const kill_line = "Malicious process " + std::to_string(other.pid()) + " is forced";
        if (c.as_root) {
            EXPECT_TRUE(px_eventually([&] { return !other.alive(); }));
            EXPECT_NE(std::string::npos, daemon.stderr_text().find(kill_line)) << daemon.stderr_text();
        } else {
            EXPECT_TRUE(other.alive()) << "uid 1001's process runs on";
            EXPECT_EQ(std::string::npos, daemon.stderr_text().find(kill_line)) << daemon.stderr_text();
        }
        expect_nothing_killed(client);
    }
}

// A user's path through a process's root in /proc: uid 1000 bind-mounts
// root's running program (in a root 0755 directory) onto a file of its own
// in a mount namespace of its own and names it through that process's
// root. Refused (24) before any step: root's program runs on, its file
// stays. Without unprivileged user namespaces the path leads to the user's
// own file, refused all the same.
TEST_F(Elimination, AUsersPathThroughAProcessRootIsRefusedBeforeAnyStep)
{
    kelpra_options_t options;
    options.rules = "virus */prog.com KP_KNOWN_VIRUS Test.Run\n";
    engine = std::make_unique<kelpra_process_t>(options);
    std::string const open_dir = victims_.path() + "/open";
    ASSERT_EQ(0, ::mkdir(open_dir.c_str(), 0755));
    std::string const roots = open_dir + "/prog.com";
    fs::copy_file("/bin/sleep", roots);
    ::chmod(roots.c_str(), 0755);
    std::string const roots_bytes = read_file_or_empty(roots);
    program_run_t roots_run(roots, {"prog.com", "600"}, {});
    for (int i = 0; i < 500 && exe_of(roots_run.pid()) != roots; ++i)
        ::usleep(10000);
    ASSERT_EQ(roots, exe_of(roots_run.pid()));

    std::string const dir = fs_.path() + "/ns";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::chown(dir.c_str(), 1000, 1000));
    std::string const own = dir + "/prog.com";
    std::FILE* f = std::fopen(own.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);
    ASSERT_EQ(0, ::chown(own.c_str(), 1000, 1000));

    // The user's process, in namespaces of its own where it can have them.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t const holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        char answer = 'n';
        if (::setgid(1000) == 0 && ::setuid(1000) == 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0
            && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount(roots.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) == 0)
            answer = 'y';
        if (::write(ready[1], &answer, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char bound = 'n';
    ASSERT_EQ(1, ::read(ready[0], &bound, 1));
    ::close(ready[0]);
    struct reap_t
    {
        pid_t pid;
        ~reap_t()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } const reap{holder};

    std::string const path = "/proc/" + std::to_string(holder) + "/root" + own;
    client_peer_t client(user_socket);
    scan_inbox_t box;
    auto const ids = scan(client, box, path);
    ASSERT_EQ(1u, ids.count(path)) << daemon.stderr_text();
    for (qm::ThreatOp const op : {qm::THREAT_OP_QUARANTINE, qm::THREAT_OP_DELETE}) {
        SCOPED_TRACE(qm::ThreatOp_Name(op));
        // Root's file records no refusal of the user's request.
        std::string const op_text = bound == 'y' ? "" : "op=" + std::to_string(op) + " ";
        EXPECT_EQ(op_text + "error=" + std::to_string(qm::EC_PERMISSION_DENIED),
                  op_outcome(client, ++serial_, ids.at(path), op))
            << daemon.stderr_text();
        EXPECT_EQ(roots, exe_of(roots_run.pid())) << "root's program runs on";
        EXPECT_EQ(std::string::npos,
                  daemon.stderr_text().find("Malicious process " + std::to_string(roots_run.pid()) + " "))
            << daemon.stderr_text();
        EXPECT_EQ(roots_bytes, read_file_or_empty(roots));
        struct stat st {};
        EXPECT_EQ(0, ::lstat(own.c_str(), &st)) << "the user's file stays";
    }
    expect_nothing_killed(client);
    if (bound != 'y')
        GTEST_SKIP() << "no unprivileged user and mount namespaces here: the path led to the user's own file";
}
