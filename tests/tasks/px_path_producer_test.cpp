#include "tasks/px_path_producer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "common/capture_log.h"
#include "common/child_run.h"
#include "common/identity_caps.h"
#include "common/path_producer_driver.h"
#include "common/registry_fixture.h"
#include "common/scratch_dir.h"
#include "framework/px_user_access.h"
#include "tasks/px_path_mask.h"
#include "tasks/px_traverse.h"

namespace fs = boost::filesystem;

namespace {

std::size_t const file_count = 600;

class PathProducer : public ::testing::Test
{
protected:
    PathProducer() : dir("px-producer")
    {
        f.configure(px_stderr_config());
        for (std::size_t i = 0; i < file_count; ++i)
            dir.write("f" + std::to_string(i), "");
    }

    // Gives the producer time to go past a limit it must not pass.
    void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

    registry_fixture_t f;
    scratch_dir_t dir;
};

TEST_F(PathProducer, QueueFillsTo256AndRefillsAfter128Takes)
{
    path_producer_driver_t driver(*f.inventory, px_scan_request({ dir.path() }), 0, false);
    px_path_producer_t& p = *driver.producer;
    ASSERT_TRUE(f.run_until([&] { return p.queued() == 256 && p.progress().first; }));
    settle();
    EXPECT_EQ(p.queued(), 256u);
    // The counter reports the whole count while the producer sleeps.
    EXPECT_EQ(p.progress(), std::make_pair(true, std::uint64_t(file_count)));
    EXPECT_FALSE(p.is_done());

    for (int i = 0; i < 127; ++i)
        ASSERT_TRUE(p.next_path());
    settle();
    EXPECT_EQ(p.queued(), 129u);
    ASSERT_TRUE(p.next_path()); // leaves 128: the producer resumes
    ASSERT_TRUE(f.run_until([&] { return p.queued() == 256; }));
    settle();
    EXPECT_EQ(p.queued(), 256u);

    ASSERT_TRUE(driver.finish());
    EXPECT_EQ(driver.paths.size(), file_count - 128);
    EXPECT_EQ(p.progress(), std::make_pair(true, std::uint64_t(file_count)));
}

// Paths taken in groups: the producer sleeps until a group takes the queue
// down to 128 or below, and every file is taken once.
TEST_F(PathProducer, GroupsTakeTheOldestPathsAndResumeTheProducerBelow128)
{
    path_producer_driver_t driver(*f.inventory, px_scan_request({ dir.path() }), 0, false);
    px_path_producer_t& p = *driver.producer;
    ASSERT_TRUE(f.run_until([&] { return p.queued() == 256; }));
    std::vector<px_path_producer_t::path_t> group;
    std::vector<std::string> taken;
    auto const take = [&](std::size_t most) {
        p.next_paths(most, group);
        for (auto const& one : group)
            taken.push_back(one.path);
        return group.size();
    };
    EXPECT_EQ(take(100), 100u);
    settle();
    EXPECT_EQ(p.queued(), 156u);
    EXPECT_EQ(take(0), 0u);
    EXPECT_EQ(take(100), 100u); // leaves 56: the producer resumes
    ASSERT_TRUE(f.run_until([&] { return p.queued() == 256; }));
    while (!p.is_done())
        if (take(1000) == 0)
            f.run_until([] { return false; }, 10);
    ASSERT_EQ(taken.size(), file_count);
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), file_count);
    EXPECT_EQ(take(1000), 0u);
}

TEST_F(PathProducer, WakesOnceWhenTheQueueTurnsNonEmptyAndOnceAtTheEnd)
{
    dir.write("only", "");
    fs::path const single = fs::path(dir.path()) / "only";
    path_producer_driver_t driver(*f.inventory, px_scan_request({ single.string() }), 0, false);
    ASSERT_TRUE(f.run_until([&] { return driver.wakes == 2; }));
    f.run();
    EXPECT_EQ(driver.wakes, 2);
    EXPECT_FALSE(driver.producer->is_done());
    auto const taken = driver.producer->next_path();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->path, single.string());
    EXPECT_TRUE(driver.producer->is_done());
}

