// The handed places across the daemon's runs and its var_lib_dir's
// shortages: whatever the next start's configuration, nothing a killed
// daemon bound for the engine stays mounted or named, while a live daemon's
// places stay as they are; and a user who fills var_lib_dir's file system
// keeps no cure from the engine.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/dir_names.h"
#include "common/ext4_mount.h"
#include "common/loop_device.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_handed_dir.h"
#include "e2e/handed_places.h"
#include "framework/px_mount_table.h"
#include "kelpra/kelpra_cure.h"

namespace handed_leftovers_e2e {

using namespace handed_places_e2e;
using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;
std::uint32_t const other_user = 1001;

// The mounts at `dir` or below it in this process's mount namespace, which
// the daemons of these tests share.
std::vector<std::string> mounts_at_or_below(std::string const& dir)
{
    std::vector<std::string> found;
    for (auto const& entry : px_get_mount_entries()) {
        std::string const point = entry.point.string();
        if (point == dir || point.rfind(dir + "/", 0) == 0)
            found.push_back(point);
    }
    return found;
}

// `path` resolves to the file `st`.
bool resolves_to(std::string const& path, struct stat const& file)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

class HandedPlacesAcrossRuns : public threats_fixture_t
{
protected:
    void TearDown() override
    {
        // What a failed test left bound, so that its directories can go.
        for (std::string const& dir : {lib.path(), other_lib.path()})
            while (::umount2((dir + "/" + px_handed_dir_t::name).c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
            }
    }

    static std::string places(std::string const& dir) { return dir + "/" + px_handed_dir_t::name; }

    qm::PellaxConfig config_with(std::string const& var_lib_dir) const
    {
        qm::PellaxConfig config = client_config();
        if (!var_lib_dir.empty())
            config.set_var_lib_dir(var_lib_dir);
        return config;
    }

    // Answers `serving`'s engine lookups until `done` or 60 s pass.
    template <class Done>
    bool serve_lookups_until(pellax_process_t& serving, Done done)
    {
        return px_serve_engine_lookups_until(serving, engine->socket_path(), done);
    }

    // The threat id of `file` as `client` of `serving` registers it by a
    // scan of its directory.
    std::int64_t threat_on(pellax_process_t& serving, client_peer_t& client, std::string const& file)
    {
        scan_inbox_t box;
        auto ids = scan_on(serving, client, box, file.substr(0, file.rfind('/')));
        EXPECT_EQ(1u, ids.count(file)) << serving.stderr_text();
        return ids.count(file) ? ids[file] : 0;
    }

    scratch_dir_t other_lib{"threats-lib-other"};
};

} // namespace

// Two users' cures are at the engine, which holds them: one on the stage
// road (a sticky tmpfs), one on the descriptor road (a loop-mounted ext4
// whose top is the user's). A daemon that starts meanwhile with another
// var_lib_dir, or none, takes nothing of the live daemon's. Then the daemon
// is killed and the next one starts with another var_lib_dir, or none: no
// binding of the killed one is left, nor any name in its handed places; the
// late engine meets nothing, and the ext4 goes with its unmount.
TEST_F(HandedPlacesAcrossRuns, AStartWithAnotherVarLibDirOrNoneTakesOffWhatAKilledDaemonLeft)
{
    struct row_t
    {
        char const* name;
        bool another;
    };
    row_t const rows[] = {{"the next start has another var_lib_dir", true},
                          {"the next start has no var_lib_dir", false}};
    ASSERT_EQ(0, ::chmod(other_lib.path().c_str(), 0755));
    std::unique_ptr<pellax_process_t> again;
    unsigned n = 0;
    for (row_t const& row : rows) {
        ++n;
        SCOPED_TRACE(row.name);
        if (n > 1) {
            again = std::make_unique<pellax_process_t>();
            ASSERT_TRUE(again->configure(config_with(lib.path()))) << again->stderr_text();
            struct stat st {};
            ASSERT_TRUE(px_eventually([&] { return ::stat((places(lib.path()) + "/fd/3").c_str(), &st) == 0; }))
                << again->stderr_text();
        }
        pellax_process_t& serving = again ? *again : daemon;
        qm::PellaxConfig const next_config = config_with(row.another ? other_lib.path() : std::string());

        tmpfs_mount_t sticky("size=4m,mode=1777");
        ASSERT_TRUE(sticky.valid()) << sticky.reason();
        auto ext4 = std::make_unique<ext4_mount_t>();
        ASSERT_TRUE(ext4->valid()) << ext4->reason();
        ASSERT_EQ(0, ::chown(ext4->path().c_str(), other_user, other_user));
        std::string const go = tree.path() + "/go" + std::to_string(n);
        std::string const content = "kelpra: cure when told\n" + go + "\n";
        std::string const staged = plant(sticky.path(), "u", user, content);
        std::string const bound = plant(ext4->path(), "v", other_user, content);
        struct stat files[2] {};
        ASSERT_EQ(0, ::stat(staged.c_str(), &files[0]));
        ASSERT_EQ(0, ::stat(bound.c_str(), &files[1]));

        client_peer_t users(px_client_socket(serving, user));
        client_peer_t others(px_client_socket(serving, other_user));
        std::int64_t const staged_id = threat_on(serving, users, staged);
        std::int64_t const bound_id = threat_on(serving, others, bound);
        ASSERT_TRUE(staged_id != 0 && bound_id != 0);
        std::size_t const before = handed_paths(engine->log()).size();
        users.send(px_threat_op_message(++serial_, staged_id, qm::THREAT_OP_CURE));
        others.send(px_threat_op_message(++serial_, bound_id, qm::THREAT_OP_CURE));
        ASSERT_TRUE(serve_lookups_until(serving, [&] { return handed_paths(engine->log()).size() >= before + 2; }))
            << engine->log();
        std::vector<std::string> handed;
        for (std::string const& path : handed_paths(engine->log()))
            if (resolves_to(path, files[0]) || resolves_to(path, files[1]))
                handed.push_back(path);
        ASSERT_EQ(2u, handed.size()) << engine->log();
        for (std::string const& path : handed)
            EXPECT_EQ(0u, path.rfind(places(lib.path()) + "/", 0)) << path;

        {
            pellax_process_t meanwhile;
            ASSERT_TRUE(meanwhile.configure(next_config)) << meanwhile.stderr_text();
            EXPECT_TRUE(resolves_to(handed[0], files[0]) || resolves_to(handed[0], files[1]))
                << "a live daemon's places stay: " << handed[0];
            EXPECT_TRUE(resolves_to(handed[1], files[0]) || resolves_to(handed[1], files[1]))
                << "a live daemon's places stay: " << handed[1];
            meanwhile.signal(SIGTERM);
            EXPECT_EQ(107, meanwhile.wait_exit()) << meanwhile.end_text();
        }

        serving.signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, serving.wait_exit()) << serving.end_text();
        pellax_process_t next;
        ASSERT_TRUE(next.configure(next_config)) << next.stderr_text();
        EXPECT_EQ(std::vector<std::string>{}, mounts_at_or_below(places(lib.path())));
        EXPECT_EQ(std::set<std::string>{}, px_names_in(places(lib.path())));
        for (std::string const& path : handed) {
            struct stat st {};
            EXPECT_NE(0, ::stat(path.c_str(), &st)) << path;
        }

        // The engine goes on with both: it meets nothing.
        std::ofstream(go) << "go\n";
        for (std::string const& path : handed)
            EXPECT_TRUE(px_eventually([&] { return told(engine->log(), path); })) << engine->log();
        EXPECT_EQ(content, read_file_or_empty(staged));
        EXPECT_EQ(content, read_file_or_empty(bound));

        // Nothing else holds the ext4: its superblock goes with the unmount.
        std::string const device = ext4->device();
        std::string const superblock = "/sys/fs/ext4/" + device.substr(device.rfind('/') + 1);
        EXPECT_TRUE(boost::filesystem::exists(superblock)) << superblock;
        ext4.reset();
        EXPECT_TRUE(px_eventually([&] { return !boost::filesystem::exists(superblock); }))
            << superblock << " is still there after the unmount";
        next.signal(SIGTERM);
        EXPECT_EQ(107, next.wait_exit()) << next.end_text();
    }
}

