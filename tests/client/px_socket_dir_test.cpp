// The socket directory is made and held only below a run_dir that no other
// user controls: what is accepted on the way, what is refused, and that a
// refusal makes and changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "client/px_socket_dir.h"
#include "common/capture_log.h"
#include "common/child_run.h"
#include "common/make_path.h"
#include "common/scratch_dir.h"
#include "error.pb.h"
#include "framework/nb_error.h"

namespace {

// The expected refusal texts below spell out "uid 1000", so a change here has to be made there as
// well.
constexpr uid_t user = 1000;
char const* const name = ".com.quelm.pellax";

// Every entry below `base` (links not followed): its inode, mode and owner.
std::map<std::string, std::tuple<ino_t, mode_t, uid_t>> tree_of(std::string const& base)
{
    // Keyed by path, so two snapshots compare equal whatever order the directory is read in. A
    // new, missing, replaced, chmodded or chowned entry makes them differ; file contents and
    // `base` itself are not covered.
    std::map<std::string, std::tuple<ino_t, mode_t, uid_t>> tree;
    for (boost::filesystem::recursive_directory_iterator it(base), end; it != end; ++it) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0)
            tree[it->path().string()] = std::make_tuple(st.st_ino, st.st_mode, st.st_uid);
    }
    return tree;
}

// A scratch directory of root, mode 0755, as a stand-in for "/tmp" and the
// directories above it.
struct base_dir_t
{
    // Declared before `path`, which is initialised from it. The directory lasts as long as this
    // object.
    scratch_dir_t scratch{"px-socket-dir"};
    std::string const path = scratch.path();
    // The base lies on the way to each run_dir and is checked like the rest, so its mode is set
    // outright and does not depend on the umask.
    base_dir_t() { ::chmod(path.c_str(), 0755); }
};

// One layout below the base directory: what it builds, run_dir, and either
// where the socket directory is made or the refusal's text and the path it
// names.
struct layout_t
{
    // Either `made_in` or `refused` is filled and the other is empty; the test takes an empty
    // `refused` to mean that the layout must be accepted. The paths are relative to the base
    // directory.
    char const* title;
    std::function<void(std::string const& base)> build;
    char const* run_dir;
    // Differs from run_dir where a link or a dot-dot is resolved: "/link" leads to "/real", and so
    // does "/real/sub/../".
    char const* made_in;
    char const* refused;
    char const* refused_path;
};

} // namespace

