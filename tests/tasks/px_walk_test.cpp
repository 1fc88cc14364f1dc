// The walks of a scan through its path producer, as a scan task sees them:
// the paths taken from the queue, in order.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "common/capture_log.h"
#include "common/child_run.h"
#include "common/make_path.h"
#include "common/path_producer_driver.h"
#include "common/registry_fixture.h"
#include "common/sanitizer.h"
#include "common/scratch_dir.h"
#include "core/px_handed_dir.h"
#include "framework/px_fd.h"
#include "framework/px_user_access.h"
#include "scan/px_known_qdirs.h"
#include "scan/px_quarantine_path.h"
#include "tasks/px_path_mask.h"
#include "tasks/px_symlink_traverse.h"
#include "tasks/px_traverse.h"

namespace fs = boost::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// Not the owner of the fixture and in none of its groups: "other".
std::uint32_t const stranger = 4002;

std::vector<std::string> find_files(std::string const& root)
{
    std::vector<std::string> out;
    FILE* f = ::popen(("find '" + root + "' -type f").c_str(), "r");
    char line[4096];
    while (f && ::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        out.push_back(s);
    }
    if (f)
        ::pclose(f);
    return out;
}

std::vector<std::string> without_prefixes(std::vector<std::string> paths,
                                          std::vector<std::string> const& prefixes)
{
    paths.erase(std::remove_if(paths.begin(), paths.end(), [&](std::string const& p) {
        return std::any_of(prefixes.begin(), prefixes.end(),
            [&](std::string const& x) { return p.compare(0, x.size(), x) == 0; });
    }), paths.end());
    return paths;
}

class Walk : public ::testing::Test
{
protected:
    Walk() : dir("px-walk")
    {
        f.configure(debug_config());
        t = fs::canonical(dir.path()).string();
        ::chmod(t.c_str(), 0755);
        px_make_dir(t + "/sub/deep", 0755);
        px_make_dir(t + "/excl", 0755);
        px_make_dir(t + "/closed/inner", 0755);
        ::chmod((t + "/closed").c_str(), 0700);   // no search, no read for others
        px_make_dir(t + "/readonly", 0744);          // read without search for others
        px_make_dir(t + "/noread", 0711);            // search without read for others
        for (char const* p : { "/a.txt", "/sub/b.txt", "/sub/deep/c.txt", "/excl/x.txt",
                               "/closed/inner/d.txt", "/readonly/e.txt", "/noread/g.txt" })
            dir.write(p + 1, "data");
        fs::create_symlink(t + "/a.txt", t + "/link-file");
        fs::create_symlink(t + "/sub", t + "/link-dir");
        ::mkfifo((t + "/fifo").c_str(), 0644);
    }

    static qm::PellaxConfig debug_config()
    {
        qm::PellaxConfig c = px_stderr_config();
        c.set_debug_scan(true);
        return c;
    }

    std::vector<std::string> walk(std::vector<std::string> const& included,
                                  std::vector<std::string> const& excluded, std::uint32_t uid,
                                  bool follow = false)
    {
        path_producer_driver_t driver(*f.inventory, px_scan_request(included, excluded, follow), uid);
        EXPECT_TRUE(driver.finish());
        failures = driver.failures;
        return driver.paths;
    }

    // The failures of the last walk.
    std::vector<std::pair<std::string, int>> failures;

    registry_fixture_t f;
    scratch_dir_t dir;
    std::string t;
};

TEST_F(Walk, PlainWalkIsFindMinusExcludedAndUnreachable)
{
    std::vector<std::string> const all = find_files(t);
    ASSERT_EQ(all.size(), 7u);
    EXPECT_THAT(walk({ t }, { t + "/excl" }, 0),
                UnorderedElementsAreArray(without_prefixes(all, { t + "/excl/" })));
    EXPECT_THAT(walk({ t }, { t + "/excl" }, stranger),
                UnorderedElementsAreArray(without_prefixes(all,
                    { t + "/excl/", t + "/closed/", t + "/readonly/", t + "/noread/" })));
}

