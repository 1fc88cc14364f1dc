// The room of the handed places: an engine handed a file itself (a file on a
// file system whose top a user owns) that leaves objects beside it leaves
// them in that cure's own place, removed with a Warning once the daemon is
// done, so that one user's many cures leave nothing and take no other
// user's room; a place the engine fills, and handed places with no name
// left, are answered as the shortage they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/dir_names.h"
#include "common/ext4_mount.h"
#include "common/read_file.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "core/px_handed_dir.h"
#include "kelpra/kelpra_cure.h"

namespace handed_place_room_e2e {

using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;
std::uint32_t const other_user = 1001;

// Writes `content` at `path`, `uid`'s, mode 0640.
std::string plant(std::string const& path, std::uint32_t uid, std::string const& content)
{
    std::ofstream(path) << content;
    EXPECT_EQ(0, ::chown(path.c_str(), uid, uid));
    EXPECT_EQ(0, ::chmod(path.c_str(), 0640));
    return path;
}

// How often `part` occurs in `text`.
std::size_t occurrences(std::string const& text, std::string const& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class HandedPlaceRoom : public threats_fixture_t
{
protected:
    std::string places() const { return lib.path() + "/" + px_handed_dir_t::name; }

    // The threat ids of the files in `dir` as `client` registers them (a
    // client scans once).
    std::map<std::string, std::int64_t> threats_in(client_peer_t& client, std::string const& dir)
    {
        scan_inbox_t box;
        return scan(client, box, dir);
    }

    // Sends the cure of `id` on `client`.
    void ask_cure(client_peer_t& client, std::int64_t id)
    {
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
    }

    // The answer to a cure on `client`, if one is there within a few ms.
    static bool answer_on(client_peer_t& client, S& answer)
    {
        return client.receive(answer, 5) && answer.tag() == S::THREATS_OP_RESPONSE;
    }

    // The Warnings that say an object the engine made in a handed place is
    // removed.
    std::size_t removed_in_places() const
    {
        return occurrences(daemon.stderr_text(),
                           "that the engine made in the cure's private directory, \"" + places() + "/");
    }
};

} // namespace

// uid 1000's 1 000 cures of its own files, on a tmpfs whose top it owns,
// each handed to the engine as the file itself, which leaves a device, a
// FIFO, a symbolic link and a directory with a file in it beside it (more
// names and blocks than the handed places hold, several times over): each
// is done, each object is removed with its Warning, and nothing is left in
// the handed places or beside the user's files. Then, while uid 1000 keeps a
// cure at the engine, uid 1001's cures on both roads (a stage on a sticky
// btrfs, its own ext4 where the file itself is handed) and root's cure of
// its own file are done.
TEST_F(HandedPlaceRoom, ManyCuresOfFilesHandedThemselvesLeaveNothingAndTakeNoOneElsesRoom)
{
    std::size_t const cures = 1000;
    tmpfs_mount_t own("size=16m,nr_inodes=8192,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(own.valid()) << own.reason();
    std::vector<std::string> files;
    for (std::size_t i = 0; i < cures; ++i)
        files.push_back(plant(own.path() + "/f" + std::to_string(i), user, "kelpra: cure leaves objects\n"));
    std::string const go = tree.path() + "/go";
    std::string const held = plant(own.path() + "/held", user, "kelpra: cure when told\n" + go + "\n");
    client_peer_t users(client_socket(user));
    auto ids = threats_in(users, own.path());
    ASSERT_EQ(cures + 1, ids.size()) << daemon.stderr_text();

    // Four in flight, the next asked as each is answered.
    std::map<std::string, unsigned> outcomes;
    std::size_t sent = 0, answered = 0;
    while (sent < 4)
        ask_cure(users, ids[files[sent++]]);
    while (answered < cures) {
        S answer;
        if (!serve_lookups_until([&] { return answer_on(users, answer); }))
            break;
        ++outcomes[px_op_outcome(answer) + (answer.has_error() ? " " + answer.error().what() : "")];
        ++answered;
        if (sent < cures)
            ask_cure(users, ids[files[sent++]]);
    }
    EXPECT_EQ((std::map<std::string, unsigned>{{"op=1", cures}}), outcomes);
    for (auto const& f : files)
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(f)) << f;
    std::set<std::string> expected{"held"};
    for (std::size_t i = 0; i < cures; ++i)
        expected.insert("f" + std::to_string(i));
    EXPECT_EQ(expected, px_names_in(own.path())) << "nothing beside the user's files";
    EXPECT_EQ(4 * cures, removed_in_places());
    EXPECT_TRUE(px_eventually([&] { return px_names_in(places()) == std::set<std::string>{"fd"}; }))
        << testing::PrintToString(px_names_in(places()));

    // The other user's files: a stage on a sticky btrfs (a tmpfs where
    // none can be made), the file itself on its own ext4 (a tmpfs too).
    btrfs_mount_t btrfs;
    tmpfs_mount_t sticky_tmpfs("size=4m,mode=1777");
    std::string const sticky = btrfs.valid() ? btrfs.path() : sticky_tmpfs.path();
    ASSERT_EQ(0, ::chmod(sticky.c_str(), 01777));
    ext4_mount_t ext4;
    tmpfs_mount_t others_tmpfs("size=4m,mode=0755,uid=1001,gid=1001");
    std::string const others_own = ext4.valid() ? ext4.path() : others_tmpfs.path();
    ASSERT_EQ(0, ::chown(others_own.c_str(), other_user, other_user));
    for (std::string const& dir : {sticky + "/o", others_own + "/o"}) {
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::chown(dir.c_str(), other_user, other_user));
    }
    std::string const staged = plant(sticky + "/o/s.com", other_user, "kelpra: cure leaves objects\n");
    std::string const itself = plant(others_own + "/o/d.com", other_user, "kelpra: cure leaves objects\n");
    std::string const roots_dir = tree.path() + "/r";
    ASSERT_EQ(0, ::mkdir(roots_dir.c_str(), 0755));
    std::string const roots = plant(roots_dir + "/r.com", 0, "kelpra: cure leaves objects\n");
    client_peer_t others(client_socket(other_user));
    client_peer_t others_too(client_socket(other_user));
    client_peer_t root(socket_path);
    auto const staged_ids = threats_in(others, sticky + "/o");
    auto const itself_ids = threats_in(others_too, others_own + "/o");
    auto const roots_ids = threats_in(root, roots_dir);
    ASSERT_TRUE(staged_ids.count(staged) && itself_ids.count(itself) && roots_ids.count(roots)) << daemon.stderr_text();