// Each layout gets a fresh base directory, is built there and then asked for a socket directory.
// An accepted one is compared with what the returned descriptor holds, a refused one with the
// error, the log line and a snapshot of the tree.
TEST(SocketDir, RunDirAndTheWayToIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the layouts hold directories and links of uid 1000";
    auto const real_dir = [](std::string const& b) { px_make_owned_dir(b + "/real", 0755); };
    // The table keeps pointers from in_real.c_str(), so this string must outlive it and stay
    // unchanged.
    std::string const in_real = std::string("/real/") + name;
    // The sticky bit is enough for a directory on the way but not for run_dir itself: mode 01777
    // passes as "/tmp" and is refused as "/run".
    layout_t const layouts[] = {
        {"run_dir of root", real_dir, "/real", "/real", "", ""},
        {"reached through a link of root",
         [&](std::string const& b) { real_dir(b); px_make_owned_link("real", b + "/link"); }, "/link", "/real", "", ""},
        {"reached through a sticky world-writable directory",
         [](std::string const& b) { px_make_owned_dir(b + "/tmp", 01777); px_make_owned_dir(b + "/tmp/run", 0755); },
         "/tmp/run", "/tmp/run", "", ""},
        {"with a dot-dot and a trailing separator",
         [&](std::string const& b) { real_dir(b); px_make_owned_dir(b + "/real/sub", 0755); }, "/real/sub/../", "/real",
         "", ""},
        {"link of uid 1000 on the way",
         [](std::string const& b) {
             // The sticky directory and the link's target, both of root, would pass. That leaves
             // the owner of the link as the only ground for refusal.
             px_make_owned_dir(b + "/tmp", 01777);
             px_make_owned_dir(b + "/tmp/real", 0755);
             px_make_owned_link(b + "/tmp/real", b + "/tmp/link", user);
         },
         "/tmp/link", "", "symbolic link on the way to run_dir owned by uid 1000", "/tmp/link"},
        {"directory of uid 1000 on the way",
         [](std::string const& b) { px_make_owned_dir(b + "/home", 0755, user); px_make_owned_dir(b + "/home/run", 0755); },
         "/home/run", "", "directory on the way to run_dir owned by uid 1000, neither root nor the daemon's uid 0",
         "/home"},
        {"world-writable directory on the way",
         [](std::string const& b) { px_make_owned_dir(b + "/open", 0777); px_make_owned_dir(b + "/open/run", 0755); }, "/open/run",
         "", "directory on the way to run_dir writable by group or others without the sticky bit (mode 0777)",
         "/open"},
        {"run_dir of uid 1000", [](std::string const& b) { px_make_owned_dir(b + "/run", 0755, user); }, "/run", "",
         "run_dir owned by uid 1000, not by the daemon's uid 0", "/run"},
        {"run_dir writable by all", [](std::string const& b) { px_make_owned_dir(b + "/run", 0777); }, "/run", "",
         "run_dir writable by group or others (mode 0777)", "/run"},
        {"run_dir sticky and writable by all", [](std::string const& b) { px_make_owned_dir(b + "/run", 01777); }, "/run",
         "", "run_dir writable by group or others (mode 1777)", "/run"},
        {"run_dir writable by its group", [](std::string const& b) { px_make_owned_dir(b + "/run", 0775); }, "/run", "",
         "run_dir writable by group or others (mode 0775)", "/run"},
        {"socket directory a link of uid 1000",
         [&](std::string const& b) {
             real_dir(b);
             px_make_owned_dir(b + "/mine", 0755, user);
             px_make_owned_link(b + "/mine", b + in_real, user);
         },
         "/real", "", "socket directory is a symbolic link", in_real.c_str()},
        {"socket directory a link of root",
         [&](std::string const& b) {
             // A link of root is followed on the way to run_dir, but in place of the socket
             // directory itself it is refused whoever owns it.
             real_dir(b);
             px_make_owned_dir(b + "/other", 0755);
             px_make_owned_link(b + "/other", b + in_real);
         },
         "/real", "", "socket directory is a symbolic link", in_real.c_str()},
        {"socket directory a file",
         [&](std::string const& b) { real_dir(b); ASSERT_EQ(0, ::close(::creat((b + in_real).c_str(), 0644))); },
         "/real", "", "socket directory is not a directory", in_real.c_str()},
        {"socket directory of uid 1000",
         [&](std::string const& b) { real_dir(b); px_make_owned_dir(b + in_real, 0777, user); }, "/real", "",
         "socket directory owned by uid 1000, not by the daemon's uid 0", in_real.c_str()},
    };
    for (auto const& l : layouts) {
        SCOPED_TRACE(l.title);
        base_dir_t base;
        l.build(base.path);
        // An ASSERT inside a build function only leaves that function, so the test has to stop
        // here by itself when a layout could not be built.
        if (testing::Test::HasFatalFailure())
            return;
        // A separator is added only where run_dir does not end in one: "/real" gives
        // "/real/.com.quelm.pellax", and "/real/sub/../" keeps its own.
        std::string const dir = base.path + l.run_dir + (std::string(l.run_dir).back() == '/' ? "" : "/") + name;
        // Taken after building and before the call, so any difference later is the call's doing.
        auto const before = tree_of(base.path);

        scoped_log_capture_t log;
        try {
            px_fd_t const held = px_hold_socket_dir(dir, 0711);
            EXPECT_STREQ("", l.refused) << "accepted";
            std::string const made = base.path + l.made_in + "/" + name;
            struct stat by_fd, by_name;
            ASSERT_EQ(0, ::fstat(held, &by_fd));
            ASSERT_EQ(0, ::lstat(made.c_str(), &by_name)) << made;
            // The same inode means that the descriptor holds the directory found at the resolved
            // path, not some other one.
            EXPECT_EQ(by_name.st_ino, by_fd.st_ino);
            EXPECT_TRUE(S_ISDIR(by_name.st_mode));
            EXPECT_EQ(0711u, by_name.st_mode & 07777);
        } catch (boost::filesystem::filesystem_error const& e) {
            // An exception in a layout that should be accepted ends the test here, with the
            // error's text.
            ASSERT_STRNE("", l.refused) << e.what();
            EXPECT_EQ(qm::make_error_code(qm::EC_PERMISSION_DENIED), e.code());
            EXPECT_EQ(base.path + l.refused_path, e.path1().string());
            // For the run_dir of mode 0777 this gives: Server: run_dir writable by group or others
            // (mode 0777): "<base>/run"; no socket is made there.
            std::string const line = std::string("Server: ") + l.refused + ": \"" + base.path + l.refused_path
                                     + "\"; no socket is made there";
            EXPECT_TRUE(log.log().has(NB_LOG_ERROR, line)) << line;
            EXPECT_EQ(before, tree_of(base.path)) << "something was made or changed";
        }
    }
}

