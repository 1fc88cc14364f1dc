// Where the engine is handed a file to cure, on the file systems and shared
// mounts of real machines: a private link in a fresh directory of root's at
// the top of the file's own mount or btrfs subvolume, which no user can take
// first; and, where no such place is (a mount whose root a user owns), the
// checked file itself; either bound in the daemon's handed places, which
// name no process and are detached once the daemon stops waiting.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/btrfs_mount.h"
#include "common/ext4_mount.h"
#include "common/cure_request.h"
#include "common/pellax_process.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"
#include "common/tmpfs_mount.h"
#include "framework/px_fd.h"
#include "kelpra/kelpra_cure.h"
#include "quarantine/quarantine_samples.h"
#include "scan/px_quarantine_path.h"

using M = px::ClientMessage;
using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;

// The names in `dir`, whatever they are.
std::set<std::string> top_names(std::string const& dir) { return px_names_in(dir); }

// Where a descriptor number of `pid` leads ("" when it is closed).
std::string number_target(pid_t pid, std::string const& number)
{
    char target[4096];
    std::string const link = "/proc/" + std::to_string(pid) + "/fd/" + number;
    ssize_t const n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The numbers of `pid` that lead to /dev/null.
std::set<std::string> numbers_on_null(pid_t pid)
{
    std::set<std::string> numbers;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent const* e = ::readdir(d))
            if (e->d_name[0] != '.' && number_target(pid, e->d_name) == "/dev/null")
                numbers.insert(e->d_name);
        ::closedir(d);
    }
    return numbers;
}

unsigned daemon_descriptors(pid_t pid)
{
    unsigned count = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent const* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++count;
        ::closedir(d);
    }
    return count;
}

// The descriptors of `pid` that lead to /dev/null, other than `before`, or
// into the mount at `top`: what it holds for cures of files there.
unsigned numbers_held_for(pid_t pid, std::string const& top, std::set<std::string> const& before)
{
    unsigned count = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent const* e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string const target = number_target(pid, e->d_name);
            if ((target == "/dev/null" && !before.count(e->d_name)) || target == top
                || target.compare(0, top.size() + 1, top + "/") == 0)
                ++count;
        }
        ::closedir(d);
    }
    return count;
}

class CurePlaces : public threats_fixture_t
{
protected:
    // The cure of `id`; its answer.
    S cure(client_peer_t& client, std::int64_t id)
    {
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        EXPECT_TRUE(answer_kp(engine->socket_path()));
        return expect(client, S::THREATS_OP_RESPONSE, 20000);
    }

    // The daemon's handed places.
    std::string handed_places() const { return lib.path() + "/.pellax-handed"; }

    // The paths the engine says it was handed for cures, in order.
    std::vector<std::string> handed_in_log() const
    {
        std::vector<std::string> paths;
        std::string const log = engine->log();
        std::regex const line(": cure of (\\S+)\n");
        for (auto i = std::sregex_iterator(log.begin(), log.end(), line); i != std::sregex_iterator(); ++i)
            paths.push_back((*i)[1].str());
        return paths;
    }

    // The path the engine was handed last.
    std::string last_handed() const
    {
        auto const paths = engine->cure_paths();
        return paths.empty() ? std::string() : paths.back();
    }

    // Four cures of the user's files at `top` (a mount whose top the user
    // owns) on which the engine drops every link, all in flight, with
    // root's and another user's cures asked meanwhile; then the engine
    // ends and another takes its place. `round` names the others' files.
    void lose_every_link(std::string const& top, std::string const& round)
    {
        std::size_t const files = 4;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < files; ++i) {
            std::string const path = top + "/f" + std::to_string(i);
            std::ofstream(path) << "kelpra: cure drops always\n";
            ASSERT_EQ(0, ::chown(path.c_str(), user, user));
            paths.push_back(path);
        }
        std::uint32_t const other = 1001;
        std::string const others = tree.path() + "/other" + round;
        ASSERT_EQ(0, ::mkdir(others.c_str(), 0755));
        ASSERT_EQ(0, ::chown(others.c_str(), other, other));
        std::string const others_file = tree.write("other" + round + "/o.com", "kelpra: cure\n");
        ASSERT_EQ(0, ::chown(others_file.c_str(), other, other));
        std::string const roots_dir = tree.path() + "/root" + round;
        ASSERT_EQ(0, ::mkdir(roots_dir.c_str(), 0755));
        std::string const roots_file = tree.write("root" + round + "/r.com", "kelpra: cure\n");