    std::size_t const handed_before = engine->cure_paths().size();
    ask_cure(users, ids[held]);
    ASSERT_TRUE(serve_lookups_until([&] { return engine->cure_paths().size() == handed_before + 1; }))
        << engine->log();
    ask_cure(others, staged_ids.at(staged));
    ask_cure(others_too, itself_ids.at(itself));
    ask_cure(root, roots_ids.at(roots));
    std::map<client_peer_t*, std::string> got;
    ASSERT_TRUE(serve_lookups_until([&] {
        for (client_peer_t* client : {&others, &others_too, &root}) {
            S answer;
            if (answer_on(*client, answer))
                got[client] = px_op_outcome(answer) + (answer.has_error() ? " " + answer.error().what() : "");
        }
        return got.size() == 3;
    })) << daemon.stderr_text();
    EXPECT_EQ("op=1", got[&others]) << daemon.stderr_text();
    EXPECT_EQ("op=1", got[&others_too]) << daemon.stderr_text();
    EXPECT_EQ("op=1", got[&root]) << daemon.stderr_text();
    for (std::string const& f : {staged, itself, roots})
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(f)) << f;
    EXPECT_EQ(std::set<std::string>{"d.com"}, px_names_in(others_own + "/o"));
    EXPECT_EQ(std::set<std::string>{"s.com"}, px_names_in(sticky + "/o"));
    EXPECT_EQ("kelpra: cure when told\n" + go + "\n", read_file_or_empty(held)) << "still at the engine";

    std::ofstream(go) << "go\n";
    S answer;
    ASSERT_TRUE(serve_lookups_until([&] { return answer_on(users, answer); })) << daemon.stderr_text();
    EXPECT_EQ("op=1", px_op_outcome(answer)) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(held));
    // The other user's file handed itself left them in its place too; the
    // staged files, in their stages.
    EXPECT_EQ(4 * (cures + 1), removed_in_places()) << daemon.stderr_text();
    std::string const said = "that the engine made in the cure's private directory";
    EXPECT_EQ(4u, occurrences(daemon.stderr_text(), said + ", \"" + sticky + "/.pellax-cure."));
    EXPECT_EQ(4 * (cures + 3), occurrences(daemon.stderr_text(), said)) << "root's in its own stage";
    EXPECT_TRUE(px_eventually([&] { return px_names_in(places()) == std::set<std::string>{"fd"}; }))
        << testing::PrintToString(px_names_in(places()));
    if (!btrfs.valid() || !ext4.valid())
        GTEST_SKIP() << "passed on tmpfs; btrfs: " << btrfs.reason() << "; ext4: " << ext4.reason();
}

