// A test program's /run is its own (test_main.cpp): the daemons a test
// starts keep their writers' marks in a directory of the test's, made by
// the first of them, and never in the machine's, whatever the machine's
// /run holds; what a test does to that directory it does to its own. Tried
// once as it runs among the other tests, and once where the machine's /run
// holds a directory of marks: a tmpfs of this test's, bound over /run in a
// mount namespace of the child that runs the test program, so that the real
// one is never touched.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/daemon_fixture.h"
#include "common/pellax_process.h"
#include "common/private_mounts.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/tmpfs_mount.h"
#include "core/px_config.h"
#include "core/px_writers_guard.h"
#include "framework/px_fd.h"

// Named: the unity build puts this file's names beside other tests' own.
namespace private_run {

namespace fs = boost::filesystem;

// Every name below `top` with its type, mode, inode, size, modification
// time and, for a file, its content; the top itself first.
std::set<std::string> tree_state(std::string const& top)
{
    std::set<std::string> state;
    auto const add = [&](fs::path const& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            state.insert(path.string() + ": " + std::strerror(errno));
            return;
        }
        std::string line = path.string() + " mode " + std::to_string(st.st_mode) + " inode "
                           + std::to_string(st.st_ino) + " size " + std::to_string(st.st_size) + " mtime "
                           + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode))
            line += " content " + read_file_or_empty(path.string());
        state.insert(line);
    };
    add(top);
    for (fs::recursive_directory_iterator i(top), end; i != end; ++i)
        add(i->path());
    return state;
}

TEST(TestProgramRun, KeepsItsDaemonsMarksInADirectoryOfItsOwn)
{
    struct stat st;
    ASSERT_NE(0, ::lstat(px_writers_guard_dir, &st))
        << px_writers_guard_dir << " is there before any daemon of the test: the machine's, bound into the test's /run";
    ASSERT_EQ(ENOENT, errno) << px_writers_guard_dir;

    scratch_dir_t const lib("private-run-lib");
    ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
    std::string const threats = lib.path() + "/" + px_config_t::threats_db_name + ".db";
    std::string const quarantine = lib.path() + "/" + px_config_t::quarantine_db_name + ".db";
    {
        pellax_process_t daemon;
        qm::PellaxConfig config = px_stderr_config();
        config.set_run_dir(daemon.dir());
        config.set_var_lib_dir(lib.path());
        ASSERT_TRUE(daemon.configure(config));
        for (auto const& [what, db] : {std::pair{"Threats", threats}, std::pair{"Quarantine", quarantine}})
            ASSERT_TRUE(daemon.wait_line(std::string("Debug: ") + what + " database: Database opened successfully: \""
                                             + db + "\"",
                                         20000))
                << daemon.stderr_text();
        // Made by the daemon in the test's /run, with a mark in it.
        ASSERT_EQ(0, ::lstat(px_writers_guard_dir, &st)) << std::strerror(errno);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_NE(fs::directory_iterator(px_writers_guard_dir), fs::directory_iterator()) << "no mark";
        daemon.signal(SIGTERM);
        daemon.wait_exit();
    }
    // What a test may do to the directory: lock it, remove it.
    px_fd_t const held(::open(px_writers_guard_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid()) << std::strerror(errno);
    EXPECT_EQ(0, ::flock(held, LOCK_EX | LOCK_NB)) << std::strerror(errno);
    boost::system::error_code ec;
    fs::remove_all(px_writers_guard_dir, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(TestProgramRun, LeavesTheMachinesDirectoryOfMarksAlone)
{
    if (!px_private_mounts().empty())
        GTEST_SKIP() << px_private_mounts();
    tmpfs_mount_t const machine_run("size=1m,mode=0755");
    if (!machine_run.valid())
        GTEST_SKIP() << machine_run.reason();
    // The machine's directory of marks: one of a running daemon, locked as
    // such a daemon locks it, one a daemon left, and a file beside.
    fs::path const guard(px_writers_guard_dir);
    std::string const marks = machine_run.path() + "/" + guard.filename().string();
    ASSERT_EQ(0, ::mkdir(marks.c_str(), 0700));
    px_fd_t const live(::open((marks + "/2049-77").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(live.valid()) << std::strerror(errno);
    ASSERT_EQ(5, ::write(live, "4242\n", 5));
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(live, F_OFD_SETLK, &lock)) << std::strerror(errno);
    px_fd_t const left(::open((marks + "/2049-78").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(left.valid()) << std::strerror(errno);
    ASSERT_EQ(5, ::write(left, "4343\n", 5));
    std::set<std::string> const before = tree_state(machine_run.path());

    // This test program, in a namespace where that tmpfs is the machine's
    // /run, runs the test above.
    char self[4096];
    ssize_t const n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string const parent = guard.parent_path().string();
    child_result_t const run = run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            || ::mount(machine_run.path().c_str(), parent.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::fprintf(stderr, "cannot stage the machine's %s: %s\n", parent.c_str(), std::strerror(errno));
            std::fflush(stderr);
            ::_exit(125);
        }
        ::execl(self, self, "--gtest_filter=TestProgramRun.KeepsItsDaemonsMarksInADirectoryOfItsOwn",
                static_cast<char*>(nullptr));
        std::fprintf(stderr, "cannot run %s: %s\n", self, std::strerror(errno));
        std::fflush(stderr);
        ::_exit(126);
    });
    EXPECT_TRUE(run.status == 0 && run.out.find("[  PASSED  ] 1 test.") != std::string::npos)
        << "status " << run.status << "\n" << run.out << run.err;

    EXPECT_EQ(before, tree_state(machine_run.path()));
    struct flock other{};
    other.l_type = F_RDLCK;
    other.l_whence = SEEK_SET;
    px_fd_t const probe(::open((marks + "/2049-77").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(probe.valid());
    ASSERT_EQ(0, ::fcntl(probe, F_OFD_GETLK, &other));
    EXPECT_EQ(F_WRLCK, other.l_type) << "the running daemon's mark is no longer locked";
}

}  // namespace private_run
