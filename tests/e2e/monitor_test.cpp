// The daemon under a scripted configuration daemon: handshake bytes, queued
// socket requests, the ends of a daemon's life and their statuses, signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "common/daemon_fixture.h"
#include "common/monitor_peer.h"
#include "common/pellax_process.h"
#include "common/read_file.h"
#include "common/scratch_dir.h"
#include "common/threats_fixture.h"

using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

namespace {

// Last line on stderr whenever the channel to the configuration daemon ends the run.
// MonitorFailure compares it with the final line for each of its rows.
std::string const exit_monitor = "Notice: Exit with status 1 (Error on monitor channel)";

// The daemon's lines without the Debug lines its components write as they
// are torn down on the way out.
std::vector<std::string> lines_of(pellax_process_t const& daemon)
{
    std::vector<std::string> lines = daemon.stderr_lines();
    // Drops each line that equals this text, wherever it stands. Tests read the result by position
    // from the end, so a teardown line left between the Error line and the exit line would shift
    // lines[size - 2].
    lines.erase(std::remove(lines.begin(), lines.end(), std::string("Debug: Scan: destroyed")), lines.end());
    return lines;
}

// The mount points of this process's table at `dir` or below it.
std::vector<std::string> mounts_under(std::string const& dir)
{
    std::vector<std::string> found;
    // This reads the test's own mount table, so a mount the daemon makes is found only when it is
    // visible outside the daemon too.
    std::istringstream table(read_file_or_empty("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string point;
        // The mount point is the fifth field of a mountinfo line, and each read overwrites the
        // last. From "36 35 98:0 /a /b rw" the loop leaves "/b" in point; a shorter line ends it
        // early.
        for (int i = 0; i < 5 && fields >> point; ++i) {
        }
        // rfind from position 0 is a prefix test. The added slash keeps neighbours out: for
        // "/tmp/a" it takes "/tmp/a/x" but not "/tmp/ab".
        if (point == dir || point.rfind(dir + "/", 0) == 0)
            found.push_back(point);
    }
    return found;
}

} // namespace

TEST(MonitorHandshake, FirstFrameAndInfoBytes)
{
    pellax_process_t daemon;
    std::string body;
    ASSERT_TRUE(daemon.monitor().receive_raw(body));
    // A frame is a four-byte little-endian length and a protobuf body. Here the length is 2 and
    // the body 08 01 is field 1 with value 1. receive_raw gives the body alone, so the header is
    // rebuilt from its size for the comparison.
    EXPECT_EQ("02 00 00 00 08 01", px_spaced_hex(px_frame_header(body.size()) + body));

    // The smallest configuration these tests send: only the log target is set, and it must be
    // stderr for the version line below to be seen.
    qm::PellaxConfig config;
    config.mutable_actual_log()->set_type(qm::Log::STDERR);
    daemon.monitor().send(px_config_response(config, 7));
    ASSERT_TRUE(daemon.monitor().receive_raw(body)) << daemon.stderr_text();
    // The body is three fields of two bytes each, hence length 6: 08 02 is field 1 with value 2,
    // 10 07 is field 2 with the revision 7 just sent, and 1a 00 is field 3, present but of length
    // zero.
    EXPECT_EQ("06 00 00 00 08 02 10 07 1a 00", px_spaced_hex(px_frame_header(body.size()) + body));
    // Stderr and the monitor channel are separate streams with no order between them, so the line
    // is waited for even though the info message has already come.
    EXPECT_TRUE(daemon.wait_line("Notice: Pellax " PX_VERSION_TEXT)) << daemon.stderr_text();
}

TEST(MonitorHandshake, SocketRequestsWaitForTheFirstConfiguration)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the uid socket is handed to uid 1000";
    pellax_options_t options;
    options.umask = 027;  // the directory must still be reachable by every uid
    pellax_process_t daemon(options);
    auto& monitor = daemon.monitor();
    // Takes the opening request off the channel first, so that quiet() below can only be broken by
    // an answer to the socket requests.
    ASSERT_TRUE(monitor.expect(Out::GET_CONFIG_REQUEST));