// An engine handed a file itself that fills the place it was handed it in
// and fails for want of room is answered with that shortage (125, the
// reason in the answer, the Warning and the Error line), never as the file
// handed itself (43), and its place goes. Handed places with no name left
// (root filled them) refuse every cure, on both roads, with the shortage as
// the reason (69), and once there is room again cures are done, with no
// restart.
TEST_F(HandedPlaceRoom, NoRoomIsAnsweredAsNoRoom)
{
    tmpfs_mount_t own("size=8m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(own.valid()) << own.reason();
    tmpfs_mount_t sticky("size=4m,mode=1777");
    ASSERT_TRUE(sticky.valid()) << sticky.reason();
    std::string const filler = plant(own.path() + "/fills.com", user, "kelpra: cure fills its place\n");
    std::string const itself = plant(own.path() + "/d.com", user, "kelpra: cure\n");
    ASSERT_EQ(0, ::mkdir((sticky.path() + "/u").c_str(), 0755));
    ASSERT_EQ(0, ::chown((sticky.path() + "/u").c_str(), user, user));
    std::string const staged = plant(sticky.path() + "/u/s.com", user, "kelpra: cure\n");
    client_peer_t users(client_socket(user));
    client_peer_t users_too(client_socket(user));
    auto const ids = threats_in(users, own.path());
    auto const staged_ids = threats_in(users_too, sticky.path() + "/u");
    ASSERT_TRUE(ids.count(filler) && ids.count(itself) && staged_ids.count(staged)) << daemon.stderr_text();

    auto const cure_on = [&](client_peer_t& client, std::int64_t id) {
        ask_cure(client, id);
        S answer;
        EXPECT_TRUE(serve_lookups_until([&] { return answer_on(client, answer); })) << daemon.stderr_text();
        return px_op_outcome(answer) + (answer.has_error() ? " " + answer.error().what() : "");
    };
    auto const cure = [&](std::string const& file) {
        return file == staged ? cure_on(users_too, staged_ids.at(file)) : cure_on(users, ids.at(file));
    };
    std::string const why = "the engine found no room beside the file it was handed: its place is full "
                            "(No space left on device); the engine has changed the file";
    EXPECT_EQ("op=1 error=125 " + why, cure(filler));
    EXPECT_TRUE(daemon.has_line_starting("Warning: Cure: " + why + ": \"" + filler + "\"")) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line_starting("Error: Cure failed: " + why)) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(filler)) << "rewritten before the engine met no room";
    EXPECT_EQ((std::set<std::string>{"d.com", "fills.com"}), px_names_in(own.path()));
    EXPECT_TRUE(px_eventually([&] { return px_names_in(places()) == std::set<std::string>{"fd"}; }))
        << testing::PrintToString(px_names_in(places()));

    // Root takes every name of the handed places.
    std::size_t taken = 0;
    for (;; ++taken) {
        int const fd = ::open((places() + "/full" + std::to_string(taken)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        ::close(fd);
    }
    ASSERT_EQ(ENOSPC, errno);
    std::string const refused = "op=1 error=69 no private place to hand the file to the scanning engine: cannot bind "
                                "it in \"" + places() + "\": No space left on device";
    EXPECT_EQ(refused, cure(itself));
    EXPECT_EQ(refused, cure(staged));
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(itself));
    EXPECT_EQ("kelpra: cure\n", read_file_or_empty(staged));

    // Room again: the same files, found again, are cured.
    for (std::size_t i = 0; i < taken; ++i)
        ASSERT_EQ(0, ::unlink((places() + "/full" + std::to_string(i)).c_str()));
    client_peer_t again(client_socket(user));
    client_peer_t again_too(client_socket(user));
    auto const ids_again = threats_in(again, own.path());
    auto const staged_again = threats_in(again_too, sticky.path() + "/u");
    ASSERT_TRUE(ids_again.count(itself) && staged_again.count(staged)) << daemon.stderr_text();
    EXPECT_EQ("op=1", cure_on(again, ids_again.at(itself))) << daemon.stderr_text();
    EXPECT_EQ("op=1", cure_on(again_too, staged_again.at(staged))) << daemon.stderr_text();
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(itself));
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(staged));
    EXPECT_EQ(0u, occurrences(daemon.stderr_text(), "the engine was handed the file itself")) << daemon.stderr_text();
}

} // namespace handed_place_room_e2e