        client_peer_t users(client_socket(user));
        client_peer_t others_client(client_socket(other));
        client_peer_t roots(socket_path);
        scan_inbox_t box, others_box, roots_box;
        auto ids = scan(users, box, top);
        ASSERT_EQ(files, ids.size()) << daemon.stderr_text();
        auto const others_ids = scan(others_client, others_box, others);
        ASSERT_EQ(1u, others_ids.count(others_file)) << daemon.stderr_text();
        auto const roots_ids = scan(roots, roots_box, roots_dir);
        ASSERT_EQ(1u, roots_ids.count(roots_file)) << daemon.stderr_text();
        std::set<std::string> const null_before = numbers_on_null(daemon.pid());
        unsigned const idle = daemon_descriptors(daemon.pid());

        // Engine lookups are answered as they come, the three clients' answers
        // taken as they arrive.
        std::map<std::string, unsigned> outcomes;
        std::size_t sent = 0, answered = 0;
        std::string others_outcome, roots_outcome;
        // What the daemon holds for the user's cures at any time: the numbers
        // it keeps and the descriptors into the mount. Other descriptors come
        // and go with the others' cures and the daemon's own work, as the
        // machine's load lets them overlap.
        unsigned most = 0;
        auto const send_next = [&] {
            users.send(px_threat_op_message(++serial_, ids[paths[sent++]], qm::THREAT_OP_CURE));
        };
        auto const take = [](client_peer_t& client, std::string& outcome) {
            S message;
            if (client.receive(message, 10) && message.tag() == S::THREATS_OP_RESPONSE)
                outcome = px_op_outcome(message);
        };
        while (sent < 4)
            send_next();
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((answered < files || others_outcome.empty() || roots_outcome.empty())
               && std::chrono::steady_clock::now() < until) {
            qm::Pellax2MorvadMessage lookup;
            if (daemon.monitor().receive(lookup, 10) && lookup.tag() == qm::Pellax2MorvadMessage::GET_KP_REQUEST) {
                qm::Morvad2PellaxMessage reply = px_morvad_message(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
                reply.set_socket_path(engine->socket_path());
                daemon.monitor().send(reply);
            }
            std::string outcome;
            take(users, outcome);
            if (!outcome.empty()) {
                ++outcomes[outcome];
                ++answered;
                if (sent < files)
                    send_next();
                // The others ask while the user's cures go on.
                if (answered == 2) {
                    others_client.send(px_threat_op_message(++serial_, others_ids.at(others_file), qm::THREAT_OP_CURE));
                    roots.send(px_threat_op_message(++serial_, roots_ids.at(roots_file), qm::THREAT_OP_CURE));
                }
            }
            take(others_client, others_outcome);
            take(roots, roots_outcome);
            most = std::max(most, numbers_held_for(daemon.pid(), top, null_before));
        }
        EXPECT_EQ(files, answered) << daemon.stderr_text();
        EXPECT_EQ("op=1", others_outcome) << daemon.stderr_text();
        EXPECT_EQ("op=1", roots_outcome) << daemon.stderr_text();
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(others_file));
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(roots_file));
        // Given up after the engine closed the link on every attempt; none
        // refused for what other cures were handed.
        EXPECT_EQ(answered, outcomes["op=1 error=6"]) << testing::PrintToString(outcomes);
        EXPECT_LE(most, 12u);
        // Every cure answered, the work that went with them ends: nothing
        // stays for the engine that may go on.
        EXPECT_TRUE(px_eventually([&] { return daemon_descriptors(daemon.pid()) <= idle + 4; }))
            << "idle " << idle << ", now " << daemon_descriptors(daemon.pid());
        EXPECT_TRUE(px_eventually([&] { return top_names(handed_places()) == std::set<std::string>{"fd"}; }))
            << testing::PrintToString(top_names(handed_places()));
        // The fallback is said once for the user's lane and this mount.
        std::string const info = "Info: Cure: no private link of \"" + top + "/";
        std::string const log = daemon.stderr_text();
        std::size_t said = 0;
        for (std::size_t at = log.find(info); at != std::string::npos; at = log.find(info, at + 1))
            ++said;
        EXPECT_EQ(1u, said) << log;
        for (auto const& p : paths)
            EXPECT_EQ("kelpra: cure drops always\n", read_file_or_empty(p)) << p;

        // No number is kept on /dev/null for that engine; the user's next
        // cure goes to a new engine.
        std::set<std::string> kept;
        for (auto const& n : numbers_on_null(daemon.pid()))
            if (!null_before.count(n))
                kept.insert(n);
        EXPECT_TRUE(kept.empty()) << testing::PrintToString(kept);
        engine.reset();
        engine = std::make_unique<kelpra_process_t>();
        ASSERT_EQ(0, ::mkdir((top + "/later").c_str(), 0755));
        ASSERT_EQ(0, ::chown((top + "/later").c_str(), user, user));
        std::string const later = top + "/later/l.com";
        std::ofstream(later) << "kelpra: cure\n";
        ASSERT_EQ(0, ::chown(later.c_str(), user, user));
        client_peer_t again(client_socket(user));
        scan_inbox_t later_box;
        auto later_ids = scan(again, later_box, top + "/later");
        ASSERT_EQ(1u, later_ids.count(later)) << daemon.stderr_text();
        again.send(px_threat_op_message(++serial_, later_ids[later], qm::THREAT_OP_CURE));
        ASSERT_TRUE(answer_kp(engine->socket_path()));
        EXPECT_EQ("op=1", px_op_outcome(expect(again, S::THREATS_OP_RESPONSE, 20000))) << daemon.stderr_text();
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(later));
    }

    // Makes "<dir>/<owner><n>/x" with `mark` for each of `marks`, the
    // directory and file a user's for owner "user"; returns the files.
    std::vector<std::string> plant(std::string const& dir, std::string const& owner,
                                   std::vector<std::string> const& marks)
    {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            std::string const sub = dir + "/" + owner + std::to_string(i);
            EXPECT_EQ(0, ::mkdir(sub.c_str(), 0755));
            std::string const file = sub + "/x";
            std::ofstream(file) << marks[i];
            if (owner == "user") {
                EXPECT_EQ(0, ::chown(sub.c_str(), user, user));
                EXPECT_EQ(0, ::chown(file.c_str(), user, user));
                EXPECT_EQ(0, ::chmod(file.c_str(), 0640));
            }
            files.push_back(file);
        }
        return files;
    }
};

} // namespace