    auto socket_request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
    socket_request.set_uid(1000);
    monitor.send(socket_request);
    monitor.send(px_morvad_message(In::CREATE_LORVIK_SOCKET_REQUEST));
    EXPECT_TRUE(monitor.quiet(300)) << "socket requests answered before the first configuration";

    auto config = px_stderr_config();
    // run_dir reaches the daemon only through the configuration, so before this message it has no
    // place to make the sockets in.
    config.set_run_dir(daemon.dir());
    monitor.send(px_config_response(config, 3));
    Out info, uid_answer, lorvik_answer;
    // The expected order is the info message first, then the held requests in the order they were
    // sent: the uid socket, then the lorvik one.
    ASSERT_TRUE(monitor.expect(Out::MY_INFO_NOTIFICATION, &info));
    EXPECT_EQ(3u, info.config_revision());
    ASSERT_TRUE(monitor.expect(Out::CREATE_SOCKET_RESPONSE, &uid_answer)) << daemon.stderr_text();
    ASSERT_TRUE(monitor.expect(Out::CREATE_LORVIK_SOCKET_RESPONSE, &lorvik_answer));

    std::string const socket_dir = daemon.dir() + "/.com.quelm.pellax";
    EXPECT_EQ(1000u, uid_answer.uid());
    EXPECT_FALSE(uid_answer.has_error()) << uid_answer.ShortDebugString();
    EXPECT_EQ(socket_dir + "/1000", uid_answer.client_socket());
    EXPECT_EQ(socket_dir + "/lorvik", lorvik_answer.client_socket());

    struct stat st;
    ASSERT_EQ(0, ::stat(socket_dir.c_str(), &st));
    // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
    // Mode 0711 lets other users pass through but not list. A plain mkdir of 0711 under the umask
    // 027 would leave 0710 and shut them out.
    EXPECT_EQ(0711u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(uid_answer.client_socket().c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket must belong to the uid that was asked for. With mode 0700, connecting needs the
    // owner's write permission, so a socket left with the daemon's uid would be of no use to that
    // client.
    EXPECT_EQ(1000u, st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(lorvik_answer.client_socket().c_str(), &st));
    // The lorvik request carries no uid, so its socket stays with the user the daemon runs as.
    EXPECT_EQ(::getuid(), st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 07777);

    // A second configuration replays nothing.
    monitor.send(px_config_response(config, 4));
    ASSERT_TRUE(monitor.expect(Out::MY_INFO_NOTIFICATION, &info));
    EXPECT_EQ(4u, info.config_revision());
    EXPECT_TRUE(monitor.quiet(300));

    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    // Checked only after wait_exit, because the directory is removed as part of the orderly stop.
    EXPECT_NE(0, ::access(socket_dir.c_str(), F_OK)) << "socket directory left behind";
}

TEST(MonitorHandshake, SocketThatCannotBeMadeIsAnsweredWithAnError)
{
    pellax_process_t daemon;
    auto config = px_stderr_config();
    config.set_run_dir(daemon.dir() + "/missing/parent");
    // A run_dir that cannot be used does not fail the configuration. The fault shows only when a
    // socket is asked for.
    ASSERT_TRUE(daemon.configure(config));
    daemon.monitor().send(px_morvad_message(In::CREATE_LORVIK_SOCKET_REQUEST));
    Out answer;
    ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_LORVIK_SOCKET_RESPONSE, &answer));
    EXPECT_FALSE(answer.has_client_socket());
    EXPECT_EQ(qm::EC_NO_SUCH_ENTRY, answer.error().code());
    // Neither "missing" nor "parent" exists. The mkdir error names the full socket directory,
    // while the Error line checked further down names the first directory that is absent,
    // "missing".
    std::string const dir = daemon.dir() + "/missing/parent/.com.quelm.pellax";
    std::string const text = "mkdir: No such file or directory [system:2]: \"" + dir + "\"";
    // One text serves twice: as the what() of the answer and, after "Warning: ", as a line of the
    // log.
    EXPECT_EQ(text, answer.error().what());
    EXPECT_TRUE(daemon.wait_line("Warning: " + text)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Warning: Cannot create client socket"));
    // The setting is named, with what to do.
    EXPECT_TRUE(daemon.has_line("Error: Server: run_dir \"" + daemon.dir() + "/missing/parent\": the directory on "
                                "its way \"" + daemon.dir() + "/missing\" does not exist: make run_dir (searchable "
                                "by every client, writable only by root) or name an existing directory in the "
                                "configuration; no socket is made there"))
        << daemon.stderr_text();

    // The link goes on.
    daemon.signal(SIGHUP);
    // SIGHUP makes the daemon ask for its configuration again, so this request shows that both the
    // process and the channel outlived the failed mkdir.
    EXPECT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
}

namespace {

// Every entry below `dir` (links not followed), each with its inode, mode,
// owner and, for a file, its contents.
std::string run_dir_tree(std::string const& dir)
{
    std::string text;
    boost::system::error_code ec;
    // Errors go to ec and end the walk instead of throwing, so a directory that does not exist
    // gives an empty text. A row that makes no directory of its own relies on this: if the daemon
    // created one there, the text would no longer be empty.
    for (boost::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        // lstat describes a link itself and not its target, so a planted link gets a line of its
        // own. An entry that cannot be read is left out.
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        // The inode is what shows a replacement: a file removed and made again with the same name,
        // mode and contents would otherwise look unchanged.
        text += it->path().string() + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " "
                + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode))
            text += " [" + read_file_or_empty(it->path().string()) + "]";
        text += "\n";
    }
    return text;
}

