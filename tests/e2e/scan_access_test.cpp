// What a scan says about what its user may not read, through the stand-in
// client against the real daemon and the stand-in engine, for uid 1000 and
// for root: a file the user may not open and a directory it may not list
// each get one "Permission denied" line and the failing exit status, where
// root scans them. A daemon that cannot act for users at all ends the task
// with that error instead of a success with nothing scanned.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_run.h"
#include "common/daemon_fixture.h"
#include "common/kelpra_process.h"
#include "common/scratch_dir.h"

namespace {

std::string const client = PX_BINARY_DIR "/tools/pellax-client";
std::uint32_t const user = 1000;
std::string const denied = ": Permission denied";

std::size_t count_containing(std::string const& text, std::string const& part)
{
    auto const lines = px_split_lines(text);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](std::string const& l) { return l.find(part) != std::string::npos; }));
}

bool has_line(std::string const& text, std::string const& line)
{
    auto const lines = px_split_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs the client's scan of `path` on `socket` to its end, answering the
// engine lookup of its task.
child_result_t run_scan(pellax_process_t& daemon, std::string const& socket, std::string const& engine_socket,
                        std::string const& path)
{
    child_result_t result;
    std::thread tool([&] { result = run_program(client, {"pellax-client", "--socket", socket, "scan", path}, {}); });
    testing::AssertionResult const answered = px_answer_kp(daemon, engine_socket);
    tool.join();
    EXPECT_TRUE(answered);
    return result;
}

struct access_case_t
{
    char const* name;
    std::uint32_t uid;
    // The path to scan in the tree (below), a line expected, how many
    // "Permission denied" lines come and the exit status.
    std::string (*path)(std::string const& tree);
    std::string (*line)(std::string const& tree);
    std::size_t denials;
    int status;
    // The path is in the tree of the links, not in the first one.
    bool in_links = false;
};

void PrintTo(access_case_t const& c, std::ostream* out)
{
    *out << c.name;
}

// The tree: "own.com", the user's mode-000 file holding the test string;
// "closed", root's mode-0700 directory holding "inner.com" with the test
// string. Beside it, in a tree of its own: "open", a directory everybody
// reads, holding "t.com" with the test string, and the links "to-dir" to it
// and "to-file" to its file.
class ScanAccess : public daemon_fixture_t, public testing::WithParamInterface<access_case_t>
{
protected:
    void SetUp() override
    {
        start_serving(client_config());
        ::chmod(tree.path().c_str(), 0755);
        std::string const own = tree.write("own.com", kelpra_process_t::test_string());
        ASSERT_EQ(0, ::chown(own.c_str(), user, user));
        ASSERT_EQ(0, ::chmod(own.c_str(), 0));
        ASSERT_EQ(0, ::mkdir((tree.path() + "/closed").c_str(), 0700));
        tree.write("closed/inner.com", kelpra_process_t::test_string());
        ::chmod(links.path().c_str(), 0755);
        ASSERT_EQ(0, ::mkdir((links.path() + "/open").c_str(), 0755));
        ::chmod(links.write("open/t.com", kelpra_process_t::test_string()).c_str(), 0644);
        ASSERT_EQ(0, ::symlink("open", (links.path() + "/to-dir").c_str()));
        ASSERT_EQ(0, ::symlink("open/t.com", (links.path() + "/to-file").c_str()));
    }

    scratch_dir_t tree{"scan-access"};
    scratch_dir_t links{"scan-access-links"};
    kelpra_process_t engine;
};

TEST_P(ScanAccess, WhatTheUserMayNotReadIsOnePermissionDeniedLine)
{
    access_case_t const& c = GetParam();
    std::string const socket = c.uid == 0 ? socket_path : client_socket(c.uid);
    ASSERT_FALSE(socket.empty());
    std::string const root = c.in_links ? links.path() : tree.path();
    auto const r = run_scan(daemon, socket, engine.socket_path(), c.path(root));
    EXPECT_EQ(c.status, r.status) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, c.line(root))) << r.out;
    EXPECT_EQ(c.denials, count_containing(r.out, denied)) << r.out;
    EXPECT_EQ(0u, count_containing(r.out, ": clean")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    UserAndRoot, ScanAccess,
    testing::Values(
        access_case_t{"UsersOwnUnreadableFile", user, [](std::string const& t) { return t + "/own.com"; },
                      [](std::string const& t) { return t + "/own.com" + denied; }, 1, 2},
        access_case_t{"RootReadsTheUsersUnreadableFile", 0, [](std::string const& t) { return t + "/own.com"; },
                      [](std::string const& t) { return t + "/own.com: EICAR-Test-File FOUND"; }, 0, 1},
        // Its own file beside it is the second line.
        access_case_t{"UserMeetsRootsClosedDirectoryInAWalk", user, [](std::string const& t) { return t; },
                      [](std::string const& t) { return t + "/closed" + denied; }, 2, 2},
        access_case_t{"UserNamesRootsClosedDirectory", user, [](std::string const& t) { return t + "/closed"; },
                      [](std::string const& t) { return t + "/closed" + denied; }, 1, 2},
        access_case_t{"RootWalksTheClosedDirectory", 0, [](std::string const& t) { return t + "/closed"; },
                      [](std::string const& t) { return t + "/closed/inner.com: EICAR-Test-File FOUND"; }, 0, 1},
        // Links named on the command line are followed, for either uid.
        access_case_t{"UserNamesALinkToADirectory", user, [](std::string const& t) { return t + "/to-dir"; },
                      [](std::string const& t) { return t + "/open/t.com: EICAR-Test-File FOUND"; }, 0, 1, true},
        access_case_t{"UserNamesALinkToAFile", user, [](std::string const& t) { return t + "/to-file"; },
                      [](std::string const& t) { return t + "/open/t.com: EICAR-Test-File FOUND"; }, 0, 1, true},
        access_case_t{"RootNamesALinkToADirectory", 0, [](std::string const& t) { return t + "/to-dir"; },
                      [](std::string const& t) { return t + "/open/t.com: EICAR-Test-File FOUND"; }, 0, 1, true},
        access_case_t{"RootNamesALinkToAFile", 0, [](std::string const& t) { return t + "/to-file"; },
                      [](std::string const& t) { return t + "/open/t.com: EICAR-Test-File FOUND"; }, 0, 1, true}),
    [](testing::TestParamInfo<access_case_t> const& info) { return std::string(info.param.name); });

