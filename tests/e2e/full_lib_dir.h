// The fixture of the tests whose var_lib_dir fills up under the daemon: a
// small file system of the test's own mounted over the fixture's
// var_lib_dir, filled with a filler file until the kernel answers ENOSPC,
// and the REPORTs answered on it. Header-only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/sqlite_shell.h"
#include "common/client_peer.h"
#include "common/scan_inbox.h"
#include "common/infected_file.h"
#include "common/threats_fixture.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {


// Writes `path` until the file system has no block left; false when the
// file cannot be made or the write fails otherwise.
testing::AssertionResult fill(std::string const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return testing::AssertionFailure() << path << ": " << std::strerror(errno);
    std::vector<char> block(65536, 'f');
    int error = 0;
    while (error == 0) {
        if (::write(fd, block.data(), block.size()) < 0)
            error = errno;
    }
    ::close(fd);
    if (error != ENOSPC)
        return testing::AssertionFailure() << path << ": " << std::strerror(error);
    return testing::AssertionSuccess();
}

// fill() by `uid`, in a child process of that uid (its group of the same
// number, no other); root's own when `uid` is 0.
testing::AssertionResult fill_by(uid_t uid, std::string const& path)
{
    if (uid == 0)
        return fill(path);
    auto const r = run_in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        auto const filled = fill(path);
        std::fputs(filled.message(), stderr);
        std::fflush(stderr);
        ::_exit(filled ? 0 : 1);
    });
    if (r.status != 0)
        return testing::AssertionFailure() << "filling as uid " << uid << ": status " << r.status << ": " << r.err;
    return testing::AssertionSuccess();
}

// A process of root's that appends to a file of a full file system for as
// long as the object lives, taking each block as soon as one is free.
class keeping_full_t
{
public:
    explicit keeping_full_t(std::string const& path)
    {
        int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return;
        pid_t const parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            static char const block[1024] = {'k'};
            for (;;)
                if (::write(fd, block, sizeof block) < 0)
                    ::usleep(200);
        }
        ::close(fd);
    }
    ~keeping_full_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    keeping_full_t(keeping_full_t const&) = delete;
    keeping_full_t& operator=(keeping_full_t const&) = delete;

private:
    pid_t pid_ = -1;
};

// What else befalls var_lib_dir's file system as it fills up.
struct fill_steps_t
{
    // A user's file fills it, in a directory of the user's there; else
    // root's.
    bool by_user = false;
    // The btrfs subvolume that holds it is snapshotted after the first
    // record (as snapshot tools do), which makes every block of the
    // daemon's files shared.
    bool snapshot = false;
    // The daemon is killed after the first record, leaving its -wal and
    // -shm, and the next one starts on the full file system.
    bool killed = false;
    // The filler is removed only once the daemon has stopped, and the next
    // one starts at once: on btrfs the space comes back only at the next
    // commit, while the next daemon makes its files.
    bool freed_at_start = false;
    // The same before the first start, on a var_lib_dir without databases:
    // the daemon makes them while the space is not yet given back.
    bool freed_before_made = false;
    // The daemon is stopped after the first record, and root's sqlite3
    // opens the database while it is stopped (making the -shm, copy-on-write
    // on btrfs) and keeps it open while the next one starts and serves.
    bool shm_by_another = false;
    // While the REPORTs are answered, a user clones the -shm into a file of
    // its own again and again (FICLONE), which makes its blocks shared.
    bool cloned = false;
};