// Makes a directory with exactly the given mode; owner is used as uid and gid alike. Being a void
// helper, its ASSERTs return only from here, so the caller has to look at HasFatalFailure before
// going on.
void owned_dir(std::string const& path, mode_t mode, uid_t owner)
{
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
    // The mode given to mkdir is cut by the umask, but that given to chmod is not. With a umask of
    // 022, mkdir alone would turn 0777 into 0755, and the row on a writable run_dir would test
    // nothing.
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
}

void owned_link(std::string const& target, std::string const& path, uid_t owner)
{
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str())) << path;
    // lchown changes the owner of the link. chown would follow it and change the target instead.
    ASSERT_EQ(0, ::lchown(path.c_str(), owner, owner)) << path;
}

void owned_file(std::string const& path, std::string const& text, uid_t owner)
{
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the owner changes and before any snapshot reads it.
    std::ofstream(path) << text;
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner)) << path;
}

} // namespace

// A run_dir, or a socket directory in it, that another user controls: both
// socket requests are answered with an error, an Error line says which path
// is wrong and how, and nothing is made or changed there or in the user's
// own directory, which a planted link points to. A run_dir reached through
// root's own link is taken.
TEST(MonitorHandshake, RunDirAnotherUserControlsIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the layouts hold directories and links of uid 1000";
    // Starts with a slash so that it can be put straight after a row's directory or a run_dir.
    std::string const socket_dir_name = "/.com.quelm.pellax";
    struct row_t
    {
        char const* title;
        // Builds the row's layout in `row` (a directory of root, not made
        // yet) beside `user`, a directory of uid 1000 holding a file of its
        // own; returns run_dir.
        std::function<std::string(std::string const& row, std::string const& user)> build;
        // This text opens the error in both answers and also appears in the Error line, so it must
        // match the daemon's wording exactly.
        char const* refused;       // empty: the sockets are made
        // Empty means that run_dir itself is the path at fault.
        char const* refused_path;  // below the row's directory
    };
    row_t const rows[] = {
        {"run_dir owned by uid 1000",
         [](std::string const&, std::string const& user) { return user; },
         "run_dir owned by uid 1000, not by the daemon's uid 0", ""},
        {"run_dir writable by all",
         [](std::string const& row, std::string const&) {
             owned_dir(row, 0777, 0);
             return row;
         },
         "run_dir writable by group or others (mode 0777)", ""},
        {"link of uid 1000 planted in a sticky run_dir",
         [&](std::string const& row, std::string const& user) {
             // The sticky bit stops others from removing entries but not from creating them first,
             // so mode 1777 is refused as well. The expected error names run_dir, not the link
             // planted inside it.
             owned_dir(row, 01777, 0);
             owned_link(user, row + socket_dir_name, 1000);
             return row;
         },
         "run_dir writable by group or others (mode 1777)", ""},
        {"socket directory a link of uid 1000",
         [&](std::string const& row, std::string const& user) {
             // This run_dir passes the checks of owner and mode, so the refusal has to come from
             // the look at the socket directory.
             owned_dir(row, 0755, 0);
             owned_link(user, row + socket_dir_name, 1000);
             return row;
         },
         "socket directory is a symbolic link", ".com.quelm.pellax"},
        {"socket directory a file of uid 1000",
         [&](std::string const& row, std::string const&) {
             owned_dir(row, 0755, 0);
             owned_file(row + socket_dir_name, "not a directory", 1000);
             return row;
         },
         "socket directory is not a directory", ".com.quelm.pellax"},
        {"socket directory of uid 1000",
         [&](std::string const& row, std::string const&) {
             owned_dir(row, 0755, 0);
             // This directory is wrong in two ways, by its owner and by mode 0777. The expected
             // text names the owner.
             owned_dir(row + socket_dir_name, 0777, 1000);
             // The planted file has the very name that the socket for uid 1000 would get. The
             // comparison of inode and contents would show it if the daemon unlinked or replaced
             // it.
             owned_file(row + socket_dir_name + "/1000", "planted", 1000);
             return row;
         },
         "socket directory owned by uid 1000, not by the daemon's uid 0", ".com.quelm.pellax"},
        {"run_dir reached through a link of root",
         [](std::string const& row, std::string const&) {
             owned_dir(row, 0755, 0);
             owned_dir(row + "/real", 0755, 0);
             // The target "real" is relative and resolves beside the link, inside the row's
             // directory.
             owned_link("real", row + "/link", 0);
             return row + "/link";
         },
         "", ""},
    };

    // One daemon serves all the rows, so each row after a refusal also shows that the refusal left
    // it able to take a new configuration and work with it.
    pellax_process_t daemon;
    ASSERT_TRUE(daemon.configure(px_stderr_config()));
    std::uint32_t revision = 1;
    for (auto const& r : rows) {
        SCOPED_TRACE(r.title);
        // Revisions run from 2 to 8 over the seven rows and also number the directories, so no row
        // meets what an earlier one left.
        ++revision;
        std::string const row = daemon.dir() + "/row" + std::to_string(revision);
        std::string const user = daemon.dir() + "/user" + std::to_string(revision);
        owned_dir(user, 0755, 1000);
        owned_file(user + "/notes", "the user's own", 1000);
        std::string const run_dir = r.build(row, user);
        // A failed ASSERT inside owned_dir, owned_link or owned_file returns only from that
        // helper. Without this check the test would go on with half a layout.
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        // Taken after the layout is complete and before the daemon hears of it, so any later
        // difference is the daemon's doing. The user's directory is included because a followed
        // link would lead there.
        std::string const before = run_dir_tree(row) + run_dir_tree(user);

        auto config = px_stderr_config();
        config.set_run_dir(run_dir);
        daemon.monitor().send(px_config_response(config, revision));
        ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION));
        auto socket_request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
        socket_request.set_uid(1000);
        daemon.monitor().send(socket_request);
        daemon.monitor().send(px_morvad_message(In::CREATE_LORVIK_SOCKET_REQUEST));
        Out uid_answer, lorvik_answer;
        ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_SOCKET_RESPONSE, &uid_answer)) << daemon.stderr_text();
        ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_LORVIK_SOCKET_RESPONSE, &lorvik_answer));

        if (!*r.refused) {
            EXPECT_FALSE(uid_answer.has_error()) << uid_answer.ShortDebugString();
            EXPECT_EQ(run_dir + socket_dir_name + "/1000", uid_answer.client_socket());
            EXPECT_EQ(run_dir + socket_dir_name + "/lorvik", lorvik_answer.client_socket());
            struct stat st;
            // The answer names the path through "link", but the socket itself must be found below
            // "real", where the link leads.
            ASSERT_EQ(0, ::lstat((row + "/real" + socket_dir_name + "/1000").c_str(), &st));
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(1000u, st.st_uid);
            // Sockets were rightly made in this row, so the comparison with the earlier snapshot
            // does not apply.
            continue;
        }
        // For the row with a linked socket directory, revision 5, this gives
        // ".../row5/.com.quelm.pellax"; for the first row it is run_dir itself, ".../user2".
        std::string const path = *r.refused_path ? row + "/" + r.refused_path : run_dir;
        std::string const what = std::string(r.refused) + ": Permission denied [qm.Error:24]: \"" + path + "\"";
        // Both requests must fail with the same code and text: the check is of the directory, not
        // of the uid asked for.
        for (Out const* answer : {&uid_answer, &lorvik_answer}) {
            EXPECT_FALSE(answer->has_client_socket()) << answer->ShortDebugString();
            EXPECT_EQ(qm::EC_PERMISSION_DENIED, answer->error().code());
            EXPECT_EQ(what, answer->error().what());
        }
        EXPECT_TRUE(daemon.wait_line(std::string("Error: Server: ") + r.refused + ": \"" + path
                                     + "\"; no socket is made there"))
            << daemon.stderr_text();
        EXPECT_TRUE(daemon.has_line("Warning: " + what));
        EXPECT_EQ(before, run_dir_tree(row) + run_dir_tree(user)) << "something was made or changed";
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
}

