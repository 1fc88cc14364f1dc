// A user who can read var_lib_dir keeps the threats database's read marks
// (shared locks on them, or a read transaction held open) while it REPORTs
// its own threats, on a 64 MiB ext4 var_lib_dir it may not write: the log
// stays within its bound and the file system never fills because of it,
// root's and another user's REPORTs are answered done meanwhile, and once
// the user lets go the log is checkpointed and cut back.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/loop_device.h"
#include "common/reader_locks.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"
#include "threats/px_sqlite_log.h"

namespace {

using S = px::ServerMessage;

constexpr uid_t pinning_user = 65534;
constexpr uid_t other_user = 65533;
// What a log may outgrow its bound by: the frames of the batches written
// before the next checkpoint.
constexpr std::int64_t log_slack = std::int64_t(8) << 20;

// A user's sqlite3 shell that began a read transaction on a database and
// keeps it open until the object goes.
class reading_user_t
{
public:
    reading_user_t(std::string const& file, uid_t uid)
    {
        std::string marker;
        int const made = px_make_scratch_file("px-reading", marker);
        if (made < 0)
            return;
        ::close(made);
        ::unlink(marker.c_str());
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        pid_t const parent = ::getpid();
        char const* const argv[] = {"sqlite3", "-batch", file.c_str(), nullptr};
        char const* const env[] = {"PATH=/usr/bin:/bin", nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(in[0], 0) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                ::setresuid(uid, uid, uid) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(126);
            ::execve("/usr/bin/sqlite3", const_cast<char* const*>(argv), const_cast<char* const*>(env));
            ::_exit(127);
        }
        ::close(in[0]);
        in_ = in[1];
        std::string const commands = std::string("BEGIN;\nSELECT count(*) FROM threat;\n.shell touch '") + marker +
                                     "'\n";
        if (pid_ < 0 || ::write(in_, commands.data(), commands.size()) != static_cast<ssize_t>(commands.size()))
            return;
        reading_ = px_eventually([&] { return ::access(marker.c_str(), F_OK) == 0; });
        ::unlink(marker.c_str());
    }
    ~reading_user_t() { release(); }
    reading_user_t(reading_user_t const&) = delete;
    reading_user_t& operator=(reading_user_t const&) = delete;

    bool reading() const { return reading_; }
    pid_t pid() const { return pid_; }

    void release()
    {
        if (in_ >= 0)
            ::close(in_);
        in_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    bool reading_ = false;
};

struct pin_way_t
{
    char const* name;
    bool transaction;  // a read transaction held open, else shared locks on every byte
    int wait_limit_ms;  // the daemon's: the log reaches its bound first when long
};

void PrintTo(pin_way_t const& w, std::ostream* out) { *out << w.name; }

pellax_options_t pin_limited(int wait_limit_ms)
{
    pellax_options_t options;
    options.env["PELLAX_WAIT_LIMIT_MS"] = std::to_string(wait_limit_ms);
    return options;
}

std::int64_t bytes_of(std::string const& file)
{
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
}

class PinnedLog : public threats_fixture_t, public testing::WithParamInterface<pin_way_t>
{
protected:
    PinnedLog() : threats_fixture_t(pin_limited(GetParam().wait_limit_ms)) {}

    void SetUp() override
    {
        if (!device_.valid())
            GTEST_SKIP() << device_.reason();
        if (std::system(("mkfs.ext4 -q -F " + device_.path() + " >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "cannot make an ext4 file system";
        if (::mount(device_.path().c_str(), lib.path().c_str(), "ext4", 0, "") != 0)
            GTEST_SKIP() << "cannot mount an ext4 file system: " << std::strerror(errno);
        mounted_ = true;
        ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        threats_fixture_t::SetUp();
        ASSERT_TRUE(daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"",
                                     15000))
            << daemon.stderr_text();
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(lib.path().c_str(), MNT_DETACH);
    }

    // A directory of `uid`'s in the tree with `count` infected files of its own.
    std::string threats_of(uid_t uid, std::string const& name, int count)
    {
        std::string const dir = tree.path() + "/" + name;
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), uid, uid));
        for (int i = 0; i < count; ++i) {
            std::string const path = dir + "/" + std::to_string(i) + ".com";
            std::FILE* f = std::fopen(path.c_str(), "w");
            std::fputs(kelpra_process_t::test_string().c_str(), f);
            std::fclose(f);
            EXPECT_EQ(0, ::chmod(path.c_str(), 0644));
            EXPECT_EQ(0, ::chown(path.c_str(), uid, uid));
        }
        return dir;
    }

