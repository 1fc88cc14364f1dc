// Directory listings end to end: the real daemon, configured by the test as
// its configuration daemon, a client on the socket made for a uid, and
// LIST_DIR_REQUEST frames. As root the socket is made for another uid, so
// that the listings are decided for that user.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/client_peer.h"
#include "common/daemon_fixture.h"
#include "common/make_path.h"
#include "common/proc_status.h"
#include "common/sanitizer.h"
#include "common/scratch_dir.h"
#include "client/px_list_dir.h"

namespace fs = boost::filesystem;
using M = px::ClientMessage;
using S = px::ServerMessage;
using In = qm::Morvad2PellaxMessage;
using Out = qm::Pellax2MorvadMessage;

namespace {

// Neither owner nor group of the fixture.
std::uint32_t const stranger = 4002;

M list_request(std::uint32_t serial, std::string const& path)
{
    M m = px_client_message(M::LIST_DIR_REQUEST);
    m.set_serial(serial);
    m.set_path(path);
    return m;
}

class ListDirEndToEnd : public daemon_fixture_t
{
protected:
    ListDirEndToEnd() : tree("px-e2e-list") {}

    void SetUp() override
    {
        t = fs::canonical(tree.path()).string();
        ::chmod(t.c_str(), 0755);
        d = t + "/d";
        px_make_dir(d + "/sub", 0755);
        tree.write("d/file", "x");
        fs::create_symlink(d + "/file", d + "/link-file");
        fs::create_symlink(d + "/sub", d + "/link-dir");
        fs::create_symlink(d + "/gone", d + "/dangling");
        ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
        px_make_socket(d + "/sock");
        px_make_dir(t + "/empty", 0755);
        px_make_dir(t + "/closed-dir", 0700);
        px_make_dir(t + "/closed/readable", 0755);
        ::chmod((t + "/closed").c_str(), 0700);
        fs::create_symlink(t + "/closed/readable", t + "/into-closed");

        start_serving(client_config(), served);
    }

    // The uid the socket is made for: another user when the test runs as root.
    static std::uint32_t uid() { return ::getuid() == 0 ? stranger : ::getuid(); }

    S ask(client_peer_t& client, M const& request)
    {
        client.send(request);
        S answer;
        EXPECT_TRUE(client.receive(answer)) << daemon.stderr_text();
        EXPECT_EQ(answer.tag(), S::LIST_DIR_RESPONSE) << answer.ShortDebugString();
        EXPECT_EQ(answer.serial(), request.serial());
        return answer;
    }

    scratch_dir_t tree;
    std::string t, d;
    std::uint32_t served = uid();
};

TEST_F(ListDirEndToEnd, FourKindsOfEntries)
{
    client_peer_t client(socket_path);
    S const answer = ask(client, list_request(3, d));
    EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
    std::map<std::string, std::string> got;
    for (auto const& e : answer.direntry())
        got[e.name()] = px::DirEntry::Type_Name(e.type())
            + (e.has_can_read() ? (e.can_read() ? " readable" : " unreadable") : "");
    std::map<std::string, std::string> const expected = {
        { "file", "DE_FILE" },
        { "sub", "DE_DIR readable" },
        { "link-file", "DE_LINK_TO_FILE" },
        { "link-dir", "DE_LINK_TO_DIR readable" },
    };
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 --> LIST_DIR_RESPONSE (OK)")) << daemon.stderr_text();
}

TEST_F(ListDirEndToEnd, ErrorsKeepTheLinkUp)
{
    struct case_t
    {
        std::string path;
        int code; // 0: no error
    };
    case_t const cases[] = {
        { t + "/missing", qm::EC_NO_SUCH_ENTRY },
        { d + "/file", qm::EC_NOT_A_DIRECTORY },
        { "d/sub", qm::EC_NOT_ABSOLUTE_PATH },
        { t + "/empty", 0 },
    };
    client_peer_t client(socket_path);
    std::uint32_t serial = 10;
    for (auto const& c : cases) {
        S const answer = ask(client, list_request(++serial, c.path));
        EXPECT_EQ(answer.direntry_size(), 0) << c.path;
        EXPECT_EQ(answer.has_error() ? int(answer.error().code()) : 0, c.code) << c.path;
    }
    // Still served.
    EXPECT_EQ(ask(client, list_request(99, d)).direntry_size(), 4);
}

TEST_F(ListDirEndToEnd, ClosedDirectoriesAreRefusedToAnotherUser)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to serve a socket made for another uid";
    client_peer_t client(socket_path);
    std::uint32_t serial = 20;
    for (std::string const& path : { t + "/closed-dir", t + "/closed/readable", t + "/into-closed" }) {
        S const answer = ask(client, list_request(++serial, path));
        ASSERT_TRUE(answer.has_error()) << path;
        EXPECT_EQ(answer.error().code(), qm::EC_PERMISSION_DENIED) << path;
        EXPECT_EQ(answer.error().what(), "Permission denied") << path;
        EXPECT_EQ(answer.direntry_size(), 0);
    }
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 --> LIST_DIR_RESPONSE (Permission denied)"))
        << daemon.stderr_text();
}

