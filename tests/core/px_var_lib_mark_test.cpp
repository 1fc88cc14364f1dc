// The mark of a var_lib_dir as the daemon holds it: the watch of the lock
// file follows the file held, and a burst of mends is said once.
#include "core/px_var_lib_mark.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"

namespace {

using result_t = px_var_lib_lock_t::result_t;

class VarLibMark : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, ::mkdir(v().c_str(), 0755));
        auto const fd = std::make_shared<px_fd_t const>(::open(v().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        mark = std::make_shared<px_var_lib_mark_t>(fd, v(), base.path() + "/marks");
        // A database file marked first: the handed places wait for it, so
        // none is set up here.
        std::string const db = v() + "/threats.db";
        ::close(::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        pid_t holder = 0;
        std::string what;
        ASSERT_EQ(result_t::taken, mark->hold_writers(px_fd_t(::open(db.c_str(), O_RDWR | O_CLOEXEC)), holder, what))
            << what;
        ASSERT_EQ(result_t::taken, mark->ensure(what)) << what;
    }

    std::string v() const { return base.path() + "/v"; }
    std::string lock() const { return v() + "/" + px_var_lib_lock_t::file_name; }

    // The watches the inotify instance `fd` holds.
    static int watches(int fd)
    {
        std::istringstream info(read_file_or_empty("/proc/self/fdinfo/" + std::to_string(fd)));
        int n = 0;
        for (std::string line; std::getline(info, line);)
            n += line.compare(0, 11, "inotify wd:") == 0 ? 1 : 0;
        return n;
    }

    scratch_dir_t base{"var-lib-mark"};
    std::shared_ptr<px_var_lib_mark_t> mark;
};

// Each lock file replaced while an old one keeps a name (given a second
// name, then mended): one watch, of the file held now.
TEST_F(VarLibMark, TheWatchFollowsTheFileHeld)
{
    px_fd_t const inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(inotify.valid());
    mark->watch_lock_file(inotify);
    EXPECT_EQ(1, watches(inotify));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, ::link(lock().c_str(), (lock() + ".bak" + std::to_string(i)).c_str()));
        std::string what;
        ASSERT_EQ(result_t::taken, mark->ensure(what)) << what;
        mark->watch_lock_file(inotify);
        EXPECT_EQ(1, watches(inotify)) << "after mend " << i + 1;
    }
}

// Mends close together are one Warning, the first; the next one after a
// quiet spell would say how many went unsaid.
TEST_F(VarLibMark, ABurstOfMendsIsSaidOnce)
{
    // Whatever threshold an earlier test left in force, Warnings are seen.
    scoped_log_capture_t log;
    // Lines held from before the sink was set (other tests' mends) are not
    // this test's.
    std::size_t const earlier = log.log().texts(NB_LOG_WARNING).size();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(0, ::chmod(lock().c_str(), 0644));
        std::string what;
        ASSERT_EQ(result_t::taken, mark->ensure(what)) << what;
        struct stat st;
        ASSERT_EQ(0, ::stat(lock().c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777) << "mend " << i + 1;
    }
    std::size_t mends = 0;
    auto const texts = log.log().texts(NB_LOG_WARNING);
    for (std::size_t i = earlier; i < texts.size(); ++i)
        mends += texts[i].find("the lock file com.quelm.pellax.lock was changed") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1u, mends) << testing::PrintToString(texts);
}

}  // namespace