// var_lib_dir is an ext4 with few inodes, with a sticky directory in it
// that a user fills with empty files until none is left; then another
// user's cures, on the stage road and on the descriptor road, and root's
// cure of its own file are handed to the engine and done.
class HandedPlacesOnAFullFileSystem : public HandedPlacesAcrossRuns
{
protected:
    void SetUp() override
    {
        if (!loop_.valid())
            GTEST_SKIP() << loop_.reason();
        std::string const mkfs = "mkfs.ext4 -q -F -N 64 " + loop_.path() + " >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(mkfs.c_str())) << mkfs;
        ASSERT_EQ(0, ::mount(loop_.path().c_str(), lib.path().c_str(), "ext4", 0, nullptr)) << std::strerror(errno);
        mounted_ = true;
        ASSERT_EQ(0, ::chmod(lib.path().c_str(), 0755));
        threats_fixture_t::SetUp();
    }
    void TearDown() override
    {
        HandedPlacesAcrossRuns::TearDown();
        if (mounted_)
            ::umount2(lib.path().c_str(), MNT_DETACH);
    }

    loop_device_t loop_{false, 16 << 20};
    bool mounted_ = false;
};

TEST_F(HandedPlacesOnAFullFileSystem, AUserFillingVarLibDirsFileSystemKeepsNoCureFromTheEngine)
{
    tmpfs_mount_t sticky("size=4m,mode=1777");
    ASSERT_TRUE(sticky.valid()) << sticky.reason();
    tmpfs_mount_t own("size=4m,mode=0755,uid=1001,gid=1001");
    ASSERT_TRUE(own.valid()) << own.reason();
    std::string const staged = plant(sticky.path(), "s", other_user, "kelpra: cure\n");
    std::string const bound = plant(own.path(), "d", other_user, "kelpra: cure\n");
    std::string const roots = tree.path() + "/r";
    std::ofstream(roots) << "kelpra: cure\n";
    client_peer_t others(client_socket(other_user));
    client_peer_t others_too(client_socket(other_user));
    client_peer_t root(socket_path);
    std::int64_t const ids[] = {threat_on(daemon, others, staged), threat_on(daemon, others_too, bound),
                                threat_on(daemon, root, roots)};
    for (std::int64_t id : ids)
        ASSERT_NE(0, id);

    std::string const shared = lib.path() + "/tmp";
    ASSERT_EQ(0, ::mkdir(shared.c_str(), 01777));
    ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
    child_result_t const filled = run_in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            ::_exit(126);
        for (int i = 0;; ++i) {
            int const fd = ::open((shared + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0)
                ::_exit(errno == ENOSPC ? 0 : 1);
            ::close(fd);
        }
    });
    ASSERT_EQ(0, filled.status) << "the user fills every inode: " << filled.err;
    ASSERT_NE(0, ::mkdir((lib.path() + "/root-too").c_str(), 0700)) << "root has no inode left either";

    others.send(px_threat_op_message(++serial_, ids[0], qm::THREAT_OP_CURE));
    others_too.send(px_threat_op_message(++serial_, ids[1], qm::THREAT_OP_CURE));
    root.send(px_threat_op_message(++serial_, ids[2], qm::THREAT_OP_CURE));
    std::vector<std::string> outcomes, roots_outcome;
    ASSERT_TRUE(serve_lookups_until(daemon, [&] {
        S message;
        for (client_peer_t* client : {&others, &others_too})
            if (client->receive(message, 5) && message.tag() == S::THREATS_OP_RESPONSE)
                outcomes.push_back(px_op_outcome(message) + " " + message.ShortDebugString());
        if (root.receive(message, 5) && message.tag() == S::THREATS_OP_RESPONSE)
            roots_outcome.push_back(px_op_outcome(message) + " " + message.ShortDebugString());
        return outcomes.size() == 2 && roots_outcome.size() == 1;
    })) << daemon.stderr_text();
    for (auto const& outcome : outcomes)
        EXPECT_EQ(0u, outcome.rfind("op=1 ", 0)) << outcome;
    EXPECT_EQ(0u, roots_outcome.at(0).rfind("op=1 ", 0)) << roots_outcome.at(0);
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(staged));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(bound));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(roots));
    std::vector<std::string> const handed = handed_paths(engine->log());
    ASSERT_EQ(3u, handed.size()) << engine->log();
    EXPECT_TRUE(daemon.has_line_starting("Info: Cure: no private link of \"" + bound + "\""))
        << "one of them by descriptor: " << daemon.stderr_text();
}

} // namespace handed_leftovers_e2e