TEST_F(ListDirEndToEnd, ARequestWithoutPathClosesTheLink)
{
    client_peer_t client(socket_path);
    M request = px_client_message(M::LIST_DIR_REQUEST);
    request.set_serial(1);
    client.send(request);
    EXPECT_TRUE(client.wait_eof()) << daemon.stderr_text();
}

// Requests that wait on one token check fill the link's places; the ones
// beyond are refused at once, before the check is answered.
TEST_F(ListDirEndToEnd, RequestsBeyondTheWaitingOnesAreRefusedAtOnce)
{
    std::uint32_t const waiting = px_list_dir_t::max_pending;
    std::uint32_t const sent = 40;
    client_peer_t client(socket_path);
    for (std::uint32_t serial = 1; serial <= sent; ++serial) {
        M m = list_request(serial, d);
        m.set_token("good");
        client.send(m);
    }
    for (std::uint32_t serial = waiting + 1; serial <= sent; ++serial) {
        S answer;
        ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
        EXPECT_EQ(answer.serial(), serial);
        EXPECT_EQ(answer.error().code(), qm::EC_LIMIT_REACHED) << answer.ShortDebugString();
        EXPECT_EQ(answer.direntry_size(), 0);
    }

    Out asked;
    ASSERT_TRUE(daemon.monitor().expect(Out::CHECK_TOKEN_REQUEST, &asked)) << daemon.stderr_text();
    In checked = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    checked.set_token("good");
    checked.mutable_token_passport()->set_app(qm::APP_MORVAD);
    checked.mutable_token_passport()->set_pid(1);
    daemon.monitor().send(checked);
    for (std::uint32_t serial = 1; serial <= waiting; ++serial) {
        S answer;
        ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
        EXPECT_EQ(answer.serial(), serial);
        EXPECT_FALSE(answer.has_error()) << answer.ShortDebugString();
        EXPECT_EQ(answer.direntry_size(), 4);
    }
    EXPECT_EQ(ask(client, list_request(99, d)).direntry_size(), 4);
}

// A client that writes a stream of listing requests for a big directory and
// reads only afterwards: each request is answered once, either listed or
// refused, and the link stays up; the daemon serves another client.
TEST_F(ListDirEndToEnd, AFloodOfRequestsIsAnsweredOnceEachWithoutClosingTheLink)
{
    std::string const big = t + "/big";
    px_make_dir(big, 0755);
    int const entries = 2000;
    for (int i = 0; i < entries; ++i)
        tree.write("big/" + std::to_string(i), "");
    std::uint32_t const sent = 2000;
    std::string flood;
    for (std::uint32_t serial = 1; serial <= sent; ++serial) {
        flood += px_frame_of(list_request(serial, big));
    }
    client_peer_t client(socket_path);
    client.send_raw(flood);

    std::set<std::uint32_t> answered;
    std::uint32_t listed = 0, refused = 0;
    for (std::uint32_t i = 0; i < sent; ++i) {
        S answer;
        ASSERT_TRUE(client.receive(answer)) << i << " answers\n" << daemon.stderr_text();
        EXPECT_TRUE(answered.insert(answer.serial()).second) << "twice: " << answer.serial();
        if (answer.has_error()) {
            EXPECT_EQ(answer.error().code(), qm::EC_LIMIT_REACHED) << answer.ShortDebugString();
            ++refused;
        } else {
            EXPECT_EQ(answer.direntry_size(), entries);
            ++listed;
        }
    }
    EXPECT_EQ(answered.size(), sent);
    EXPECT_GE(listed, px_list_dir_t::max_pending);
    EXPECT_GT(refused, 0u);

    EXPECT_EQ(ask(client, list_request(sent + 1, big)).direntry_size(), entries);
    client_peer_t other(socket_path);
    EXPECT_EQ(ask(other, list_request(1, d)).direntry_size(), 4);
}

// A user's listing follows each entry's link as that user: links into a
// directory only root may search show as a link to a missing file does
// (left out, as the target's kind cannot be told), while root, through a
// token, sees their targets' kinds.
class ListDirLinksEndToEnd : public ListDirEndToEnd
{
protected:
    ListDirLinksEndToEnd() { served = 1000; }
};

