// var_lib_dir renamed while the daemon runs, as an upgrade or restore script
// does (mv v v.old; mkdir v): the handed places go with the directory the
// daemon holds, and so do the paths it hands the engine. A second daemon
// started on the old path makes its own places there, which the first one
// never hands. Moved where another user controls a directory on the way, or
// covered by a mount, the places are handed by no path: scans read the
// daemon's descriptors by its pid, cures are refused 69 with the reason, said
// once; given back, cures are done again. Clients are handed the databases
// where they are now, or no path while the directory is out of reach.
// var_lib_dir lies on tmpfs, ext4, btrfs and XFS, mounted in the test's own
// mount namespace.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/infected_file.h"
#include "common/loop_device.h"
#include "common/private_mounts.h"
#include "common/read_file.h"
#include "common/scan_inbox.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"
#include "core/px_config.h"
#include "core/px_handed_dir.h"
#include "e2e/handed_places.h"
#include "e2e/pellax_client_db_fixture.h"

namespace var_lib_moved_e2e {

using S = px::ServerMessage;

namespace {

std::uint32_t const user = 1000;

// The file system var_lib_dir lies on.
struct fs_t
{
    char const* type;
    char const* mkfs; // for a loop device, its path after it; null: a tmpfs
    off_t size;       // of the device
};

void PrintTo(fs_t const& fs, std::ostream* out) { *out << fs.type; }

// var_lib_dir is "<top>/v", on a file system of its own mounted at <top>.
class VarLibMoved : public threats_fixture_t, public testing::WithParamInterface<fs_t>
{
protected:
    static void SetUpTestSuite() { px_private_mounts(); }