// Each place of the table gets the private link at its own top directory: an
// ext4 mount's root, a btrfs mount's root, a subvolume's top (where st_dev is the subvolume's,
// not the mount's), a sticky 1777 mount where a user made
// ".pellax-quarantine" first as a directory, a symbolic link or a file. An
// engine that deletes, moves, replaces or opens the path without following
// links leaves the file's directory as its report says, and nothing of the
// cure stays at the top directory.
TEST_F(CurePlaces, ThePrivateLinkIsMadeAtTheTopOfTheFilesOwnMountOrSubvolumeWhateverAUserMadeThere)
{
    btrfs_mount_t btrfs;
    std::string subvolume;
    if (btrfs.valid())
        subvolume = btrfs.make_subvolume("sub");
    ext4_mount_t ext4;
    tmpfs_mount_t shared_dir("size=8m,mode=1777"), shared_link("size=8m,mode=1777"),
        shared_file("size=8m,mode=1777");
    ASSERT_TRUE(shared_dir.valid()) << shared_dir.reason();
    ASSERT_TRUE(shared_link.valid() && shared_file.valid());
    auto const taken = [](std::string const& top, char kind) {
        std::string const name = top + "/" + px_qdir_name;
        if (kind == 'd')
            EXPECT_EQ(0, ::mkdir(name.c_str(), 0777));
        else if (kind == 'l')
            EXPECT_EQ(0, ::symlink("/", name.c_str()));
        else
            std::ofstream(name) << "mine";
        EXPECT_EQ(0, ::lchown(name.c_str(), user, user));
    };
    taken(shared_dir.path(), 'd');
    taken(shared_link.path(), 'l');
    taken(shared_file.path(), 'f');

    struct place_t
    {
        std::string name;
        std::string top;
    };
    std::vector<place_t> places;
    if (btrfs.valid()) {
        places.push_back({"btrfs top volume", btrfs.path()});
        ASSERT_FALSE(subvolume.empty()) << btrfs.reason();
        places.push_back({"btrfs subvolume", subvolume});
    }
    if (ext4.valid())
        places.push_back({"ext4 root", ext4.path()});
    places.push_back({"sticky mount, a user's directory at the old name", shared_dir.path()});
    places.push_back({"sticky mount, a user's link at the old name", shared_link.path()});
    places.push_back({"sticky mount, a user's file at the old name", shared_file.path()});

    struct action_t
    {
        char const* mark;
        // The names in the file's directory afterwards.
        std::set<std::string> after;
    };
    action_t const actions[] = {
        {"kelpra: cure deletes\n", {}},
        {"kelpra: cure renames\n", {"x.vir"}},
        {"kelpra: cure replaces\n", {"x"}},
        {"kelpra: cure nofollow\n", {"x"}},
    };
    std::vector<std::string> marks;
    for (auto const& a : actions)
        marks.push_back(a.mark);

    for (auto const& place : places) {
        SCOPED_TRACE(place.name);
        client_peer_t client(socket_path);
        std::vector<std::string> files = plant(place.top, "root", marks);
        std::vector<std::string> const users = plant(place.top, "user", marks);
        files.insert(files.end(), users.begin(), users.end());
        std::set<std::string> const before = top_names(place.top);
        scan_inbox_t box;
        auto ids = scan(client, box, place.top);
        ASSERT_EQ(files.size(), ids.size()) << daemon.stderr_text();
        for (std::size_t i = 0; i < files.size(); ++i) {
            action_t const& a = actions[i % std::size(actions)];
            std::string const& file = files[i];
            std::string const dir = file.substr(0, file.rfind('/'));
            SCOPED_TRACE(file + ": " + a.mark);
            struct stat was {};
            ASSERT_EQ(0, ::lstat(file.c_str(), &was));
            EXPECT_EQ("op=1", px_op_outcome(cure(client, ids[file]))) << daemon.stderr_text();
            std::string const handed = last_handed();
            EXPECT_TRUE(std::regex_match(handed, px_staged_path("x"))) << handed;
            EXPECT_EQ(place.top, handed.substr(0, handed.rfind('/', handed.rfind('/') - 1))) << handed;
            EXPECT_EQ(a.after, top_names(dir));
            for (auto const& name : a.after) {
                std::string const left = dir + "/" + name;
                EXPECT_EQ(kelpra_cured_text, read_file_or_empty(left));
                struct stat now {};
                ASSERT_EQ(0, ::lstat(left.c_str(), &now));
                EXPECT_EQ(1u, now.st_nlink) << "no other link of it";
                EXPECT_EQ(was.st_uid, now.st_uid);
                EXPECT_EQ(was.st_mode, now.st_mode);
            }
            // Nothing of the cure is left where root made its directory.
            EXPECT_EQ(before, top_names(place.top));
        }
    }
    EXPECT_FALSE(daemon.has_line_starting("Info: Cure: no private link of ")) << daemon.stderr_text();
    if (!btrfs.valid())
        GTEST_SKIP() << "the sticky mounts passed; btrfs not tried: " << btrfs.reason();
}