// uid 4294967295 is what chown reads as "leave the owner unchanged": it would
// give a socket owned by root, so the request is refused.
TEST(MonitorHandshake, SocketForTheUnchangedOwnerUidIsRefused)
{
    pellax_process_t daemon;
    auto config = px_stderr_config();
    config.set_run_dir(daemon.dir());
    ASSERT_TRUE(daemon.configure(config));
    auto request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
    request.set_uid(4294967295u);
    daemon.monitor().send(request);
    Out answer;
    ASSERT_TRUE(daemon.monitor().expect(Out::CREATE_SOCKET_RESPONSE, &answer));
    // The uid comes back even in a refusal, so the configuration daemon can tell which request the
    // error belongs to.
    EXPECT_EQ(4294967295u, answer.uid());
    EXPECT_FALSE(answer.has_client_socket());
    EXPECT_EQ(qm::EC_INVALID_ARGUMENT, answer.error().code());
    std::string const text = "Server: uid 4294967295: Invalid argument [qm.Error:60]";
    EXPECT_EQ(text, answer.error().what());
    EXPECT_TRUE(daemon.wait_line("Warning: " + text)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.has_line("Warning: Cannot create client socket"));
    // No entry may be left under the name the socket would have had.
    EXPECT_NE(0, ::access((daemon.dir() + "/.com.quelm.pellax/4294967295").c_str(), F_OK));

    daemon.signal(SIGHUP);
    EXPECT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST)) << "the daemon did not go on";
}