    // Scans `dir` on a client of `socket` and REPORTs every threat found,
    // each after the answer to the one before (each its own transaction,
    // which grows the log fastest); how many were answered done.
    int report_all(std::string const& socket, std::string const& dir)
    {
        client_peer_t client(socket);
        scan_inbox_t box;
        auto const ids = scan(client, box, dir);
        int done = 0;
        for (auto const& found : ids) {
            client.send(px_threat_op_message(++serial_, found.second, qm::THREAT_OP_REPORT));
            S const answer = expect(client, S::THREATS_OP_RESPONSE);
            if (answer.tag() != S::THREATS_OP_RESPONSE)
                break;
            EXPECT_EQ("op=6", px_op_outcome(answer)) << answer.ShortDebugString();
            if (!answer.has_error())
                ++done;
        }
        return done;
    }

    std::string wal() const { return db() + "-wal"; }

    // Root's free bytes on var_lib_dir's file system.
    std::int64_t free_bytes() const
    {
        struct statvfs st;
        return ::statvfs(lib.path().c_str(), &st) == 0 ? std::int64_t(st.f_bfree) * st.f_frsize : -1;
    }

    loop_device_t device_{false, 64 << 20};
    bool mounted_ = false;
};

TEST_P(PinnedLog, TheLogStaysWithinItsBoundOthersRecordsAreWrittenAndItIsCutBackOnceTheUserLetsGo)
{
    std::string const own = threats_of(pinning_user, "own", 200);
    std::string const others = threats_of(other_user, "other", 1);
    std::string const roots = threats_of(0, "root", 50);
    std::string const user = px_client_socket(daemon, pinning_user);
    ASSERT_EQ(200, report_all(user, own)) << "a record before the user reads";

    std::unique_ptr<reader_locks_t> locks;
    std::unique_ptr<reading_user_t> reading;
    pid_t holder;
    if (GetParam().transaction) {
        reading = std::make_unique<reading_user_t>(db(), pinning_user);
        ASSERT_TRUE(reading->reading());
        holder = reading->pid();
    } else {
        locks = std::make_unique<reader_locks_t>(lib.path(), pinning_user);
        ASSERT_TRUE(locks->holds(boost::filesystem::path(db()).filename().string() + "-shm"));
        holder = locks->pid();
    }

    // The user REPORTs until the daemon took its marks, then as long again.
    std::string const taken = "Warning: Database log: process " + std::to_string(holder) + " holds ";
    std::int64_t largest = 0;
    std::int64_t least_free = free_bytes();
    int taken_after = -1;
    // Pinned for good, the log would fill the file system within 60 bursts.
    for (int burst = 1; burst <= 60 && (taken_after < 0 || burst <= 2 * taken_after); ++burst) {
        EXPECT_EQ(200, report_all(user, own)) << "burst " << burst;
        largest = std::max(largest, bytes_of(wal()));
        least_free = std::min(least_free, free_bytes());
        if (taken_after < 0 && daemon.has_line_starting(taken))
            taken_after = burst;
    }
    ASSERT_GT(taken_after, 0) << daemon.stderr_text();
    EXPECT_LE(largest, px_sqlite_log_bound_bytes + log_slack);
    EXPECT_GT(least_free, std::int64_t(4) << 20) << "the file system filled up";

    // Root's and another user's records while the user still reads.
    std::string const& root = socket_path;
    EXPECT_EQ(50, report_all(root, roots));
    EXPECT_EQ(1, report_all(px_client_socket(daemon, other_user), others));
    EXPECT_EQ(0, ::kill(holder, 0)) << "the user read throughout";

    // Let go: checkpointed and cut back as root goes on.
    locks.reset();
    reading.reset();
    std::int64_t const kept = px_sqlite_log_kept_bytes + (std::int64_t(1) << 20);
    for (int burst = 0; burst < 40 && bytes_of(wal()) > kept; ++burst)
        EXPECT_EQ(50, report_all(root, roots));
    EXPECT_LE(bytes_of(wal()), kept);
    EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
    EXPECT_EQ(1, count("SELECT count(*) FROM threat WHERE CAST(path AS TEXT) LIKE '" + others + "/%';"));
    EXPECT_EQ(50, count("SELECT count(*) FROM threat WHERE CAST(path AS TEXT) LIKE '" + roots + "/%';"));
    EXPECT_TRUE(daemon.running()) << daemon.end_text();
}

INSTANTIATE_TEST_SUITE_P(Readers, PinnedLog,
                         testing::Values(pin_way_t{"SharedLocksOnEveryByte", false, 3000},
                                         pin_way_t{"AReadTransactionHeldOpen", true, 3000},
                                         pin_way_t{"SharedLocksUntilTheLogReachesItsBound", false, 600000}),
                         [](testing::TestParamInfo<pin_way_t> const& info) { return std::string(info.param.name); });

}  // namespace