// On a mount whose root a user owns no private link can be made: the engine
// gets the checked file itself, bound in the daemon's handed places. When
// its link is lost with the request, that binding is detached: the path
// resolves to nothing, and no number of the daemon's is kept for it, so
// that neither the files root's scans open afterwards nor anything else
// can be reached through it.
TEST_F(CurePlaces, OnAUsersMountTheHandedPathNamesNothingAfterTheEngineIsLost)
{
    tmpfs_mount_t mount("size=8m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(mount.valid()) << mount.reason();
    std::string const file = mount.path() + "/x";
    std::ofstream(file) << "kelpra: cure drops always\n";
    ASSERT_EQ(0, ::chown(file.c_str(), user, user));
    client_peer_t client(socket_path);
    scan_inbox_t box;
    auto ids = scan(client, box, mount.path());
    ASSERT_EQ(1u, ids.count(file)) << daemon.stderr_text();

    auto const on_null = [this] { return numbers_on_null(daemon.pid()); };
    std::set<std::string> const before = on_null();
    client.send(px_threat_op_message(++serial_, ids[file], qm::THREAT_OP_CURE));
    for (unsigned i = 0; i < 3; ++i)
        ASSERT_TRUE(answer_kp(engine->socket_path())) << "lookup " << i + 1;
    EXPECT_EQ("op=1 error=6", px_op_outcome(expect(client, S::THREATS_OP_RESPONSE, 20000)))
        << "given up: the engine closed the link on every attempt";
    EXPECT_TRUE(daemon.has_line_starting("Info: Cure: no private link of \"" + file + "\": the top directory"))
        << daemon.stderr_text();
    std::vector<std::string> const handed = handed_in_log();
    // One per request, each the file itself at its name in a place of its
    // own in the handed places.
    ASSERT_EQ(3u, handed.size()) << engine->log();
    for (auto const& h : handed)
        EXPECT_TRUE(std::regex_match(h, px_handed_stage_path(handed_places(), "x"))) << h;
    EXPECT_EQ(before, on_null());

    // Root's scans open root's files after the loss.
    std::vector<std::string> roots;
    for (int i = 0; i < 40; ++i)
        roots.push_back(tree.write("r" + std::to_string(i), "root's own " + std::to_string(i) + "\n"));
    for (int round = 0; round < 3; ++round) {
        client_peer_t scanner(socket_path);
        scan_inbox_t again;
        scan(scanner, again, tree.path());
        for (auto const& h : handed) {
            struct stat st {};
            EXPECT_NE(0, ::stat(h.c_str(), &st)) << h;
        }
    }
}

// A user who keeps four cures in flight over several hundred files of its
// own mount, where each goes to the engine as the file itself: the daemon's
// open descriptors stay within a few of what it holds idle.
TEST_F(CurePlaces, AUsersCuresByDescriptorLeaveTheDaemonsDescriptorsFlat)
{
    tmpfs_mount_t mount("size=16m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(mount.valid()) << mount.reason();
    std::size_t const files = 300;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files; ++i) {
        std::string const path = mount.path() + "/f" + std::to_string(i);
        std::ofstream(path) << "kelpra: cure\n";
        ASSERT_EQ(0, ::chown(path.c_str(), user, user));
        paths.push_back(path);
    }
    client_peer_t client(client_socket(user));
    scan_inbox_t box;
    auto ids = scan(client, box, mount.path());
    ASSERT_EQ(files, ids.size()) << daemon.stderr_text();
    unsigned const idle = daemon_descriptors(daemon.pid());

    std::size_t sent = 0, answered = 0;
    unsigned most = idle;
    auto const send_next = [&] { client.send(px_threat_op_message(++serial_, ids[paths[sent++]], qm::THREAT_OP_CURE)); };
    while (sent < 4)
        send_next();
    // Only a bound for a daemon that stops answering: each answer moves it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered < files && std::chrono::steady_clock::now() < until) {
        // The engine is asked for whenever the user's lane opens a link.
        qm::Pellax2MorvadMessage lookup;
        if (daemon.monitor().receive(lookup, 10) && lookup.tag() == qm::Pellax2MorvadMessage::GET_KP_REQUEST) {
            qm::Morvad2PellaxMessage reply = px_morvad_message(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
            reply.set_socket_path(engine->socket_path());
            daemon.monitor().send(reply);
        }
        S answer;
        if (!client.receive(answer, 10) || answer.tag() != S::THREATS_OP_RESPONSE)
            continue;
        ASSERT_EQ("op=1", px_op_outcome(answer)) << daemon.stderr_text();
        ++answered;
        until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        most = std::max(most, daemon_descriptors(daemon.pid()));
        if (sent < files)
            send_next();
    }
    EXPECT_EQ(files, answered);
    EXPECT_LE(most, idle + 12) << "idle " << idle;
    for (auto const& p : paths)
        EXPECT_EQ(kelpra_cured_text, read_file_or_empty(p)) << p;
}

// On a mount whose top a user owns, a user's cures go to the engine as the
// checked file itself, bound in the handed places, and the engine drops the
// link on every one: of four such cures, all in flight, each is given up,
// the descriptors the daemon holds for them stay few, all it holds comes
// back to what it held idle, the handed places hold nothing for them, and
// root's own cure and another user's are answered meanwhile. On a tmpfs and
// an ext4 whose root the user owns.
TEST_F(CurePlaces, LostLinksOnAUsersMountHoldFewDescriptorsAndOthersAreServed)
{
    tmpfs_mount_t mount("size=16m,mode=0755,uid=1000,gid=1000");
    ASSERT_TRUE(mount.valid()) << mount.reason();
    {
        SCOPED_TRACE("tmpfs");
        lose_every_link(mount.path(), "1");
    }
    ext4_mount_t ext4;
    if (!ext4.valid())
        GTEST_SKIP() << "the tmpfs passed; ext4 not tried: " << ext4.reason();
    ASSERT_EQ(0, ::chown(ext4.path().c_str(), user, user));
    SCOPED_TRACE("ext4");
    lose_every_link(ext4.path(), "2");
}

// Four uids have two cures each, on a mount of their own where the engine is
// handed the file itself and drops the link on every request: each is given
// up, none refused for what was handed before, and nothing stays kept; a
// fifth uid's plain cure on its own mount is answered done, within the wait
// limit.
TEST_F(CurePlaces, UidsThatKeepTheirShareLeaveAFifthUidsCureServed)
{
    // A cure of `id` asked on `client`, the engine's lookups answered, until
    // its answer comes.
    auto const cure_served = [this](client_peer_t& client, std::int64_t id) {
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            qm::Pellax2MorvadMessage lookup;
            if (daemon.monitor().receive(lookup, 10) && lookup.tag() == qm::Pellax2MorvadMessage::GET_KP_REQUEST) {
                qm::Morvad2PellaxMessage reply = px_morvad_message(qm::Morvad2PellaxMessage::GET_KP_RESPONSE);
                reply.set_socket_path(engine->socket_path());
                daemon.monitor().send(reply);
            }
            S message;
            if (client.receive(message, 10) && message.tag() == S::THREATS_OP_RESPONSE)
                return px_op_outcome(message);
        }
        return std::string("no answer");
    };
    // A mount of `uid`'s own with its files `names`, each holding `mark`,
    // and their threat ids as that uid's client registered them.
    struct users_t
    {
        std::unique_ptr<tmpfs_mount_t> mount;
        std::unique_ptr<client_peer_t> client;
        scan_inbox_t box;
        std::map<std::string, std::int64_t> ids;
    };
    auto const plant_for = [this](users_t& u, std::uint32_t uid, std::vector<std::string> const& names,
                                  std::string const& mark) {
        u.mount = std::make_unique<tmpfs_mount_t>("size=1m,mode=0755,uid=" + std::to_string(uid)
                                                  + ",gid=" + std::to_string(uid));
        ASSERT_TRUE(u.mount->valid()) << u.mount->reason();
        for (auto const& name : names) {
            std::string const path = u.mount->path() + "/" + name;
            std::ofstream(path) << mark;
            ASSERT_EQ(0, ::chown(path.c_str(), uid, uid));
        }
        u.client = std::make_unique<client_peer_t>(client_socket(uid));
        u.ids = scan(*u.client, u.box, u.mount->path());
        ASSERT_EQ(names.size(), u.ids.size()) << daemon.stderr_text();
    };

    std::set<std::string> const null_before = numbers_on_null(daemon.pid());
    std::vector<users_t> keepers(4);
    for (std::uint32_t i = 0; i < keepers.size(); ++i) {
        std::uint32_t const uid = 1000 + i;
        SCOPED_TRACE("uid " + std::to_string(uid));
        ASSERT_NO_FATAL_FAILURE(plant_for(keepers[i], uid, {"a", "b"}, "kelpra: cure drops always\n"));
        users_t& u = keepers[i];
        // Each given up after three lost links.
        EXPECT_EQ("op=1 error=6", cure_served(*u.client, u.ids.at(u.mount->path() + "/a"))) << daemon.stderr_text();
        EXPECT_EQ("op=1 error=6", cure_served(*u.client, u.ids.at(u.mount->path() + "/b"))) << daemon.stderr_text();
    }
    std::set<std::string> kept;
    for (auto const& n : numbers_on_null(daemon.pid()))
        if (!null_before.count(n))
            kept.insert(n);
    EXPECT_TRUE(kept.empty()) << testing::PrintToString(kept);

    users_t fifth;
    ASSERT_NO_FATAL_FAILURE(plant_for(fifth, 1004, {"plain.com"}, "kelpra: cure\n"));
    std::string const plain = fifth.mount->path() + "/plain.com";
    auto const asked = std::chrono::steady_clock::now();
    EXPECT_EQ("op=1", cure_served(*fifth.client, fifth.ids.at(plain))) << daemon.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60)) << "the wait limit";
    EXPECT_EQ(kelpra_cured_text, read_file_or_empty(plain));
}