// One way for the configuration daemon to break the link, and the Error line
// the daemon ends with (status 1 unless given).
struct monitor_failure_t
{
    char const* name;
    // Whether a full configuration exchange comes before the break, as the link must fail alike in
    // both states.
    bool configure_first;
    std::string bytes;        // sent as is; empty: close the link
    std::string error_line;
    // Compared only when not empty, and expected directly before error_line.
    std::string library_line; // the protocol library's own line, when expected
};

// gtest prints parameters with this operator; without it a failing case would show the raw bytes
// of the struct.
std::ostream& operator<<(std::ostream& os, monitor_failure_t const& f) { return os << f.name; }

std::string frame(std::string const& body) { return px_frame_header(body.size()) + body; }

// The partial form skips the check for required fields, so messages left incomplete on purpose can
// still be put in a frame.
std::string frame(In const& message) { return frame(message.SerializePartialAsString()); }

In kp_response_without_fields() { return px_morvad_message(In::GET_KP_RESPONSE); }

// Carries an error but no token. The expected end is a protocol violation, so the error does not
// make up for the absent token.
In token_response_without_token()
{
    auto m = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    m.mutable_error()->set_code(qm::EC_NOT_AUTHORIZED);
    return m;
}

// The configuration itself is usable; only its revision is left out.
In config_without_revision()
{
    auto m = px_morvad_message(In::GET_CONFIG_RESPONSE);
    *m.mutable_config() = px_stderr_config();
    return m;
}

