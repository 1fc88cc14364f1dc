// The watch of var_lib_dir and of the way to it, as the daemon sets it up:
// a change that leaves every directory on the way what it was (its times, a
// mode or owner put as it was, a user's touch of a sticky directory above,
// or of a file of the user's in it) never has the handed places handed by no
// path, not for a moment; one that lets another user change the way, or
// puts something else at a name on it, has them reached by no path until it
// is put back.
#include "core/px_var_lib_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/private_mounts.h"
#include "common/run_until.h"
#include "common/scratch_dir.h"
#include "core/px_handed_dir.h"
#include "core/px_var_lib_mark.h"

namespace var_lib_watch_test {

namespace {

using result_t = px_var_lib_lock_t::result_t;

uid_t const user = 1000;

// This process's inotify instances.
std::set<int> inotify_fds()
{
    std::set<int> fds;
    DIR* const dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (struct dirent const* entry = ::readdir(dir)) {
        char target[64] = {};
        std::string const link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:inotify")
            fds.insert(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return fds;
}

// Runs `act` in a child process as `user`; whether it did it.
bool as_user(std::function<bool()> const& act)
{
    pid_t const pid = ::fork();
    if (pid == 0)
        ::_exit(::setgid(user) == 0 && ::setuid(user) == 0 && act() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "<top>/t": world-writable and sticky, as /tmp; "<top>/t/a": root's;
// "<top>/t/a/v": var_lib_dir, its lock taken and its handed places set up
// as the daemon's are; the watch of both on the test's loop.
class VarLibWatch : public testing::Test
{
public:
    std::string t() const { return top.path() + "/t"; }
    std::string a() const { return t() + "/a"; }
    std::string v() const { return a() + "/v"; }

protected:
    static void SetUpTestSuite() { px_private_mounts(); }

    void SetUp() override
    {
        ASSERT_EQ(0, ::chmod(top.path().c_str(), 0755));
        for (auto const& dir : {t(), a(), v()})
            ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700)) << dir;
        ASSERT_EQ(0, ::chmod(t().c_str(), 01777));
        ASSERT_EQ(0, ::chmod(a().c_str(), 0755));
        auto const fd = std::make_shared<px_fd_t const>(::open(v().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        mark = std::make_shared<px_var_lib_mark_t>(fd, v(), top.path() + "/marks");
        std::string what;
        ASSERT_EQ(result_t::taken, mark->ensure(what)) << what;
        places = px_handed_places();
        if (!places)
            GTEST_SKIP() << "no handed places (the kernel refuses mounts here)";
        std::set<int> const before = inotify_fds();
        watch = std::make_unique<px_var_lib_watch_t>(io);
        watch->watch(mark);
        for (int fd : inotify_fds())
            if (before.count(fd) == 0)
                inotify = fd;
        ASSERT_GE(inotify, 0);
        ASSERT_TRUE(settled());
        ASSERT_EQ(prefix(), places->fd_prefix());
    }

    void TearDown() override
    {
        watch.reset();
        if (mark)
            mark->close_handed();
    }

    std::string lock() const { return v() + "/" + px_var_lib_lock_t::file_name; }
    std::string prefix() const { return v() + "/" + px_handed_dir_t::name + "/fd/"; }

    // Turns the loop until `done`.
    template <class Done>
    bool run_until(Done done)
    {
        return px_run_until(io, done, std::chrono::seconds(20));
    }

    // Turns the loop until the watch has read every event so far and made
    // every look they asked for: the looks run on one worker, so once the
    // lock file given another mode after them is mended, they are done.
    bool settled()
    {
        if (!run_until([&] {
                int pending = 0;
                return ::ioctl(inotify, FIONREAD, &pending) == 0 && pending == 0;
            }))
            return false;
        if (::chmod(lock().c_str(), 0644) != 0)
            return false;
        return run_until([&] {
            struct stat st {};
            return ::stat(lock().c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
        });
    }

    scratch_dir_t top{"var-lib-watch"};
    boost::asio::io_context io;
    std::shared_ptr<px_var_lib_mark_t> mark;
    std::shared_ptr<px_handed_dir_t> places;
    std::unique_ptr<px_var_lib_watch_t> watch;
    int inotify = -1;
};

struct kept_t
{
    char const* name;
    // Does it; false when it could not.
    std::function<bool(VarLibWatch const&)> act;
};

struct changed_t
{
    char const* name;
    std::function<bool(VarLibWatch const&)> act;
    // Puts it back.
    std::function<bool(VarLibWatch const&)> back;
    // A part of the Error's reason.
    char const* why;
};

} // namespace

TEST_F(VarLibWatch, AChangeThatKeepsEveryDirectoryOnTheWayLeavesThePlacesHanded)
{
    auto const touch = [](std::string const& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; };
    kept_t const cases[] = {
        {"the times of a directory on the way", [&](VarLibWatch const& f) { return touch(f.a()); }},
        {"var_lib_dir's own times", [&](VarLibWatch const& f) { return touch(f.v()); }},
        {"a chmod to the mode it has", [](VarLibWatch const& f) { return ::chmod(f.a().c_str(), 0755) == 0; }},
        {"a chown to its owner", [](VarLibWatch const& f) { return ::chown(f.a().c_str(), 0, 0) == 0; }},
        {"a mode changed and put back",
         [](VarLibWatch const& f) {
             return ::chmod(f.a().c_str(), 0700) == 0 && ::chmod(f.a().c_str(), 0755) == 0;
         }},
        {"a user sets the times of the sticky directory above",
         [&](VarLibWatch const& f) { return as_user([&] { return touch(f.t()); }); }},
        {"a user's own file in the sticky directory above",
         [](VarLibWatch const& f) {
             std::string const mine = f.t() + "/mine";
             return as_user([&] {
                 int const fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                 return fd >= 0 && ::fchmod(fd, 0644) == 0 && ::close(fd) == 0 && ::unlink(mine.c_str()) == 0;
             });
         }},
    };
    scoped_log_capture_t capture;
    // Lines held from before the sink was set are other tests'.
    std::size_t const earlier = capture.log().texts(NB_LOG_ERROR).size();
    for (kept_t const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> done{false};
        std::atomic<bool> unhanded{false};
        std::thread watcher([&] {
            while (!done)
                if (places->fd_prefix() != prefix())
                    unhanded = true;
        });
        bool const acted = c.act(*this);
        bool const looked = settled();
        done = true;
        watcher.join();
        ASSERT_TRUE(acted) << std::strerror(errno);
        ASSERT_TRUE(looked);
        EXPECT_FALSE(unhanded) << "the places were handed by no path for a moment";
        EXPECT_EQ(prefix(), places->fd_prefix());
    }
    auto const errors = capture.log().texts(NB_LOG_ERROR);
    for (std::size_t i = earlier; i < errors.size(); ++i)
        ADD_FAILURE() << errors[i];
}

TEST_F(VarLibWatch, AChangeThatLetsAnotherUserChangeTheWayHasThePlacesReachedByNoPathUntilPutBack)
{
    changed_t const cases[] = {
        {"writable by group without the sticky bit",
         [](VarLibWatch const& f) { return ::chmod(f.a().c_str(), 0775) == 0; },
         [](VarLibWatch const& f) { return ::chmod(f.a().c_str(), 0755) == 0; },
         "writable by group or others without the sticky bit (mode 0775)"},
        {"given to a user",
         [](VarLibWatch const& f) { return ::chown(f.a().c_str(), user, user) == 0; },
         [](VarLibWatch const& f) { return ::chown(f.a().c_str(), 0, 0) == 0; },
         "owned by uid 1000"},
        {"covered by a mount",
         [](VarLibWatch const& f) {
             return px_private_mounts().empty()
                    && ::mount("tmpfs", f.a().c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
         },
         [](VarLibWatch const& f) { return ::umount2(f.a().c_str(), MNT_DETACH) == 0; },
         "which cannot serve: missing"},
    };
    scoped_log_capture_t capture;
    for (changed_t const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const earlier = capture.log().texts(NB_LOG_ERROR).size();
        if (!c.act(*this)) {
            ADD_FAILURE() << std::strerror(errno) << " " << px_private_mounts();
            continue;
        }
        EXPECT_TRUE(run_until([&] { return places->fd_prefix().empty(); }));
        bool said = false;
        auto const errors = capture.log().texts(NB_LOG_ERROR);
        for (std::size_t i = earlier; i < errors.size(); ++i)
            said = said
                   || (errors[i].rfind("Cure: the engine's mounts cannot be reached by their path: ", 0) == 0
                       && errors[i].find(c.why) != std::string::npos);
        EXPECT_TRUE(said) << "no Error with \"" << c.why << "\"";
        ASSERT_TRUE(c.back(*this)) << std::strerror(errno);
        EXPECT_TRUE(run_until([&] { return places->fd_prefix() == prefix(); }));
    }
}

} // namespace var_lib_watch_test