// At start the daemon removes the stages a crash left wherever one can be
// made (a mount's root, a btrfs subvolume's top), and nothing else there:
// not a name alike that root did not make, nor the stage of a cure under
// way in another daemon, which holds it locked.
TEST_F(CurePlaces, StartUpRemovesTheStagesACrashLeftAtEveryPlace)
{
    tmpfs_mount_t shared("size=1m,mode=1777");
    ASSERT_TRUE(shared.valid()) << shared.reason();
    btrfs_mount_t btrfs;
    std::vector<std::string> tops{shared.path()};
    if (btrfs.valid()) {
        std::string const sub = btrfs.make_subvolume("sub");
        ASSERT_FALSE(sub.empty()) << btrfs.reason();
        tops.push_back(sub);
    }
    std::string const left = "/.pellax-cure.00000000000000aa";
    for (auto const& top : tops) {
        ASSERT_EQ(0, ::mkdir((top + left).c_str(), 0700));
        std::ofstream(top + left + "/x") << "staged";
    }
    // A user's directory of the same name, and a live stage of another
    // process.
    std::string const users = shared.path() + "/.pellax-cure.00000000000000bb";
    ASSERT_EQ(0, ::mkdir(users.c_str(), 0700));
    ASSERT_EQ(0, ::chown(users.c_str(), user, user));
    std::string const live = shared.path() + "/.pellax-cure.00000000000000cc";
    ASSERT_EQ(0, ::mkdir(live.c_str(), 0700));
    px_fd_t const held(::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, ::flock(held, LOCK_EX));

    scratch_dir_t other_lib("cure-places-lib");
    pellax_process_t other;
    qm::PellaxConfig config = px_stderr_config(qm::LOG_LEVEL_DEBUG);
    config.set_run_dir(other.dir());
    config.set_var_lib_dir(other_lib.path());
    ASSERT_TRUE(other.configure(config)) << other.stderr_text();
    for (auto const& top : tops)
        EXPECT_TRUE(other.wait_line("Info: Cure: removed 1 private directory of cures a crash left in \"" + top + "\"", 15000))
            << other.stderr_text();
    for (auto const& top : tops)
        EXPECT_EQ(0u, top_names(top).count(left.substr(1))) << top;
    EXPECT_EQ((std::set<std::string>{users.substr(users.rfind('/') + 1), live.substr(live.rfind('/') + 1)}),
              top_names(shared.path()));
    if (!btrfs.valid())
        GTEST_SKIP() << "the tmpfs passed; btrfs not tried: " << btrfs.reason();
}