In trelk_without_channel()
{
    auto m = px_morvad_message(In::GET_TRELK_RESPONSE);
    m.set_socket_path("/x");
    return m;
}

class MonitorFailure : public testing::TestWithParam<monitor_failure_t>
{
};

TEST_P(MonitorFailure, EndsTheDaemonWithStatusOne)
{
    auto const& f = GetParam();
    pellax_process_t daemon;
    if (f.configure_first) {
        ASSERT_TRUE(daemon.configure(px_stderr_config()));
    }
    // A zero length does not fall in this branch: px_frame_header(0) is four zero bytes, which is
    // not an empty string.
    if (f.bytes.empty())
        daemon.monitor().close();
    else
        daemon.monitor().send_raw(f.bytes);
    EXPECT_EQ(1, daemon.wait_exit()) << daemon.stderr_text();
    auto const lines = lines_of(daemon);
    ASSERT_GE(lines.size(), 2u) << daemon.stderr_text();
    EXPECT_EQ(exit_monitor, lines.back());
    // Lines are counted from the end, since what comes before them depends on whether a
    // configuration was applied.
    EXPECT_EQ(f.error_line, lines[lines.size() - 2]);
    if (!f.library_line.empty()) {
        EXPECT_EQ(f.library_line, lines[lines.size() - 3]);
    }
}

// 67108865 is 64 MiB plus one, and only the header is sent, so the length alone must be refused.
// The bytes ff ff ff are a varint that does not end. 10 07 is field 2 without the required tag,
// and 08 63 sets the tag to 99, outside the enum. The explicit lengths given to std::string fix
// the number of bytes. A socket request without a uid ends the link even before a configuration:
// it is checked on arrival, not when the queue is served.
INSTANTIATE_TEST_SUITE_P(
    Monitor, MonitorFailure,
    testing::Values(
        monitor_failure_t{"PeerCloses", false, "", "Error: Monitor: Link disconnected", ""},
        monitor_failure_t{"PeerClosesAfterConfig", true, "", "Error: Monitor: Link disconnected", ""},
        monitor_failure_t{"LengthZero", false, px_frame_header(0), "Error: Monitor: Invalid IPC message size", ""},
        monitor_failure_t{"LengthAboveLimit", true, px_frame_header(67108865),
                          "Error: Monitor: Invalid IPC message size", ""},
        monitor_failure_t{"Unparsable", false, frame(std::string("\xff\xff\xff", 3)),
                          "Error: Monitor: Invalid IPC message format [qm.Error:8]", ""},
        monitor_failure_t{"MissingTag", true, frame(std::string("\x10\x07", 2)),
                          "Error: Monitor: Invalid IPC message format [qm.Error:8]",
                          "Error: Can't parse message of type \"qm.Morvad2PellaxMessage\" because it is "
                          "missing required fields: tag"},
        monitor_failure_t{"TagOutsideEnum", true, frame(std::string("\x08\x63", 2)),
                          "Error: Monitor: Invalid IPC message format [qm.Error:8]", ""},
        monitor_failure_t{"KpResponseWithNeitherField", true, frame(kp_response_without_fields()),
                          "Error: Monitor: GET_KP_RESPONSE: Invalid argument [qm.Error:60]", ""},
        monitor_failure_t{"SocketRequestWithoutUidBeforeConfig", false,
                          frame(px_morvad_message(In::CREATE_SOCKET_REQUEST)),
                          "Error: Monitor: CREATE_SOCKET_REQUEST: Invalid argument [qm.Error:60]", ""},
        monitor_failure_t{"ConfigWithoutRevision", false, frame(config_without_revision()),
                          "Error: Monitor: GET_CONFIG_RESPONSE: Invalid argument [qm.Error:60]", ""},
        monitor_failure_t{"TokenResponseWithoutToken", true, frame(token_response_without_token()),
                          "Error: Monitor: CHECK_TOKEN_RESPONSE: Protocol violation [qm.Error:12]", ""},
        monitor_failure_t{"TrelkResponseWithoutChannel", true, frame(trelk_without_channel()),
                          "Error: Monitor: GET_TRELK_RESPONSE: Protocol violation [qm.Error:12]", ""}),
    [](testing::TestParamInfo<monitor_failure_t> const& info) { return std::string(info.param.name); });