TEST_F(PathProducer, StopEndsTheWaitOnAFullQueue)
{
    path_producer_driver_t driver(*f.inventory, px_scan_request({ dir.path() }), 0, false);
    px_path_producer_t& p = *driver.producer;
    ASSERT_TRUE(f.run_until([&] { return p.queued() == 256; }));
    p.stop();
    f.run();
    int const wakes = driver.wakes;
    EXPECT_FALSE(p.is_done()); // until the queue is drained
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(p.next_path());
    settle();
    f.run();
    EXPECT_EQ(p.queued(), 56u); // the stopped producer added nothing
    driver.take_all();
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(driver.wakes, wakes);
    driver.producer.reset(); // joins both threads
}

TEST_F(PathProducer, ProcessesAndNoRootsGiveTheProcessFilesOnly)
{
    qm::PellaxConfig c = px_stderr_config();
    c.set_debug_scan(true);
    f.configure(c, 2);
    scoped_log_capture_t capture;
    path_producer_driver_t driver(*f.inventory, px_scan_request({}, { "*.so*" }, false, true), 0);
    ASSERT_TRUE(driver.finish());
    // Our own executable is among them; shared objects were excluded.
    std::string const self = fs::canonical("/proc/self/exe").string();
    EXPECT_NE(std::find(driver.paths.begin(), driver.paths.end(), self), driver.paths.end());
    for (auto const& p : driver.paths)
        EXPECT_EQ(p.find(".so"), std::string::npos) << p;
    EXPECT_EQ(driver.producer->progress(), std::make_pair(true, std::uint64_t(driver.paths.size())));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG, "Scan #7: Path producer started"));
    EXPECT_TRUE(capture.log().has(NB_LOG_DEBUG,
        "Scan #7: Path producer finished, files to scan " + std::to_string(driver.paths.size())));
}

// Root's walk hands each file over with its status, so that the task need
// not resolve the path again; another user's walk hands over the path alone,
// the user's own open being the only look at the file. A root that is a file
// and a file in a directory walked below it are both covered.
TEST_F(PathProducer, RootsFilesComeWithTheirStatusOtherUsersFilesWithout)
{
    scratch_dir_t other("px-producer-single");
    std::string const single = other.write("single", "one");
    fs::create_directories(dir.path() + "/sub");
    dir.write("sub/deeper", "two");
    for (std::string const& d : { dir.path(), other.path() })
        ASSERT_EQ(0, ::chmod(d.c_str(), 0755));
    for (std::uint32_t const uid : { 0u, 1000u }) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        path_producer_driver_t driver(*f.inventory, px_scan_request({ dir.path(), single }), uid);
        ASSERT_TRUE(driver.finish());
        ASSERT_EQ(driver.found.size(), file_count + 2);
        for (px_path_producer_t::path_t const& p : driver.found) {
            if (uid != 0) {
                EXPECT_FALSE(p.status) << p.path;
                continue;
            }
            struct stat st;
            ASSERT_EQ(0, ::lstat(p.path.c_str(), &st)) << p.path;
            ASSERT_TRUE(p.status) << p.path;
            EXPECT_EQ(p.status->st_dev, st.st_dev) << p.path;
            EXPECT_EQ(p.status->st_ino, st.st_ino) << p.path;
            EXPECT_EQ(p.status->st_size, st.st_size) << p.path;
            EXPECT_EQ(p.status->st_ctim.tv_sec, st.st_ctim.tv_sec) << p.path;
        }
    }
}