// A user's process that clones `shm` into a file of its own in `dir` (with
// the source's no-copy-on-write flag, which a clone needs) over and over,
// for as long as the object lives. cloned() waits for its first clone.
class shm_cloner_t
{
public:
    shm_cloner_t(std::string const& shm, std::string const& dir, uid_t uid)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        std::string const copy = dir + "/clone";
        pid_t const parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(126);
            bool told = false;
            for (;;) {
                int const from = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
                ::unlink(copy.c_str());
                int const to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                int flags = 0;
                if (from >= 0 && to >= 0 && ::ioctl(from, FS_IOC_GETFLAGS, &flags) == 0)
                    ::ioctl(to, FS_IOC_SETFLAGS, &flags);
                if (from >= 0 && to >= 0 && ::ioctl(to, FICLONE, from) == 0 && !told)
                    told = ::write(ready[1], "y", 1) == 1;
                if (from >= 0)
                    ::close(from);
                if (to >= 0)
                    ::close(to);
                ::usleep(500);
            }
        }
        ::close(ready[1]);
        ready_ = ready[0];
    }
    ~shm_cloner_t()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (ready_ >= 0)
            ::close(ready_);
    }
    shm_cloner_t(shm_cloner_t const&) = delete;
    shm_cloner_t& operator=(shm_cloner_t const&) = delete;

    bool cloned()
    {
        struct pollfd p = {ready_, POLLIN, 0};
        char c = 0;
        return ready_ >= 0 && ::poll(&p, 1, 20000) == 1 && ::read(ready_, &c, 1) == 1;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
};

// Root's sqlite3 shell with the database open, idle, until the object goes.
class open_shell_t
{
public:
    explicit open_shell_t(std::string const& db)
        : shell_(::popen(("/usr/bin/sqlite3 '" + db + "' > /dev/null 2>&1").c_str(), "w"))
    {
        if (shell_) {
            std::fputs("SELECT COUNT(*) FROM threat;\n", shell_);
            std::fflush(shell_);
        }
    }
    ~open_shell_t()
    {
        if (shell_) {
            std::fputs(".quit\n", shell_);
            ::pclose(shell_);
        }
    }
    open_shell_t(open_shell_t const&) = delete;
    open_shell_t& operator=(open_shell_t const&) = delete;

private:
    FILE* shell_;
};

constexpr uid_t filling_user = 65534;