// The daemon run as uid 1000, without the capabilities to act as its
// clients: it says so at start, and a scan for its clients ends with the
// walk's error, never with a success over no files.
class UnprivilegedDaemon : public daemon_fixture_t
{
protected:
    UnprivilegedDaemon() : daemon_fixture_t(as_user()) {}

    static pellax_options_t as_user()
    {
        pellax_options_t options;
        options.uid = user;
        return options;
    }

    void SetUp() override
    {
        start_serving(client_config(), user);
        ::chmod(tree.path().c_str(), 0755);
        ::chmod(engine.dir().c_str(), 0755);
        ::chmod(engine.socket_path().c_str(), 0777);
    }

    scratch_dir_t tree{"scan-access"};
    kelpra_process_t engine;
};

TEST_F(UnprivilegedDaemon, SaysSoAtStartAndEndsTheTaskWithTheWalksError)
{
    EXPECT_TRUE(daemon.has_line("Warning: Cannot act as other users (no CAP_SETUID and CAP_SETGID): this daemon "
                                "cannot serve clients, not even of its own uid: their scans and proxy checks "
                                "fail, their flows allow every file unscanned"))
        << daemon.stderr_text();
    std::string const file = tree.write("plain.txt", "plain");
    ::chmod(file.c_str(), 0644);
    auto const r = run_scan(daemon, socket_path, engine.socket_path(), tree.path());
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_EQ(0u, count_containing(r.out, ": clean")) << r.out;
    EXPECT_TRUE(daemon.has_line_starting("Error: Scan #1: Path producer: setgroups: Operation not permitted"))
        << daemon.stderr_text();
}

// A socket the daemon cannot hand to its uid (it may not chown) is answered
// with an error and not left behind at its name, refusing connections.
TEST_F(UnprivilegedDaemon, ASocketItCannotGiveAwayIsNotLeftBehind)
{
    auto request = px_morvad_message(qm::Morvad2PellaxMessage::CREATE_SOCKET_REQUEST);
    request.set_uid(0);
    daemon.monitor().send(request);
    qm::Pellax2MorvadMessage answer;
    ASSERT_TRUE(daemon.monitor().expect(qm::Pellax2MorvadMessage::CREATE_SOCKET_RESPONSE, &answer))
        << daemon.stderr_text();
    EXPECT_FALSE(answer.has_client_socket()) << answer.ShortDebugString();
    EXPECT_TRUE(answer.has_error()) << answer.ShortDebugString();
    std::string const dir = socket_path.substr(0, socket_path.rfind('/'));
    struct stat st {};
    EXPECT_NE(0, ::lstat((dir + "/0").c_str(), &st)) << "a socket was left at " << dir << "/0";
    // The socket of its own uid still serves.
    EXPECT_EQ(0, ::lstat(socket_path.c_str(), &st));
}

} // namespace
