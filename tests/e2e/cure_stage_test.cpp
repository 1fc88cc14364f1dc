// The stage of a cure as the engine reaches it: through the daemon's
// binding of it in its handed places, so that what root's mount events do to
// the top directory's path during the cure leads the engine nowhere else,
// and an engine that goes on after the daemon gave up meets nothing; and
// what the engine makes in the stage stays there, removed with a Warning,
// never handed to the user.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/cure_request.h"
#include "common/dir_names.h"
#include "common/ext4_mount.h"
#include "common/make_path.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "framework/px_fd.h"
#include "kelpra/kelpra_cure.h"
#include "scan/px_cure_stage.h"

namespace cure_stage_e2e {

using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;

// The content of `name` below the directory held as `dir`.
std::string read_at(int dir, std::string const& name)
{
    px_fd_t const fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string text;
    char buffer[256];
    ssize_t n;
    while (fd.valid() && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

class CureStage : public threats_fixture_t
{
protected:
    // "<top>/u/x", the user's directory and file, with `content`.
    std::string plant(std::string const& top, std::string const& content)
    {
        std::string const dir = top + "/u";
        EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
        EXPECT_EQ(0, ::chown(dir.c_str(), user, user));
        std::string const file = dir + "/x";
        std::ofstream(file) << content;
        EXPECT_EQ(0, ::chown(file.c_str(), user, user));
        EXPECT_EQ(0, ::chmod(file.c_str(), 0640));
        return file;
    }

    // The user's threat id of `file`, found by a scan of its directory.
    std::int64_t threat_of(client_peer_t& client, std::string const& file)
    {
        scan_inbox_t box;
        auto ids = scan(client, box, file.substr(0, file.rfind('/')));
        EXPECT_EQ(1u, ids.count(file)) << daemon.stderr_text();
        return ids.count(file) ? ids[file] : 0;
    }
};

} // namespace

// While the engine is at a cure of a user's file, root's mount events move
// what the top directory's path leads to, and the user plants, at the
// stage's old path, a link to root's 0600 file. The engine, handed the
// stage through the daemon's binding of it, cures the user's file and
// nothing else; the answer is what the disk says.
TEST_F(CureStage, MountEventsDuringACureLeadTheEngineNowhereElse)
{
    std::string const secret = tree.write("secret", "root's own\n");
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    std::string const go = tree.path() + "/go";

    struct case_t
    {
        char const* name;
        // Makes the top directory (root's, sticky); empty when the machine
        // cannot.
        std::function<std::string()> make;
        // Root's mount event; the path where the user plants afterwards.
        std::function<std::string(std::string const& top)> event;
    };
    std::unique_ptr<tmpfs_mount_t> over_top;
    std::string over_path;
    std::unique_ptr<scratch_dir_t> users_dir;
    std::unique_ptr<btrfs_mount_t> btrfs;
    std::string skipped;
    std::vector<case_t> const cases = {
        {"root mounts a user's file system over the top",
         [&] {
             over_top = std::make_unique<tmpfs_mount_t>("size=4m,mode=1777");
             return over_top->valid() ? over_top->path() : std::string();
         },
         [&](std::string const& top) {
             EXPECT_EQ(0, ::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m,mode=0755,uid=1000,gid=1000"))
                 << std::strerror(errno);
             over_path = top;
             return top;
         }},
        {"root lazily unmounts a top mounted on a user's directory",
         [&] {
             users_dir = std::make_unique<scratch_dir_t>("users-dir");
             std::string const path = users_dir->path();
             EXPECT_EQ(0, ::chown(path.c_str(), user, user));
             EXPECT_EQ(0, ::chmod(path.c_str(), 0755));
             if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m,mode=1777") != 0)
                 return std::string();
             return path;
         },
         [&](std::string const& top) {
             EXPECT_EQ(0, ::umount2(top.c_str(), MNT_DETACH)) << std::strerror(errno);
             return top;
         }},
        {"root deletes the btrfs subvolume that holds the stage",
         [&] {
             btrfs = std::make_unique<btrfs_mount_t>();
             if (!btrfs->valid()) {
                 skipped = btrfs->reason();
                 return std::string();
             }
             EXPECT_EQ(0, ::chmod(btrfs->path().c_str(), 01777));
             std::string const sub = btrfs->make_subvolume("sub");
             if (sub.empty())
                 skipped = btrfs->reason();
             return sub;
         },
         [&](std::string const& top) {
             px_fd_t const parent(::open(btrfs->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             btrfs_ioctl_vol_args args;
             std::memset(&args, 0, sizeof args);
             std::strncpy(args.name, "sub", sizeof args.name - 1);
             EXPECT_EQ(0, ::ioctl(parent, BTRFS_IOC_SNAP_DESTROY, &args)) << std::strerror(errno);
             // The name is free in the sticky top volume: the user takes it.
             EXPECT_EQ(0, ::mkdir(top.c_str(), 0755));
             EXPECT_EQ(0, ::chown(top.c_str(), user, user));
             return top;
         }},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(go.c_str());
        std::string const top = c.make();
        if (top.empty())
            continue;
        std::string const file = plant(top, "kelpra: cure when told\n" + go + "\n");
        px_fd_t const top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(top_fd.valid());
        client_peer_t client(client_socket(user));
        std::int64_t const id = threat_of(client, file);
        ASSERT_NE(0, id);
        std::size_t const before = engine->cure_paths().size();
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        ASSERT_TRUE(answer_kp(engine->socket_path()));
        ASSERT_TRUE(px_eventually([&] { return engine->cure_paths().size() > before; })) << engine->log();
        // The stage as the kernel names what the engine was handed.
        std::string const staged = engine->cure_paths().back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(staged, m, std::regex(".*/(\\.pellax-cure\\.[0-9a-f]{16})/x"))) << staged;
        EXPECT_NE(std::string::npos, engine->log().find("cure of " + lib.path() + "/.pellax-handed/"))
            << engine->log();

        std::string const at = c.event(top);
        std::string const stage = at + "/" + m[1].str();
        ASSERT_EQ(0, ::mkdir(stage.c_str(), 0755)) << stage << ": " << std::strerror(errno);
        ASSERT_EQ(0, ::symlink(secret.c_str(), (stage + "/x").c_str()));
        ASSERT_EQ(0, ::lchown(stage.c_str(), user, user));
        ASSERT_EQ(0, ::lchown((stage + "/x").c_str(), user, user));
        std::ofstream(go) << "go\n";

        std::string const outcome = px_op_outcome(expect(client, S::THREATS_OP_RESPONSE, 20000));
        EXPECT_EQ("root's own\n", read_file_or_empty(secret));
        struct stat st {};
        ASSERT_EQ(0, ::lstat((stage + "/x").c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        // The answer is what the user's file, reached through the top held
        // from before, says.
        std::string const now = read_at(top_fd, "u/x");
        if (now == kelpra_cured_text)
            EXPECT_EQ("op=1", outcome) << daemon.stderr_text();
        else
            EXPECT_NE("op=1", outcome) << now << daemon.stderr_text();
        if (!over_path.empty()) {
            ::umount2(over_path.c_str(), MNT_DETACH);
            over_path.clear();
        }
    }
    EXPECT_EQ("root's own\n", read_file_or_empty(secret));
    if (!skipped.empty())
        GTEST_SKIP() << "the tmpfs cases passed; btrfs not tried: " << skipped;
}

// The engine goes on with a user's cure after its link is gone, as often as
// the daemon sent it. After the give-up, another user's cure through its
// own stage and root's cure of root's file of the same name are at the
// engine, and the user scans a root tree holding that name, while the
// engine is told to go on: it rewrites nothing (the paths it was handed
// resolve to nothing once the daemon stopped waiting), the others' cures
// end as theirs, and nothing is left in the handed places for that engine.
TEST_F(CureStage, AnEngineThatGoesOnAfterTheGiveUpMeetsNothingTheDaemonOpenedSince)
{
    tmpfs_mount_t sticky("size=8m,mode=1777");
    ASSERT_TRUE(sticky.valid()) << sticky.reason();
    std::string const top = sticky.path();
    std::string const go = tree.path() + "/go";
    std::string const go_others = tree.path() + "/go-others";
    std::string const file = plant(top, "kelpra: cure when told, drops\n" + go + "\n");
    std::string const held_back = "kelpra: cure when told\n" + go_others + "\n";
    std::uint32_t const other = 1001;
    std::string const others = top + "/v/x";
    ASSERT_EQ(0, ::mkdir((top + "/v").c_str(), 0755));
    std::ofstream(others) << held_back;
    for (auto const& p : {top + "/v", others})
        ASSERT_EQ(0, ::chown(p.c_str(), other, other));
    std::string const roots = top + "/r/x";
    ASSERT_EQ(0, ::mkdir((top + "/r").c_str(), 0755));
    std::ofstream(roots) << held_back;
    ASSERT_EQ(0, ::chmod(roots.c_str(), 0644));
    std::vector<std::string> root_tree;
    for (int i = 0; i < 30; ++i) {
        std::string const dir = top + "/t/d" + std::to_string(i);
        px_make_dir(dir, 0755);
        root_tree.push_back(dir + "/x");
        std::ofstream(root_tree.back()) << "root's own\n";
        ASSERT_EQ(0, ::chmod(root_tree.back().c_str(), 0644));
    }

    // The paths the engine was handed for cures, in order.
    std::string const prefix = "cure of " + lib.path() + "/.pellax-handed/";
    auto const handed = [&] {
        std::vector<std::string> paths;
        std::istringstream log(engine->log());
        for (std::string line; std::getline(log, line);) {
            std::size_t const at = line.find(": " + prefix);
            if (at != std::string::npos)
                paths.push_back(line.substr(at + 2 + 8));
        }
        return paths;
    };
    auto const told = [&] {
        std::size_t n = 0;
        std::string const log = engine->log();
        for (std::size_t at = log.find(": told, " + prefix); at != std::string::npos;
             at = log.find(": told, " + prefix, at + 1))
            ++n;
        return n;
    };
    auto const nothing_at = [](std::string const& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    };

    client_peer_t users(client_socket(user));
    client_peer_t others_client(client_socket(other));
    client_peer_t roots_client(socket_path);
    std::int64_t const id = threat_of(users, file);
    std::int64_t const others_id = threat_of(others_client, others);
    std::int64_t const roots_id = threat_of(roots_client, roots);
    ASSERT_TRUE(id != 0 && others_id != 0 && roots_id != 0);

    users.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_TRUE(answer_kp(engine->socket_path())) << "lookup " << i + 1;
    EXPECT_EQ("op=1 error=6", px_op_outcome(expect(users, S::THREATS_OP_RESPONSE, 20000)))
        << "given up: the engine closed the link on every attempt";
    std::vector<std::string> const numbers = handed();
    ASSERT_EQ(3u, numbers.size()) << engine->log();
    for (auto const& n : numbers)
        EXPECT_TRUE(nothing_at(n)) << n;

    // The others' cures are at the engine, held back.
    others_client.send(px_threat_op_message(++serial_, others_id, qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(px_eventually([&] { return handed().size() == 4; })) << engine->log();
    roots_client.send(px_threat_op_message(++serial_, roots_id, qm::THREAT_OP_CURE));
    ASSERT_TRUE(answer_kp(engine->socket_path()));
    ASSERT_TRUE(px_eventually([&] { return handed().size() == 5; })) << engine->log();

    // Told while the user's scan of root's tree goes on.
    std::ofstream(go) << "go\n";
    client_peer_t scanner(client_socket(user));
    scan_inbox_t box;
    scan(scanner, box, top + "/t");
    ASSERT_TRUE(px_eventually([&] { return told() == numbers.size(); })) << engine->log();
    for (auto const& n : numbers)
        EXPECT_NE(std::string::npos, engine->log().find(": told, cure of " + n + ": not cured\n"))
            << n << ": " << engine->log();
    EXPECT_EQ(held_back, read_file_or_empty(others));
    EXPECT_EQ(held_back, read_file_or_empty(roots));
    for (auto const& p : root_tree)
        EXPECT_EQ("root's own\n", read_file_or_empty(p)) << p;
    for (auto const& n : numbers)
        EXPECT_TRUE(nothing_at(n)) << n;

    std::ofstream(go_others) << "go\n";
    EXPECT_EQ("op=1", px_op_outcome(expect(others_client, S::THREATS_OP_RESPONSE, 20000))) << daemon.stderr_text();
    EXPECT_EQ("op=1", px_op_outcome(expect(roots_client, S::THREATS_OP_RESPONSE, 20000))) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(others));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(roots));
    for (auto const& n : numbers)
        EXPECT_TRUE(nothing_at(n)) << n;
    // Nothing is kept for that engine: the handed places hold the
    // daemon's descriptors alone.
    EXPECT_TRUE(px_eventually([&] { return px_names_in(lib.path() + "/.pellax-handed") == std::set<std::string>{"fd"}; }))
        << testing::PrintToString(px_names_in(lib.path() + "/.pellax-handed"));
}

// An engine that leaves a device, a FIFO, a symbolic link and a directory
// beside the file in the stage: the user gets the cured file alone, each of
// those is removed in the stage with a Warning, and no stage is left.
TEST_F(CureStage, WhatTheEngineMadeInTheStageIsRemovedThereNotHandedToTheUser)
{
    tmpfs_mount_t sticky("size=4m,mode=1777");
    ASSERT_TRUE(sticky.valid()) << sticky.reason();
    ext4_mount_t ext4;
    btrfs_mount_t btrfs;
    std::vector<std::string> tops{sticky.path()};
    if (ext4.valid())
        tops.push_back(ext4.path());
    if (btrfs.valid())
        tops.push_back(btrfs.path());
    for (auto const& top : tops) {
        SCOPED_TRACE(top);
        std::string const file = plant(top, "kelpra: cure leaves objects\n");
        std::set<std::string> const top_before = px_names_in(top);
        client_peer_t client(client_socket(user));
        std::int64_t const id = threat_of(client, file);
        ASSERT_NE(0, id);
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        ASSERT_TRUE(answer_kp(engine->socket_path()));
        EXPECT_EQ("op=1", px_op_outcome(expect(client, S::THREATS_OP_RESPONSE, 20000))) << daemon.stderr_text();
        EXPECT_EQ(std::set<std::string>{"x"}, px_names_in(top + "/u"));
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(file));
        EXPECT_EQ(top_before, px_names_in(top)) << "no stage left";
        std::string const log = daemon.stderr_text();
        struct made_t
        {
            char const* what;
            char const* name;
        };
        for (made_t const made : {made_t{"a device", "x.dev"}, made_t{"a FIFO", "x.fifo"},
                                  made_t{"a symbolic link", "x.link"}, made_t{"a directory", "x.dir"}}) {
            std::regex const line("Warning: Cure: " + std::string(made.what) + " that the engine made in the cure's private directory, \""
                                  + px_name_pattern(top) + "/\\.pellax-cure\\.[0-9a-f]{16}/" + made.name + "\", is removed\n");
            EXPECT_TRUE(std::regex_search(log, line)) << made.name << "\n" << log;
        }
    }
    if (!btrfs.valid() || !ext4.valid())
        GTEST_SKIP() << "the tmpfs passed; ext4: " << ext4.reason() << "; btrfs: " << btrfs.reason();
}

} // namespace cure_stage_e2e