// Link targets are walked as any other part of run_dir: root's link to
// root's link is taken, root's link to a link of uid 1000 is not.
TEST(SocketDir, LinkTargetsAreWalkedAsWell)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    base_dir_t base;
    std::string const& b = base.path;
    px_make_owned_dir(b + "/real", 0755);
    px_make_owned_link(b + "/real", b + "/root-link");
    // A relative target, which counts from the directory holding the link. The walk goes from
    // "chain" to "root-link" and on to "real", each of them root's.
    px_make_owned_link("root-link", b + "/chain");
    EXPECT_NO_THROW(px_hold_socket_dir(b + "/chain/" + name, 0711));
    EXPECT_TRUE(boost::filesystem::is_directory(b + "/real/" + name));

    px_make_owned_dir(b + "/tmp", 01777);
    px_make_owned_dir(b + "/tmp/target", 0755, user);
    px_make_owned_link(b + "/tmp/target", b + "/tmp/user-link", user);
    // This link is root's and would pass by itself. The refusal has to come from looking at what
    // it points to, so checking only the parts named in run_dir would not be enough.
    px_make_owned_link(b + "/tmp/user-link", b + "/root-to-user");
    auto const before = tree_of(b);
    scoped_log_capture_t log;
    EXPECT_THROW(px_hold_socket_dir(b + "/root-to-user/" + name, 0711), boost::filesystem::filesystem_error);
    EXPECT_EQ(before, tree_of(b));
}

// Without run_dir the socket directory is made in the working directory,
// which is checked as any run_dir.
TEST(SocketDir, RunDirUnsetIsTheWorkingDirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    base_dir_t base;
    px_make_owned_dir(base.path + "/root", 0755);
    px_make_owned_dir(base.path + "/user", 0755, user);
    for (std::string const cwd : {"/root", "/user"}) {
        SCOPED_TRACE(cwd);
        bool const accepted = cwd == "/root";
        // The working directory belongs to the whole process, so it is changed in a child only.
        auto const result = run_in_child([&] {
            if (::chdir((base.path + cwd).c_str()) != 0)
                ::_exit(3);
            try {
                // The bare name has no directory part, which is how an unset run_dir looks to this
                // function.
                px_hold_socket_dir(name, 0711);
            } catch (boost::filesystem::filesystem_error const& e) {
                ::_exit(4);
            }
        });
        // A failed chdir ends with 3, which matches neither expected value and so cannot pass for
        // acceptance or refusal.
        EXPECT_EQ(accepted ? 0 : 4, result.status) << result.err;
        EXPECT_EQ(accepted, boost::filesystem::exists(base.path + cwd + "/" + name));
    }
}