// Root's statuses are taken on threads of their own, a directory's files in
// groups. The paths still come in the walk's order, and each status is that
// of the file in its own directory: sibling directories whose files have the
// same names (the walk's descriptor number comes back for the next
// sibling), groups cut inside a directory, and directories below the levels
// the walk keeps open, whose files it names by their whole paths.
TEST_F(PathProducer, RootsFilesKeepTheWalksOrderWithTheStatusOfTheirOwnDirectory)
{
    scratch_dir_t tree("px-producer-groups");
    std::string deep = "deep";
    for (std::size_t level = 0; level < px_producer_open_depth + 3; ++level) {
        deep += "/d";
        fs::create_directories(tree.path() + "/" + deep);
        tree.write(deep + "/f0", "");
        tree.write(deep + "/f1", "");
    }
    for (std::size_t d = 0; d < 6; ++d) {
        fs::create_directories(tree.path() + "/s" + std::to_string(d));
        for (std::size_t i = 0; i < (d % 2 == 0 ? 300 : 2); ++i)
            tree.write("s" + std::to_string(d) + "/f" + std::to_string(i), std::string(d, 'x'));
    }

    std::vector<std::string> walked;
    px_scan_log_t const log(*f.inventory, 7);
    px_path_mask_t const mask({ tree.path() }, {});
    px_user_access_t const root(0);
    px_traverse_roots(mask, root, log, [&](px_found_file_t const& found) { walked.push_back(found.path); });

    path_producer_driver_t driver(*f.inventory, px_scan_request({ tree.path() }), 0);
    ASSERT_TRUE(driver.finish());
    EXPECT_EQ(driver.paths, walked);
    for (px_path_producer_t::path_t const& p : driver.found) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(p.path.c_str(), &st)) << p.path;
        ASSERT_TRUE(p.status) << p.path;
        EXPECT_EQ(p.status->st_ino, st.st_ino) << p.path;
        EXPECT_EQ(p.status->st_size, st.st_size) << p.path;
    }
}

// A walk that cannot take on the user's identity fails as a whole: its
// error is kept for the task, and its Error line names it. Root's walk
// needs no identity.
TEST_F(PathProducer, AWalkThatCannotActAsTheUserKeepsItsError)
{
    ::chmod(dir.path().c_str(), 0755);
    child_result_t const r = run_in_child([&] {
        // A registry of the child's own: the fixture's worker threads were
        // not copied by the fork, and what they had posted to its loop
        // refers to their stacks.
        registry_fixture_t g;
        g.configure(px_stderr_config());
        scoped_log_capture_t capture;
        if (!px_drop_identity_caps()) {
            std::printf("capset failed\n");
            return;
        }
        for (std::uint32_t uid : { 4002u, 0u }) {
            path_producer_driver_t driver(*g.inventory, px_scan_request({ dir.path() }), uid);
            bool const finished = driver.finish();
            boost::system::error_code const ec = driver.producer->walk_error();
            std::printf("uid %u: finished %d, %zu files, %s\n", uid, finished ? 1 : 0, driver.paths.size(),
                        ec ? ec.message().c_str() : "no walk error");
        }
        for (auto const& line : capture.log().texts(NB_LOG_ERROR))
            if (line.find("Path producer") != std::string::npos)
                std::printf("%s\n", line.c_str());
    });
    ASSERT_EQ(0, r.status) << r.err;
    std::string const files = std::to_string(file_count);
    EXPECT_EQ("uid 4002: finished 1, 0 files, Operation not permitted\n"
              "uid 0: finished 1, " + files + " files, no walk error\n"
              "Scan #7: Path producer: setgroups: Operation not permitted [system:1]\n",
              r.out);
}

TEST_F(PathProducer, RelativeRootFailsTheConstruction)
{
    auto const log = std::make_shared<px_scan_log_t>(*f.inventory, 1);
    EXPECT_THROW(px_path_producer_t(*f.inventory, log, px_scan_request({ "relative" }), 0, nullptr, [] {}),
                 boost::filesystem::filesystem_error);
}

} // namespace