TEST(MonitorStart, ClosedMonitorDescriptor)
{
    pellax_options_t options;
    options.monitor_override = true;
    options.monitor_value = "250";  // nothing is open there in the daemon
    pellax_process_t daemon(options);
    // Status 125 and not 1: the daemon had no channel to begin with, so this does not count as an
    // error on it.
    EXPECT_EQ(125, daemon.wait_exit());
    auto const lines = lines_of(daemon);
    std::vector<std::string> const expected = {
        "Notice: Pellax " PX_VERSION_TEXT,
        "Error: COM_QUELM_MONITOR is \"250\", not the descriptor of the socket that the configuration daemon "
        "hands over: Bad file descriptor [system:9]",
        "Notice: Exit with status 125 (Unexpected error)",
    };
    // The whole output is compared, so one extra line fails the test too.
    EXPECT_EQ(expected, lines);
}

TEST(MonitorConfig, LogFileThatCannotBeCreated)
{
    pellax_process_t daemon;
    std::string const path = daemon.dir() + "/no/such/dir/pellax.log";
    qm::PellaxConfig config;
    config.mutable_actual_log()->set_type(qm::Log::FILE);
    config.mutable_actual_log()->set_path(path);
    ASSERT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
    daemon.monitor().send(px_config_response(config, 1));
    EXPECT_EQ(102, daemon.wait_exit());
    // No info message may come for this configuration: after the opening request the channel must
    // hold nothing but its end.
    EXPECT_TRUE(daemon.monitor().wait_eof()) << "the daemon answered a configuration it could not apply";
    auto const lines = lines_of(daemon);
    ASSERT_GE(lines.size(), 2u) << daemon.stderr_text();
    // The log file could not be opened, so the reason has to reach stderr, although the
    // configuration asked for a file.
    EXPECT_EQ("Error: Cannot create log: No such file or directory [system:2]: \"" + path + "\"",
              lines[lines.size() - 2]);
    EXPECT_EQ("Notice: Exit with status 102 (Invalid configuration)", lines.back());
}

TEST(MonitorSignals, TermHupUsr1)
{
    pellax_process_t daemon;
    ASSERT_TRUE(daemon.configure(px_stderr_config()));

    daemon.signal(SIGHUP);
    EXPECT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
    EXPECT_TRUE(daemon.wait_line("Notice: SIGHUP received, config will be ordered from Morvad"));

    daemon.signal(SIGUSR1);
    EXPECT_TRUE(daemon.wait_line("Notice: SIGUSR1 received, info will be printed"));
    // The default action of SIGUSR1 ends a process, so still running means that the daemon handles
    // it.
    EXPECT_TRUE(daemon.running());

    // Still served after SIGUSR1: the pending configuration request is answered.
    daemon.monitor().send(px_config_response(px_stderr_config(), 9));
    Out info;
    ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION, &info));
    // Revision 9 answers the request that SIGHUP caused above, which was left open while SIGUSR1
    // was dealt with.
    EXPECT_EQ(9u, info.config_revision());

    daemon.signal(SIGTERM);
    EXPECT_EQ(107, daemon.wait_exit());
    auto const lines = lines_of(daemon);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("Notice: Termination signal received, exiting...", lines[lines.size() - 2]);
    EXPECT_EQ("Notice: Exit with status 107 (Process terminated by signal)", lines.back());
}

TEST(MonitorSignals, HupBeforeFirstConfigurationAsksAgain)
{
    pellax_process_t daemon;
    ASSERT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
    daemon.signal(SIGHUP);
    EXPECT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
    // Two requests are open by now, the opening one and the one from SIGHUP. Each answer must be
    // applied and confirmed with its own revision.
    for (std::uint32_t revision : {1u, 2u}) {
        daemon.monitor().send(px_config_response(px_stderr_config(), revision));
        Out info;
        ASSERT_TRUE(daemon.monitor().expect(Out::MY_INFO_NOTIFICATION, &info));
        EXPECT_EQ(revision, info.config_revision());
    }
}