// The daemon's databases on a 2 MiB tmpfs mounted over the fixture's
// var_lib_dir.
class FullLibDir : public threats_fixture_t
{
protected:
    void SetUp() override
    {
        if (::mount("tmpfs", lib.path().c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
        threats_fixture_t::SetUp();
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(lib.path().c_str(), MNT_DETACH);
    }

    // The answers of syncs of `ids`, sent back to back, by threat id.
    std::map<std::int64_t, S> sync_all(client_peer_t& client, std::vector<std::int64_t> const& ids)
    {
        std::map<std::uint32_t, std::int64_t> by_serial;
        for (auto id : ids) {
            by_serial[++serial_] = id;
            client.send(px_threat_sync_message(serial_, id));
        }
        std::map<std::int64_t, S> answers;
        while (answers.size() < ids.size()) {
            S const a = expect(client, S::THREAT_SYNC_RESPONSE);
            if (a.tag() != S::THREAT_SYNC_RESPONSE)
                break;
            answers[by_serial[a.serial()]] = a;
        }
        return answers;
    }

    // Infected files "<from>.com" to "<to>.com" in the tree; their paths.
    std::vector<std::string> infected_files(char from, char to) const
    {
        std::vector<std::string> paths;
        for (char c = from; c <= to; ++c)
            paths.push_back(write_infected_file(tree.path() + "/" + c + ".com"));
        return paths;
    }

    std::string filler() const { return lib.path() + "/filler"; }
    // The user's directory on the file system, for `by_user`.
    std::string user_dir() const { return lib.path() + "/user"; }

    qm::PellaxConfig lib_config() const
    {
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(lib.path());
        return config;
    }

    // A snapshot of var_lib_dir's subvolume (the file system's top one)
    // within it.
    testing::AssertionResult snapshot_lib() const
    {
        int const fd = ::open(lib.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        btrfs_ioctl_vol_args args;
        std::memset(&args, 0, sizeof args);
        args.fd = fd;
        std::strncpy(args.name, "snapshot", sizeof args.name - 1);
        bool const made = fd >= 0 && ::ioctl(fd, BTRFS_IOC_SNAP_CREATE, &args) == 0;
        int const error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!made)
            return testing::AssertionFailure() << "cannot snapshot " << lib.path() << ": " << std::strerror(error);
        return testing::AssertionSuccess();
    }

    // Whether an error's text says that the file system has no room.
    static bool says_no_room(std::string const& what)
    {
        return what.find("No space left on device") != std::string::npos ||
               what.find("database or disk is full") != std::string::npos;
    }

    // Five REPORTs sent back to back on the full file system, answered each
    // either done or with the error that kept its record out; the daemon
    // stays up throughout. After a restart with room again, the database
    // holds every threat answered done and none of the others. A snapshot
    // and a killed daemon come after a first REPORT made while there is
    // room.
    void reports_answered_done_are_kept(fill_steps_t const& steps = {})
    {
        bool const first_record = steps.snapshot || steps.killed || steps.shm_by_another;
        std::vector<std::string> paths = infected_files(first_record ? 'a' : 'b', 'f');
        auto client = std::make_unique<client_peer_t>(socket_path);
        auto box = std::make_unique<scan_inbox_t>();
        auto ids = scan(*client, *box, tree.path());
        ASSERT_EQ(paths.size(), ids.size()) << daemon.stderr_text();
        std::set<std::string> done;
        if (first_record) {
            ASSERT_EQ("op=6", op_outcome(*client, ++serial_, ids.at(paths[0]), qm::THREAT_OP_REPORT));
            done.insert(paths[0]);
            paths.erase(paths.begin());
        }
        if (steps.snapshot) {
            ASSERT_TRUE(snapshot_lib());
        }

        pellax_process_t* serving = &daemon;
        std::unique_ptr<pellax_process_t> restarted;
        if (steps.killed) {
            daemon.signal(SIGKILL);
            ASSERT_EQ(128 + SIGKILL, daemon.wait_exit());
            ASSERT_TRUE(boost::filesystem::exists(db() + "-shm")) << "left by the killed daemon";
            restarted = std::make_unique<pellax_process_t>();
        }
        std::unique_ptr<open_shell_t> other_opener;
        if (steps.shm_by_another) {
            daemon.signal(SIGTERM);
            ASSERT_EQ(107, daemon.wait_exit());
            ASSERT_FALSE(boost::filesystem::exists(db() + "-wal")) << "all in the database file";
            boost::filesystem::remove(db() + "-shm");
            other_opener = std::make_unique<open_shell_t>(db());
            ASSERT_TRUE(px_eventually([&] { return boost::filesystem::exists(db() + "-shm"); }));
            // The next one opens the database while there is room.
            restarted = std::make_unique<pellax_process_t>();
            ASSERT_TRUE(restarted->configure(lib_config()));
            ASSERT_TRUE(restarted->wait_line(
                "Debug: Threats database: Database opened successfully: \"" + db() + "\"", 20000))
                << restarted->stderr_text();
        }
        std::string const filled = steps.by_user ? user_dir() + "/filler" : filler();
        ASSERT_TRUE(fill_by(steps.by_user ? filling_user : 0, filled));
        std::unique_ptr<keeping_full_t> keeping;
        if (restarted) {
            // Whatever the start frees (the -shm cut short) is taken again.
            keeping = std::make_unique<keeping_full_t>(filled);
            // Started on the full file system with the killed one's files.
            serving = restarted.get();
            if (!steps.shm_by_another) {
                ASSERT_TRUE(restarted->configure(lib_config()));
                std::string const tried[] = {"Debug: Threats database: Database opened successfully: \"" + db() +
                                                 "\"",
                                             "Error: Cannot open sqlite database: \"" + db() + "\""};
                EXPECT_TRUE(px_eventually([&] {
                    return restarted->has_line_starting(tried[0]) || restarted->has_line_starting(tried[1]) ||
                           !restarted->running();
                })) << restarted->stderr_text();
            }
            ASSERT_TRUE(restarted->running()) << restarted->end_text();
            client = std::make_unique<client_peer_t>(px_client_socket(*restarted, ::getuid()));
            box = std::make_unique<scan_inbox_t>();
            ids = scan_on(*restarted, *client, *box, tree.path());
        }

        // A root subscriber of the project's own, reading each record it
        // is told of from the database on the full file system.
        std::unique_ptr<program_run_t> watcher;
        if (steps.shm_by_another || steps.cloned) {
            std::string const socket = restarted ? px_client_socket(*restarted, ::getuid()) : socket_path;
            watcher = std::make_unique<program_run_t>(PX_BINARY_DIR "/tools/pellax-client",
                                                      std::vector<std::string>{"pellax-client", "--socket", socket,
                                                                               "threats"},
                                                      std::vector<std::string>{});
            ASSERT_TRUE(px_eventually([&] {
                return serving->stderr_text().find(" <-- SUBSCRIBE_TO_THREATS") != std::string::npos;
            })) << serving->stderr_text();
        }
        std::unique_ptr<shm_cloner_t> cloner;
        if (steps.cloned) {
            cloner = std::make_unique<shm_cloner_t>(db() + "-shm", user_dir(), filling_user);
            ASSERT_TRUE(cloner->cloned()) << "the user cloned the -shm";
        }
        std::map<std::uint32_t, std::string> by_serial;
        for (auto const& p : paths) {
            if (ids.count(p) == 0)
                continue;
            by_serial[++serial_] = p;
            client->send(px_threat_op_message(serial_, ids.at(p), qm::THREAT_OP_REPORT));
        }
        std::set<std::string> refused;
        for (std::size_t i = 0; i < by_serial.size(); ++i) {
            S const a = expect(*client, S::THREATS_OP_RESPONSE);
            if (a.tag() != S::THREATS_OP_RESPONSE)
                break;
            std::string const& path = by_serial.at(a.serial());
            if (!a.has_error()) {
                EXPECT_EQ("op=6", px_op_outcome(a));
                done.insert(path);
            } else if (a.error().code() == qm::EC_NOT_READY && restarted) {
                // A store that could not open for want of room.
                EXPECT_TRUE(says_no_room(a.error().what())) << a.ShortDebugString();
                refused.insert(path);
            } else {
                EXPECT_EQ(qm::EC_UNEXPECTED_ERROR, a.error().code()) << a.ShortDebugString();
                EXPECT_EQ("No space left on device", a.error().what());
                EXPECT_FALSE(a.has_op());
                EXPECT_TRUE(serving->has_line("Error: Threats: Record not written: No space left on device: \"" +
                                              path + "\""))
                    << serving->stderr_text();
                refused.insert(path);
            }
        }
        if (by_serial.empty() && restarted) {
            // No threat ids from a store that could not open: requests are
            // answered Not ready, with the reason.
            S const alarm = ask(*client, px_client_message(M::SUBSCRIBE_TO_THREATS), S::THREATS_ALARM);
            EXPECT_EQ(qm::EC_NOT_READY, alarm.error().code()) << alarm.ShortDebugString();
            EXPECT_TRUE(says_no_room(alarm.error().what())) << alarm.error().what();
            refused.insert(paths.begin(), paths.end());
        }
        EXPECT_EQ(paths.size() + (first_record ? 1 : 0), done.size() + refused.size()) << serving->stderr_text();
        EXPECT_FALSE(refused.empty()) << "the file system took every record";
        EXPECT_TRUE(serving->running()) << serving->end_text();
        cloner.reset();
        if (watcher) {
            ::kill(watcher->pid(), SIGINT);
            auto const watched = watcher->wait();
            // Ended by the interrupt, or by an alarm of the daemon's; not by a signal of its own.
            EXPECT_TRUE(watched.status == 0 || watched.status == 2)
                << "the root subscriber: " << watched.status << ": " << watched.out << watched.err;
        }
        other_opener.reset();

        keeping.reset();
        pellax_process_t again;
        if (!steps.freed_at_start)
            boost::filesystem::remove(filled);
        serving->signal(SIGTERM);
        EXPECT_EQ(107, serving->wait_exit());
        if (steps.freed_at_start)
            boost::filesystem::remove(filled);
        ASSERT_TRUE(again.configure(lib_config()));
        // A start that finds no room yet tries the same file again (every
        // 5 s).
        ASSERT_TRUE(again.wait_line("Debug: Threats database: Database opened successfully: \"" + db() + "\"",
                                    20000))
            << again.stderr_text();
        std::set<std::string> stored;
        for (auto const& line : px_split_lines(sql("SELECT CAST(path AS TEXT) FROM threat;")))
            stored.insert(line);
        EXPECT_EQ(done, stored);
        EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;"));
        EXPECT_TRUE(again.running()) << again.end_text();
    }

    bool mounted_ = false;
};

}  // namespace