TEST_F(Walk, PlainWalkLogsWhatItSkips)
{
    scoped_log_capture_t capture;
    walk({ t + "/link-dir", t }, { t + "/excl" }, stranger);
    auto const& log = capture.log();
    std::string const prefix = "Scan #7: ";
    EXPECT_TRUE(log.has(NB_LOG_DEBUG, prefix + "Traverse: not regular: \"" + t + "/link-dir\""));
    EXPECT_TRUE(log.has(NB_LOG_DEBUG, prefix + "Traverse: not regular: \"" + t + "/fifo\""));
    EXPECT_TRUE(log.has(NB_LOG_DEBUG, prefix + "Traverse: excluded: \"" + t + "/excl\""));
    EXPECT_TRUE(log.has(NB_LOG_DEBUG, prefix + "Traverse: not permitted: \"" + t + "/closed\""));
    EXPECT_TRUE(log.has(NB_LOG_DEBUG, prefix + "Traverse: not permitted: \"" + t + "/noread\""));
}

TEST_F(Walk, RootsBelowClosedDirectoriesAreNotWalkedForOthers)
{
    std::vector<std::string> const roots = { t + "/closed/inner", t + "/closed/inner/d.txt",
                                             t + "/readonly/e.txt", t + "/noread/g.txt" };
    // Search alone reaches a file, read alone does not.
    EXPECT_THAT(walk(roots, {}, stranger), ElementsAre(t + "/noread/g.txt"));
    EXPECT_THAT(walk(roots, {}, 0), UnorderedElementsAreArray(std::vector<std::string>{
        t + "/closed/inner/d.txt", t + "/readonly/e.txt", t + "/noread/g.txt" }));
}

// What the user may not reach or list is a failure of its own (EACCES), once
// for each directory and nothing below it, with either walker; root meets
// none.
TEST_F(Walk, PathsClosedToTheUserAreFailuresOnceEach)
{
    px_make_dir(t + "/closed/inner/deeper", 0755);
    dir.write("closed/inner/deeper/h.txt", "data");
    struct case_t
    {
        char const* name;
        std::vector<std::string> roots;
        std::uint32_t uid;
        bool follow;
        std::vector<std::string> denied;
    };
    std::vector<case_t> const cases = {
        { "plain walk", { t }, stranger, false, { t + "/closed", t + "/readonly", t + "/noread" } },
        { "link-following walk", { t }, stranger, true, { t + "/closed", t + "/readonly", t + "/noread" } },
        { "plain walk as root", { t }, 0, false, {} },
        { "link-following walk as root", { t }, 0, true, {} },
        { "roots below closed directories",
          { t + "/closed/inner/d.txt", t + "/readonly/e.txt", t + "/noread/g.txt" },
          stranger, false, { t + "/closed/inner/d.txt", t + "/readonly/e.txt" } },
        { "roots below closed directories, following links",
          { t + "/closed/inner", t + "/noread/g.txt" }, stranger, true, { t + "/closed/inner" } },
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        walk(c.roots, { t + "/excl" }, c.uid, c.follow);
        std::vector<std::pair<std::string, int>> expected;
        for (std::string const& d : c.denied)
            expected.emplace_back(d, EACCES);
        EXPECT_THAT(failures, UnorderedElementsAreArray(expected));
    }
}

// A quarantine directory the daemon opened (known by its identity) that the
// user may not list is passed over, no failure, with either walker and
// whatever its name; one of the same name and mode that the daemon never
// opened is denied as any other; root walks both.
TEST_F(Walk, AKnownQuarantineClosedToTheUserIsPassedOver)
{
    // Noted for the life of the process: its directory lives as long, so
    // that no later test's directory takes its inode.
    static scratch_dir_t const held("px-walk-qdir");
    std::string const known = fs::canonical(held.path()).string() + "/q-known";
    ::chmod(held.path().c_str(), 0755);
    px_make_dir(known, 0700);
    held.write("q-known/kept.txt", "data");
    px_make_dir(t + "/plain/" + std::string(px_qdir_name), 0700);
    ::chmod((t + "/plain").c_str(), 0755);
    struct stat st;
    ASSERT_EQ(0, ::stat(known.c_str(), &st));
    px_note_qdir(st.st_dev, st.st_ino, known);
    std::string const named = t + "/plain/" + px_qdir_name;
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "link-following walk" : "plain walk");
        walk({ known, t + "/plain" }, {}, stranger, follow);
        EXPECT_THAT(failures, testing::UnorderedElementsAre(std::make_pair(known, px_walk_quarantine_dir),
                                                   std::make_pair(named, EACCES)));
        EXPECT_THAT(walk({ known, t + "/plain" }, {}, 0, follow), ElementsAre(known + "/kept.txt"));
        EXPECT_THAT(failures, ElementsAre());
    }
    path_producer_driver_t driver(*f.inventory, px_scan_request({ known }), stranger, false);
    ASSERT_TRUE(driver.finish());
    EXPECT_EQ(0, driver.producer->first_failure()) << "a quarantine passed over is no failure of the walk";
}