    void SetUp() override
    {
        if (!px_private_mounts().empty())
            GTEST_SKIP() << px_private_mounts();
        fs_t const& fs = GetParam();
        if (fs.mkfs == nullptr) {
            if (::mount("tmpfs", top.path().c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
                GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        } else {
            device_ = std::make_unique<loop_device_t>(false, fs.size);
            if (!device_->valid())
                GTEST_SKIP() << device_->reason();
            std::string const mkfs = std::string(fs.mkfs) + " " + device_->path() + " >/dev/null 2>&1";
            if (std::system(mkfs.c_str()) != 0)
                GTEST_SKIP() << "cannot make a " << fs.type << " file system (" << fs.mkfs << ")";
            if (::mount(device_->path().c_str(), top.path().c_str(), fs.type, 0, "") != 0)
                GTEST_SKIP() << "cannot mount a " << fs.type << " file system: " << std::strerror(errno);
            ASSERT_EQ(0, ::chmod(top.path().c_str(), 0755));
        }
        mounted_ = true;
        var_lib = top.path() + "/v";
        ASSERT_EQ(0, ::mkdir(var_lib.c_str(), 0700));
        qm::PellaxConfig config = client_config();
        config.set_var_lib_dir(var_lib);
        ASSERT_NO_FATAL_FAILURE(start_serving(config));
        ASSERT_TRUE(daemon.wait_line("Debug: Threats database: Database opened successfully: \"" + var_lib + "/"
                                         + px_config_t::threats_db_name + ".db\"",
                                     15000))
            << daemon.stderr_text();
        ASSERT_EQ(0, ::chmod(tree.path().c_str(), 0755));
        engine = std::make_unique<kelpra_process_t>();
        marked = write_infected_file(tree.path() + "/marked.com");
        users_socket = px_client_socket(daemon, user);
        ASSERT_FALSE(users_socket.empty());
    }

    void TearDown() override
    {
        if (mounted_)
            ::umount2(top.path().c_str(), MNT_DETACH);
    }

    // The files the engine read for scans (not cures) from the journal
    // entry `from` on: the stand-in journals the file a handed path names.
    std::vector<std::string> scanned_since(std::size_t from) const
    {
        std::vector<std::string> paths;
        auto const journal = engine->journal();
        for (std::size_t i = from; i < journal.size(); ++i) {
            auto const& request = journal[i].request;
            if (request.has_scan_file_request() && !request.scan_file_request().cure())
                paths.push_back(request.scan_file_request().path());
        }
        return paths;
    }

    // Root's and the user's scans of the tree each find the marked file at
    // its own path, and every path the engine was handed named a file of
    // the tree.
    void expect_scans_find_the_marked_file(std::string const& when)
    {
        SCOPED_TRACE(when);
        std::size_t const from = engine->journal().size();
        for (std::string const& socket : {socket_path, users_socket}) {
            client_peer_t client(socket);
            scan_inbox_t box;
            auto const ids = scan(client, box, tree.path());
            EXPECT_EQ(1u, ids.count(marked)) << daemon.stderr_text();
        }
        std::vector<std::string> const paths = scanned_since(from);
        EXPECT_FALSE(paths.empty());
        for (auto const& p : paths)
            EXPECT_EQ(0u, p.rfind(tree.path() + "/", 0)) << p;
    }

    // The outcome of `client`'s cure of threat `id`, the engine looked up
    // as often as asked.
    S cure(client_peer_t& client, std::int64_t id)
    {
        client.send(px_threat_op_message(++serial_, id, qm::THREAT_OP_CURE));
        S answer;
        EXPECT_TRUE(serve_lookups_until([&] {
            S message;
            if (client.receive(message, 10) && message.tag() == S::THREATS_OP_RESPONSE)
                answer = message;
            return answer.tag() == S::THREATS_OP_RESPONSE;
        })) << daemon.stderr_text();
        return answer;
    }

    // A threats subscriber and `quarantine --list` are handed the databases
    // in `dir` (var_lib_dir where it is now) and read them there: the list
    // ends by itself, the subscriber prints the record of a REPORT; with
    // `dir` empty (var_lib_dir reached by no path the daemon can vouch for),
    // they are handed no path, and say so.
    void expect_databases_handed_at(std::string const& dir)
    {
        using pellax_client_db_test::client;
        std::string const quarantine_db = dir + "/" + px_config_t::quarantine_db_name + ".db";
        std::string const threats_db = dir + "/" + px_config_t::threats_db_name + ".db";
        pellax_client_db_test::piped_client_t threats({"pellax-client", "--socket", socket_path, "threats"});
        std::string const subscribed = threats.line();
        auto const listed = run_program(client, {"pellax-client", "--socket", socket_path, "quarantine", "--list"}, {});
        if (dir.empty()) {
            EXPECT_EQ(0u, subscribed.rfind("subscribed: the daemon names no path to its database now, history id ", 0))
                << subscribed;
            EXPECT_EQ(2, listed.status) << listed.out << listed.err;
            EXPECT_EQ("subscribed: the daemon names no path to its database now\n", listed.out);
            EXPECT_EQ("pellax-client: cannot read the quarantine database: the daemon names no path to it now\n",
                      listed.err);
            return;
        }
        EXPECT_EQ(0u, subscribed.rfind("subscribed: " + threats_db + ", history id ", 0)) << subscribed;
        EXPECT_EQ(0, listed.status) << listed.out << listed.err;
        EXPECT_EQ("subscribed: " + quarantine_db + "\nno entries in the quarantine\n", listed.out) << listed.err;
        client_peer_t root(socket_path);
        scan_inbox_t box;
        auto const ids = scan(root, box, tree.path());
        ASSERT_EQ(1u, ids.count(marked)) << daemon.stderr_text();
        EXPECT_EQ("op=6", op_outcome(root, ++serial_, ids.at(marked), qm::THREAT_OP_REPORT));
        std::string const printed = threats.line();
        std::string const tail = ": " + marked + ": EICAR-Test-File: detected";
        EXPECT_TRUE(printed.size() > tail.size() && printed.compare(printed.size() - tail.size(), tail.size(), tail) == 0)
            << printed;
    }

    // Waits until the daemon's standard error holds a line beginning with
    // `prefix`.
    testing::AssertionResult wait_line_starting(std::string const& prefix)
    {
        if (px_eventually([&] { return daemon.has_line_starting(prefix); }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no line \"" << prefix << "...\" in\n" << daemon.stderr_text();
    }

    scratch_dir_t top{"var-lib-fs"};
    std::string var_lib;
    std::string marked;
    std::string users_socket;

private:
    std::unique_ptr<loop_device_t> device_;
    bool mounted_ = false;
};

} // namespace

TEST_P(VarLibMoved, ScansAndCuresFollowTheRenamedDirectoryAndNeverReachASecondDaemonsPlaces)
{
    std::string const old = var_lib + ".old";
    std::string const old_places = old + "/" + px_handed_dir_t::name + "/";
    std::string const curable = handed_places_e2e::plant(tree.path(), "u", user, "kelpra: cure\n");

    ASSERT_EQ(0, ::rename(var_lib.c_str(), old.c_str()));
    ASSERT_EQ(0, ::mkdir(var_lib.c_str(), 0700));
    ASSERT_TRUE(daemon.wait_line("Warning: var_lib_dir \"" + var_lib + "\" is \"" + old
                                 + "\" now (renamed while the daemon runs): the engine is handed paths in it"))
        << daemon.stderr_text();
    expect_scans_find_the_marked_file("renamed, nothing at the old path");
    expect_databases_handed_at(old);

    // A second daemon on the old path, its own handed places there, its
    // descriptors bound below them.
    pellax_process_t second;
    qm::PellaxConfig config = client_config();
    config.set_var_lib_dir(var_lib);
    ASSERT_TRUE(second.configure(config));
    std::string const seconds_fd = var_lib + "/" + px_handed_dir_t::name + "/fd/3";
    ASSERT_TRUE(px_eventually([&] {
        struct stat st {};
        return ::stat(seconds_fd.c_str(), &st) == 0;
    })) << second.stderr_text();
    expect_scans_find_the_marked_file("a second daemon on the old path");

    // The user's cure of its own file: handed in the places where they are.
    client_peer_t users(users_socket);
    scan_inbox_t box;
    auto ids = scan(users, box, tree.path());
    ASSERT_EQ(1u, ids.count(curable)) << daemon.stderr_text();
    std::size_t const cures_before = handed_places_e2e::handed_paths(engine->log()).size();
    EXPECT_EQ("op=1", px_op_outcome(cure(users, ids[curable]))) << daemon.stderr_text();
    auto const cured = handed_places_e2e::handed_paths(engine->log());
    ASSERT_EQ(cures_before + 1, cured.size());
    EXPECT_EQ(0u, cured.back().rfind(old_places, 0)) << cured.back();
    EXPECT_NE("kelpra: cure\n", read_file_or_empty(curable)) << "cured";
    EXPECT_TRUE(second.running()) << second.stderr_text();
    EXPECT_TRUE(daemon.running()) << daemon.end_text();

    // The second one gone and its directory with it, the old name given
    // back: the paths follow again.
    second.signal(SIGTERM);
    EXPECT_EQ(107, second.wait_exit()) << second.stderr_text();
    boost::filesystem::remove_all(var_lib);
    ASSERT_EQ(0, ::rename(old.c_str(), var_lib.c_str()));
    ASSERT_TRUE(daemon.wait_line("Warning: var_lib_dir \"" + old + "\" is \"" + var_lib
                                 + "\" now (renamed while the daemon runs): the engine is handed paths in it"))
        << daemon.stderr_text();
    expect_scans_find_the_marked_file("renamed back");
}

TEST_P(VarLibMoved, ReachedByNoPathOnlyRootControlsScansReadTheDaemonsDescriptorsAndCuresAreRefusedWithTheReason)
{
    std::string const users_top = top.path() + "/u";
    ASSERT_EQ(0, ::mkdir(users_top.c_str(), 0755));
    ASSERT_EQ(0, ::chown(users_top.c_str(), user, user));
    std::string const moved = users_top + "/v";
    struct way_t
    {
        char const* name;
        // Takes var_lib_dir out of reach; what the reason begins with.
        std::function<std::string()> away;
        // Gives it back.
        std::function<void()> back;
    };
    way_t const ways[] = {
        {"moved below a user's directory",
         [&] {
             EXPECT_EQ(0, ::rename(var_lib.c_str(), moved.c_str()));
             return "var_lib_dir \"" + var_lib + "\" is \"" + moved + "\" now, which cannot serve: ";
         },
         [&] { EXPECT_EQ(0, ::rename(moved.c_str(), var_lib.c_str())); }},
        {"covered by a mount",
         [&] {
             EXPECT_EQ(0, ::mount("tmpfs", var_lib.c_str(), "tmpfs", 0, "size=1m,mode=0700"));
             return "\"" + var_lib + "\" is another directory than the daemon's var_lib_dir \"" + var_lib + "\"";
         },
         [&] { EXPECT_EQ(0, ::umount2(var_lib.c_str(), MNT_DETACH)); }},
    };
    std::size_t n = 0;
    for (way_t const& way : ways) {
        SCOPED_TRACE(way.name);
        std::string const curable
            = handed_places_e2e::plant(tree.path(), "u" + std::to_string(n), user, "kelpra: cure\n");
        client_peer_t users(users_socket);
        scan_inbox_t box;
        auto ids = scan(users, box, tree.path());
        ASSERT_EQ(1u, ids.count(curable)) << daemon.stderr_text();

        std::string const reason = way.away();
        ASSERT_TRUE(wait_line_starting("Error: Cure: the engine's mounts cannot be reached by their path: " + reason));
        expect_scans_find_the_marked_file(way.name);
        expect_databases_handed_at("");

        std::size_t const cures_before = handed_places_e2e::handed_paths(engine->log()).size();
        S const refused = cure(users, ids[curable]);
        EXPECT_EQ("op=1 error=69", px_op_outcome(refused)) << refused.ShortDebugString();
        EXPECT_NE(std::string::npos, refused.error().what().find(reason)) << refused.ShortDebugString();
        EXPECT_EQ(cures_before, handed_places_e2e::handed_paths(engine->log()).size())
            << "the engine was handed nothing";
        EXPECT_EQ("kelpra: cure\n", read_file_or_empty(curable));
        std::size_t errors = 0;
        for (auto const& line : daemon.stderr_lines())
            errors += line.rfind("Error: Cure: the engine's mounts cannot be reached", 0) == 0;
        EXPECT_EQ(++n, errors) << "said once " << daemon.stderr_text();

        std::size_t const again_before = daemon.stderr_lines().size();
        way.back();
        ASSERT_TRUE(px_eventually([&] {
            auto const lines = daemon.stderr_lines();
            for (std::size_t i = again_before; i < lines.size(); ++i)
                if (lines[i] == "Warning: Cure: the engine's mounts are reached again, in \"" + var_lib + "\"")
                    return true;
            return false;
        })) << daemon.stderr_text();
        client_peer_t again(users_socket);
        scan_inbox_t again_box;
        ids = scan(again, again_box, tree.path());
        ASSERT_EQ(1u, ids.count(curable)) << daemon.stderr_text();
        EXPECT_EQ("op=1", px_op_outcome(cure(again, ids[curable]))) << daemon.stderr_text();
        EXPECT_NE("kelpra: cure\n", read_file_or_empty(curable)) << "cured";
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VarLibMoved,
                         testing::Values(fs_t{"tmpfs", nullptr, 0}, fs_t{"ext4", "mkfs.ext4 -q -F", 32 << 20},
                                         // The smallest sizes mkfs.btrfs and mkfs.xfs take.
                                         fs_t{"btrfs", "mkfs.btrfs -q -f", 128 << 20},
                                         fs_t{"xfs", "mkfs.xfs -q -f", 300 << 20}),
                         [](testing::TestParamInfo<fs_t> const& info) { return std::string(info.param.type); });

} // namespace var_lib_moved_e2e