TEST_F(ListDirLinksEndToEnd, LinksAreFollowedAsTheUser)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to serve a socket made for uid 1000";
    px_make_dir(t + "/root-only/secret-dir", 0755);
    tree.write("root-only/secret-file", "x");
    ::chmod((t + "/root-only").c_str(), 0700);
    std::string const links = t + "/links";
    px_make_dir(links, 0755);
    fs::create_symlink(t + "/root-only/secret-file", links + "/to-secret-file");
    fs::create_symlink(t + "/root-only/secret-dir", links + "/to-secret-dir");
    fs::create_symlink(t + "/root-only/none", links + "/to-secret-missing");
    fs::create_symlink(t + "/none", links + "/to-missing");
    fs::create_symlink(d + "/file", links + "/to-open-file");
    fs::create_symlink(d + "/sub", links + "/to-open-dir");

    struct case_t
    {
        char const* who;
        bool token;
        std::map<std::string, std::string> entries;
    };
    case_t const cases[] = {
        { "uid 1000", false, { { "to-open-file", "DE_LINK_TO_FILE" },
                               { "to-open-dir", "DE_LINK_TO_DIR readable" } } },
        { "root by token", true, { { "to-open-file", "DE_LINK_TO_FILE" },
                                   { "to-open-dir", "DE_LINK_TO_DIR readable" },
                                   { "to-secret-file", "DE_LINK_TO_FILE" },
                                   { "to-secret-dir", "DE_LINK_TO_DIR readable" } } },
    };
    client_peer_t client(socket_path);
    std::uint32_t serial = 0;
    for (auto const& c : cases) {
        M request = list_request(++serial, links);
        if (c.token)
            request.set_token("good");
        client.send(request);
        if (c.token) {
            ASSERT_TRUE(answer_token("good"));
        }
        S answer;
        ASSERT_TRUE(client.receive(answer)) << daemon.stderr_text();
        EXPECT_EQ(answer.serial(), serial);
        EXPECT_FALSE(answer.has_error()) << c.who << ": " << answer.ShortDebugString();
        std::map<std::string, std::string> got;
        for (auto const& e : answer.direntry())
            got[e.name()] = px::DirEntry::Type_Name(e.type())
                + (e.has_can_read() ? (e.can_read() ? " readable" : " unreadable") : "");
        EXPECT_EQ(got, c.entries) << c.who;
    }
}

} // namespace

// A listing whose token the configuration daemon accepts cannot start its
// worker (the daemon's address space is too small for a thread's stack):
// the failure closes that client's link only, and the daemon serves on.
TEST_F(ListDirEndToEnd, AListingThatCannotStartAfterItsTokenFailsItsLinkOnly)
{
#ifdef PX_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory does not live with an address-space limit";
#endif
    client_peer_t client(socket_path);
    M m = list_request(1, d);
    m.set_token("good");
    client.send(m);
    Out asked;
    ASSERT_TRUE(daemon.monitor().expect(Out::CHECK_TOKEN_REQUEST, &asked)) << daemon.stderr_text();

    // A little more than the daemon maps now: small allocations go on, a
    // thread's stack does not fit.
    std::size_t const vm_kib = px_status_kib(daemon.pid(), "VmSize:");
    ASSERT_NE(0u, vm_kib);
    rlimit tight{(vm_kib + 2048) * 1024, RLIM_INFINITY};
    rlimit before{};
    ASSERT_EQ(0, ::prlimit(daemon.pid(), RLIMIT_AS, &tight, &before));

    In checked = px_morvad_message(In::CHECK_TOKEN_RESPONSE);
    checked.set_token("good");
    checked.mutable_token_passport()->set_app(qm::APP_MORVAD);
    checked.mutable_token_passport()->set_pid(1);
    daemon.monitor().send(checked);
    EXPECT_TRUE(client.wait_eof()) << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_line("Debug: Client 0x1 Destroyed")) << daemon.stderr_text();
    ASSERT_EQ(0, ::prlimit(daemon.pid(), RLIMIT_AS, &before, nullptr));
    ASSERT_TRUE(daemon.running()) << daemon.end_text() << "\n" << daemon.stderr_text();

    client_peer_t other(socket_path);
    EXPECT_EQ(ask(other, list_request(2, d)).direntry_size(), 4);
    auto request = px_morvad_message(In::CREATE_SOCKET_REQUEST);
    request.set_uid(4321);
    daemon.monitor().send(request);
    EXPECT_TRUE(daemon.monitor().expect(Out::CREATE_SOCKET_RESPONSE)) << "the monitor link serves on";
}