// The daemon's handed places met in a walk are passed over with what is
// bound in them, with either walker: root's walk says nothing, a user's
// (who may not list them) reports them as handed places, no failure, also
// when they are named to it.
TEST_F(Walk, TheHandedPlacesArePassedOver)
{
    int const held = ::open(t.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string why;
    std::shared_ptr<px_handed_dir_t> const places = px_handed_dir_t::open(held, t, why);
    ::close(held);
    ASSERT_TRUE(places) << why;
    std::shared_ptr<px_handed_dir_t> const fixtures = px_handed_places();
    px_set_handed_places(places);
    std::string const top = t + "/" + px_handed_dir_t::name;
    {
        px_fd_t const file(::open((t + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC));
        boost::system::error_code ec;
        px_handed_mount_t const bound = places->hand(file, ec);
        ASSERT_TRUE(bound.made()) << ec.message();
        auto const outside = [&](std::vector<std::string> const& found) {
            for (auto const& p : found)
                EXPECT_NE(0u, p.rfind(top, 0)) << p;
        };
        for (bool follow : {false, true}) {
            SCOPED_TRACE(follow ? "link-following walk" : "plain walk");
            outside(walk({t}, {t + "/excl"}, 0, follow));
            EXPECT_THAT(failures, ElementsAre());
            outside(walk({t}, {t + "/excl"}, stranger, follow));
            EXPECT_THAT(failures, testing::Contains(std::make_pair(top, px_walk_handed_places)));
            EXPECT_THAT(failures, testing::Not(testing::Contains(std::make_pair(top, EACCES))));
            EXPECT_THAT(walk({top}, {}, stranger, follow), ElementsAre());
            EXPECT_THAT(failures, ElementsAre(std::make_pair(top, px_walk_handed_places)));
        }
        path_producer_driver_t driver(*f.inventory, px_scan_request({top}), stranger, false);
        ASSERT_TRUE(driver.finish());
        EXPECT_EQ(0, driver.producer->first_failure()) << "handed places passed over are no failure of the walk";
    }
    px_set_handed_places(fixtures);
    places->close();
}

// Every failure reaches the task, also when more are found than wait at
// once: the walk waits for the task to take them.
TEST_F(Walk, MoreClosedDirectoriesThanTheQueueHoldsAreAllReported)
{
    std::size_t const count = px_path_producer_t::queue_limit + 44;
    for (std::size_t i = 0; i < count; ++i)
        px_make_dir(t + "/many/d" + std::to_string(i), 0700);
    ::chmod((t + "/many").c_str(), 0755);
    path_producer_driver_t driver(*f.inventory, px_scan_request({ t + "/many" }), stranger, false);
    px_run_until(f.inventory->io, [] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(driver.producer->is_done()) << "waiting for the task with a full queue";
    ASSERT_TRUE(driver.finish());
    EXPECT_EQ(count, driver.failures.size());
    EXPECT_EQ(0, driver.producer->first_failure()) << "closed directories are no failure of the walk";
    EXPECT_FALSE(driver.producer->walk_error());
}

TEST_F(Walk, NoDebugLinesWithoutTheSwitch)
{
    qm::PellaxConfig c = px_stderr_config();
    c.set_debug_scan(false);
    f.configure(c, 2);
    scoped_log_capture_t capture;
    walk({ t }, { t + "/excl" }, 0);
    for (auto const& e : capture.log().entries())
        EXPECT_EQ(e.second.find("Scan #"), std::string::npos) << e.second;
}

TEST_F(Walk, LinkFollowingWalkReportsEachFileOnceByCanonicalPathAndEnds)
{
    fs::create_symlink("..", t + "/sub/loop");            // back to the root
    fs::create_symlink("b.txt", t + "/sub/sibling");      // a file of the same directory
    fs::create_symlink(t + "/sub/deep", t + "/sub/again"); // a directory met twice
    fs::create_symlink(t + "/gone", t + "/dangling");
    std::vector<std::string> const got = walk({ t }, { t + "/excl" }, 0, true);
    std::vector<std::string> const expected = without_prefixes(find_files(t), { t + "/excl/" });
    EXPECT_THAT(got, UnorderedElementsAreArray(expected));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

TEST_F(Walk, LinkFollowingWalkAppliesTheAccessTestToEveryDirectoryAndLinkedFile)
{
    px_make_dir(t + "/home", 0755);
    dir.write("home/own.txt", "data");
    fs::create_symlink(t + "/closed/inner", t + "/home/into-closed");
    fs::create_symlink(t + "/closed/inner/d.txt", t + "/home/closed-file");
    fs::create_symlink(t + "/sub", t + "/home/open-dir");
    fs::create_symlink(t + "/readonly", t + "/home/unsearchable");
    EXPECT_THAT(walk({ t + "/home" }, {}, stranger, true),
                UnorderedElementsAreArray(std::vector<std::string>{
                    t + "/home/own.txt", t + "/sub/b.txt", t + "/sub/deep/c.txt" }));
    EXPECT_THAT(walk({ t + "/home" }, {}, 0, true),
                UnorderedElementsAreArray(std::vector<std::string>{
                    t + "/home/own.txt", t + "/sub/b.txt", t + "/sub/deep/c.txt",
                    t + "/closed/inner/d.txt", t + "/readonly/e.txt" }));
    // A root that is a link into a closed directory.
    EXPECT_TRUE(walk({ t + "/home/into-closed" }, {}, stranger, true).empty());
    EXPECT_TRUE(walk({ t + "/home/closed-file" }, {}, stranger, true).empty());
    EXPECT_THAT(walk({ t + "/home/closed-file" }, {}, 0, true), ElementsAre(t + "/closed/inner/d.txt"));
}

TEST_F(Walk, LinkFollowingWalkExcludesByCanonicalOrMetPath)
{
    fs::create_symlink(t + "/excl/x.txt", t + "/sub/to-excluded");
    fs::create_symlink(t + "/a.txt", t + "/sub/skip-me");
    std::vector<std::string> const got = walk({ t + "/sub" }, { t + "/excl", "*/skip-me" }, 0, true);
    EXPECT_THAT(got, UnorderedElementsAreArray(std::vector<std::string>{
        t + "/sub/b.txt", t + "/sub/deep/c.txt" }));
}

// Lines the child of run_in_child printed.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// A chain of 300 directories with a file at every level: both walkers, and
// the plain one keeping as few levels open as the counter does, find every
// file with 64 descriptors, and log no directory left out.
TEST_F(Walk, TreesDeeperThanTheDescriptorLimitAreWalkedWhole)
{
#if defined(PX_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors for its checks";
#endif
    std::string deep = t + "/deep";
    std::string rel = "deep";
    for (int i = 0; i < 300; ++i) {
        deep += "/d";
        rel += "/d";
        fs::create_directories(deep);
        dir.write(rel + "/f", "");
    }
    px_scan_log_t log(*f.inventory, 7);
    struct case_t
    {
        char const* name;
        bool follow;
        std::size_t open_depth;
    } const cases[] = {
        { "plain walk", false, px_producer_open_depth },
        { "plain walk, counter's depth", false, px_counter_open_depth },
        { "link-following walk", true, 0 },
    };
    for (case_t const& c : cases) {
        SCOPED_TRACE(c.name);
        child_result_t const r = run_in_child([&] {
            scoped_log_capture_t capture;
            rlimit limit = { 64, 64 };
            ::setrlimit(RLIMIT_NOFILE, &limit);
            px_path_mask_t const mask({ t + "/deep" }, {});
            px_user_access_t const root(0);
            int files = 0;
            int failures = 0;
            auto const count = [&](px_found_file_t const&) { ++files; };
            auto const fail = [&](std::string const&, int) { ++failures; };
            if (c.follow)
                px_symlink_traverse_roots(mask, root, log, count, true, fail);
            else
                px_traverse_roots(mask, root, log, count, true, c.open_depth, fail);
            std::printf("files %d failures %d\n", files, failures);
            for (auto const& w : capture.log().texts(NB_LOG_WARNING))
                std::printf("%s\n", w.c_str());
        });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(lines_of(r.out), ElementsAre("files 300 failures 0"));
    }
}

// A directory read whole and closed is opened again by name from its parent
// for each subdirectory: one swapped for another directory meanwhile is not
// walked, and is reported as a failure.
TEST_F(Walk, ADeepDirectorySwappedDuringTheWalkIsAFailureNotAnotherTree)
{
    px_make_dir(t + "/swap/a/s1", 0755);
    px_make_dir(t + "/swap/a/s2", 0755);
    dir.write("swap/a/s1/g", "");
    dir.write("swap/a/s2/g", "");
    px_scan_log_t log(*f.inventory, 7);
    px_path_mask_t const mask({ t + "/swap" }, {});
    px_user_access_t const root(0);
    std::vector<std::string> files;
    std::vector<std::pair<std::string, int>> failures;
    auto const swap = [&](px_found_file_t const& p) {
        files.push_back(p.path);
        if (files.size() > 1)
            return;
        fs::rename(t + "/swap/a", t + "/swap/old");
        px_make_dir(t + "/swap/a/s1", 0755);
        px_make_dir(t + "/swap/a/s2", 0755);
        dir.write("swap/a/s1/other", "");
        dir.write("swap/a/s2/other", "");
    };
    px_traverse_roots(mask, root, log, swap, true, 1,
                      [&](std::string const& path, int err) { failures.emplace_back(path, err); });
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::path(files[0]).filename(), "g");
    EXPECT_THAT(failures, ElementsAre(std::make_pair(t + "/swap/a", ESTALE)));
}

// A directory whose reading fails after its first entries (a read error of
// the disk, made here by a filter that fails every further directory read of
// the walking thread with EIO) is a failure with its line, not a directory
// that merely ended.
TEST_F(Walk, LinkFollowingWalkLogsAndReportsADirectoryWhoseReadFails)
{
    px_make_dir(t + "/failing", 0755);
    for (char const* name : { "failing/one.txt", "failing/two.txt", "failing/three.txt" })
        dir.write(name, "data");
    px_scan_log_t log(*f.inventory, 7);
    px_user_access_t const root(0);
    child_result_t const r = run_in_child([&] {
        scoped_log_capture_t capture;
        px_path_mask_t const mask({ t + "/failing" }, {});
        bool failing = false;
        // The first file found: the entries already read are still taken,
        // the next read of the directory fails.
        auto const fail_reads = [&](px_found_file_t const&) {
            if (failing)
                return;
            failing = true;
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{ static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter };
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                std::printf("no filter: %s\n", std::strerror(errno));
        };
        std::string failed;
        int failure = 0;
        px_symlink_traverse_roots(mask, root, log, fail_reads, true, [&](std::string const& d, int err) {
            failed = d;
            failure = err;
        });
        std::printf("failure %d in %s\n", failure, failed.c_str());
        for (auto const& line : capture.log().texts(NB_LOG_DEBUG))
            if (line.find("increment") != std::string::npos)
                std::printf("%s\n", line.c_str());
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(lines_of(r.out),
                ElementsAre("failure " + std::to_string(EIO) + " in " + t + "/failing",
                            "Scan #7: px_symlink_traverse_t::process_op: increment: Input/output error"));
}

// The link-following walker's line names the error and nothing after it; a
// directory it cannot open (no descriptor left) is a failure.
TEST_F(Walk, LinkFollowingWalkLogsAndReportsDirectoriesItCannotOpen)
{
#if defined(PX_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors for its checks";
#endif
    px_scan_log_t log(*f.inventory, 7);
    px_user_access_t const root(0);
    child_result_t const r = run_in_child([&] {
        scoped_log_capture_t capture;
        px_path_mask_t const mask({ t + "/sub" }, {});
        std::vector<int> taken;
        for (int fd; (fd = ::dup(0)) != -1;)
            taken.push_back(fd);
        int failure = 0;
        px_symlink_traverse_roots(mask, root, log, [](px_found_file_t const&) {}, true,
                                  [&](std::string const&, int err) { failure = err; });
        for (int fd : taken)
            ::close(fd);
        std::printf("failure %d\n", failure);
        for (auto const& w : capture.log().texts(NB_LOG_WARNING))
            std::printf("%s\n", w.c_str());
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(lines_of(r.out),
                ElementsAre("failure " + std::to_string(EMFILE),
                            "Scan #7: px_symlink_traverse_t::process_op: directory_iterator: Too many open files"));
}

} // namespace