// A stop signal, then 10 ms later another, as a configuration daemon
// forwards two Ctrl-Cs: the daemon ends as the first asked, every time, with
// 107 and its exit line, its client socket and its handed places gone.
// Before a configuration and after one; the second signal a SIGTERM, or a
// SIGINT, SIGHUP or SIGUSR1, none of which may end the daemon otherwise.
// Also both sent while the daemon is stopped, so that they wait side by side
// and every thread of the daemon wakes to them at once.
TEST(MonitorSignals, ASecondSignalWhileStoppingChangesNothing)
{
    struct row_t
    {
        bool configured;
        int second;
        // What happens depends on how far the stop has got when the second signal lands, so each
        // pair is repeated with a fresh daemon.
        int tries;
        bool while_stopped;
    };
    // No row with while_stopped sends SIGTERM twice: a standard signal that is already pending is
    // not queued again, so the daemon would see just one.
    row_t const rows[] = {
        {false, SIGTERM, 20, false}, {true, SIGTERM, 20, false}, {false, SIGINT, 5, false},
        {true, SIGINT, 5, false},    {true, SIGHUP, 5, false},   {true, SIGUSR1, 5, false},
        {true, SIGINT, 10, true},    {true, SIGHUP, 5, true},    {false, SIGINT, 5, true},
    };
    for (row_t const& row : rows) {
        for (int i = 0; i < row.tries; ++i) {
            SCOPED_TRACE(std::string(row.configured ? "configured" : "before a configuration") + ", then "
                         + ::strsignal(row.second) + (row.while_stopped ? ", both while stopped" : "")
                         + ", try " + std::to_string(i + 1));
            // Declared before the daemon and so destroyed after it: the directory must not be
            // removed while the daemon may still have mounts in it.
            scratch_dir_t lib("pellax-stop-lib");
            pellax_process_t daemon;
            if (!daemon.not_started().empty())
                GTEST_SKIP() << daemon.not_started();
            std::string socket;
            if (row.configured) {
                qm::PellaxConfig config = px_stderr_config(qm::LOG_LEVEL_INFO);
                config.set_run_dir(daemon.dir());
                config.set_var_lib_dir(lib.path());
                ASSERT_TRUE(daemon.configure(config)) << daemon.stderr_text();
                socket = px_client_socket(daemon, ::getuid());
                ASSERT_FALSE(socket.empty());
                // Waits until the mounts can be seen. Without this, a stop that came too early
                // would find nothing to undo, and the check at the end would pass without testing
                // anything.
                ASSERT_TRUE(px_eventually([&] { return !mounts_under(lib.path()).empty(); }))
                    << "the handed places are mounted" << daemon.stderr_text();
            } else {
                // The request shows that the daemon is up and its channel in use before the first
                // signal is sent.
                ASSERT_TRUE(daemon.monitor().expect(Out::GET_CONFIG_REQUEST));
            }
            if (row.while_stopped) {
                daemon.signal(SIGSTOP);
                // SIGSTOP takes effect some time after it is sent. Signals sent before the daemon
                // has really stopped could be handled one by one, not found pending together at
                // SIGCONT.
                ASSERT_TRUE(daemon.wait_stopped());
                daemon.signal(SIGTERM);
                daemon.signal(row.second);
                daemon.signal(SIGCONT);
            } else {
                daemon.signal(SIGTERM);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                daemon.signal(row.second);
            }
            // A daemon killed by the default action of the second signal would not end with status
            // 107. The ASSERT leaves the test at the first bad try.
            ASSERT_EQ(107, daemon.wait_exit()) << daemon.end_text() << "\n" << daemon.stderr_text();
            auto const lines = lines_of(daemon);
            // Guards back(), which is undefined on an empty vector.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ("Notice: Exit with status 107 (Process terminated by signal)", lines.back());
            struct stat st {};
            if (row.configured) {
                // lstat fails only if the name itself is gone; a dangling link in its place would
                // still be found.
                EXPECT_NE(0, ::lstat(socket.c_str(), &st)) << socket << " is left";
                EXPECT_EQ(std::vector<std::string>{}, mounts_under(lib.path()));
            }
        }
    }
}
